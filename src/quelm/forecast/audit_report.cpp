#include "quelm/forecast/audit_report.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "quelm/base/pyfmt.hpp"
#include "quelm/forecast/audit.hpp"
#include "quelm/store/forecast_queries.hpp"

namespace quelm::forecast::audit {

using pyfmt::fixed;
using pyfmt::ljust;
using pyfmt::rjust;

namespace {

// `s` centred in `width`; an odd blank left over goes to the right.
std::string center(const std::string& s, size_t width) {
  size_t w = pyfmt::display_width(s);
  if (w >= width) return s;
  size_t left = (width - w) / 2;
  return std::string(left, ' ') + s + std::string(width - w - left, ' ');
}

std::optional<double> num(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A cell: "  -" when absent, a share as a whole percentage right-aligned in
// 3 plus "%", a number right-aligned in 5 with one decimal.
std::string cell(const std::optional<double>& v, bool share) {
  if (!v) return "  -";
  if (share) return rjust(fixed(*v * 100, 0), 3) + "%";
  return rjust(fixed(*v, 1), 5);
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Local month, day, hour and minute of an epoch time ("%m-%d %H:%M").
std::string local_minute(double ts) {
  time_t t = static_cast<time_t>(std::floor(ts));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

double miss(const Json& r) {
  return std::fabs(std::min(r["model"].get<double>(), 100.0) - r["actual"].get<double>());
}

}  // namespace

std::string render(const std::vector<Json>& rows, const std::string& title) {
  if (rows.empty()) return title + ": nothing to score yet";
  std::vector<std::string> lines = {title};
  lines.push_back(ljust("window", 12) + rjust("at", 4) + rjust("n", 5) + rjust("hit", 5) + " | " +
                  center("MAE pts (lower=better)", 26) + " | " + rjust("bias", 6) + " | " +
                  center("warn precision", 19) + " | " + center("warn recall", 19));
  std::string sub = std::string(26, ' ') + " | ";
  for (const char* p : {"model", "avg", "none"}) sub += rjust(p, 8);
  sub += "   | " + rjust("model", 6) + " | ";
  for (const char* p : {"model", "avg", "none"}) sub += rjust(p, 6);
  sub += "  | ";
  for (const char* p : {"model", "avg", "none"}) sub += rjust(p, 6);
  lines.push_back(sub);
  for (const Json& r : rows) {
    auto frac = num(r, "frac");
    std::string line =
        ljust(r["provider"].get<std::string>() + "/" + r["win"].get<std::string>(), 12) +
        rjust(frac ? fixed(*frac * 100, 0) + "%" : "all", 4) +
        rjust(std::to_string(r["n"].get<int64_t>()), 5) +
        rjust(std::to_string(r["hits"].get<int64_t>()), 5) + " | ";
    for (const char* p : {"mae_model", "mae_avg", "mae_none"})
      line += rjust(cell(num(r, p), false), 8);
    line += "   | " + rjust(cell(num(r, "bias_model"), false), 6) + " | ";
    for (const char* p : {"p_model", "p_avg", "p_none"}) line += rjust(cell(num(r, p), true), 6);
    line += "  | ";
    for (const char* p : {"r_model", "r_avg", "r_none"}) line += rjust(cell(num(r, p), true), 6);
    lines.push_back(line);
  }
  return join(lines, "\n");
}

std::string verdict(const std::vector<Json>& rows) {
  int n = 0, vs_avg = 0, vs_none = 0;
  for (const Json& r : rows) {
    auto model = num(r, "mae_model"), avg = num(r, "mae_avg"), none = num(r, "mae_none");
    if (!model || !avg) continue;
    ++n;
    vs_avg += *model <= *avg;
    vs_none += none && *model <= *none;
  }
  if (n == 0) return "";
  std::string of = "/" + std::to_string(n);
  return "model beats 'average so far' in " + std::to_string(vs_avg) + of +
         " cells and 'no change' in " + std::to_string(vs_none) + of +
         " (by mean absolute error, weighted by nothing; small n is noisy)";
}

std::string confidence_table(const std::vector<Json>& records) {
  std::map<std::string, std::pair<int, int>> by_conf;  // label -> (calls, came true)
  for (const Json& r : records) {
    if (r["model"].get<double>() < 100) continue;
    auto& [calls, hits] = by_conf[r["conf"].get<std::string>()];
    ++calls;
    hits += r["hit"].get<bool>();
  }
  if (by_conf.empty()) return "";
  std::vector<std::string> lines = {
      "confidence label vs reality (raw 'will hit the limit' calls):"};
  for (const char* label : {"high", "medium", "low"}) {
    auto it = by_conf.find(label);
    if (it == by_conf.end()) continue;
    auto [calls, hits] = it->second;
    lines.push_back("  " + ljust(label, 7) + " n=" + ljust(std::to_string(calls), 4) +
                    " came true " + pyfmt::percent(static_cast<double>(hits) / calls));
  }
  return join(lines, "\n");
}

std::string report(store::Store& st, double now, const ReportOptions& o) {
  std::string out;
  auto line = [&out](const std::string& l) { out += l + "\n"; };
  Backtest bt = backtest(st, now, o.provider, FRACTIONS, o.reset_mode);
  const std::vector<Json> rows = summarize(bt.records);
  line(render(rows, "BACKTEST: forecasts replayed 'as of' 25/50/75% through " +
                        std::to_string(bt.instances) + " stored windows (" +
                        std::to_string(bt.records.size()) + " scored forecasts)"));
  if (!bt.records.empty()) {
    line("");
    line(render(summarize(bt.records, false), "all checkpoints combined"));
    line("");
    line(verdict(rows));
    line("");
    line(confidence_table(bt.records));
    // The calibration is a backtest of every provider in the reported mode:
    // the one above when that is what it was.
    const bool same = !o.provider && o.reset_mode == ResetMode::Reported;
    const Json cal = calibrate(st, now, same ? &bt.records : nullptr);
    std::vector<std::string> parts;
    for (auto it = cal.begin(); it != cal.end(); ++it) {  // keys in sorted order
      auto p_raw = num(it.value(), "p_raw");
      if (!p_raw) continue;
      parts.push_back(it.key() + " raw " + pyfmt::percent(*p_raw) +
                      " (n=" + std::to_string(it.value()["n_raw"].get<int64_t>()) + ")");
    }
    line("");
    line("calibration stored (live warnings quote it): " + join(parts, ", "));
  }
  line("");
  const std::vector<Json> live = live_records(st, now);
  if (!live.empty()) {
    line(render(summarize(live), "LIVE LOG: " + std::to_string(live.size()) +
                                     " logged projections whose window has ended"));
  } else {
    const store::ForecastLogExtent log = store::forecast_log_extent(st);
    std::string l = "LIVE LOG: " + std::to_string(log.rows) + " projections logged";
    if (log.first_ts) l += " since " + local_minute(*log.first_ts);
    line(l +
         ", none scored yet (a window must end first; 5h windows score within hours). Run "
         "`quelm watch` to keep logging.");
  }
  if (o.details && !bt.records.empty()) {
    std::vector<const Json*> worst;
    for (const Json& r : bt.records) worst.push_back(&r);
    std::stable_sort(worst.begin(), worst.end(),
                     [](const Json* a, const Json* b) { return miss(*a) > miss(*b); });
    worst.resize(std::min<size_t>(worst.size(), 8));
    line("");
    line("worst misses (|min(model,100) - actual|):");
    for (const Json* r : worst) {
      const Json& x = *r;
      line("  " + x["provider"].get<std::string>() + "/" + x["win"].get<std::string>() + " at " +
           pyfmt::percent(x["frac"].get<double>()) + ": used " + fixed(x["used"].get<double>(), 0) +
           "%, model " + fixed(x["model"].get<double>(), 0) + "%, avg " +
           fixed(x["avg"].get<double>(), 0) + "%, actual " + fixed(x["actual"].get<double>(), 0) +
           "%  [" + x["conf"].get<std::string>() + "; " + x["basis"].get<std::string>() + "]");
    }
  }
  return out;
}

}  // namespace quelm::forecast::audit
