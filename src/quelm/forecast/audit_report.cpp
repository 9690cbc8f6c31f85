/*
 * Formats the forecast audit as plain text. report runs the backtest, renders its summary per
 * checkpoint and combined, and adds a verdict and a confidence table. It then recalibrates, which
 * writes and commits the stored calibration, scores the live log, and optionally lists the worst
 * misses. render lays out rows from summarize in fixed-width columns, so its header, subheader and
 * row builders must keep the same widths.
 */
#include "quelm/forecast/audit_report.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/forecast/audit.hpp"
#include "quelm/store/forecast_queries.hpp"

namespace quelm::forecast::audit {

using text::join;
using util::local_minute;

using pyfmt::fixed;
using pyfmt::ljust;
using pyfmt::rjust;

namespace {

// `s` centred in `width`; an odd blank left over goes to the right.
std::string center(const std::string& s, size_t width) {
  // Uses display width, not byte length, so multi-byte text centres correctly, and too-wide text
  // comes back unpadded. Example: "ab" in 5 gets one blank on the left and two on the right.
  size_t w = pyfmt::display_width(s);
  if (w >= width) return s;
  size_t left = (width - w) / 2;
  return std::string(left, ' ') + s + std::string(width - w - left, ' ');
}

// Absent keys and null or non-numeric values, such as the nulls summarize writes for empty
// denominators, come back absent.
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

// The same capped error that mae_model averages; it ranks the worst misses.
double miss(const Record& r) { return std::fabs(std::min(r.model, 100.0) - r.actual); }

}  // namespace

std::string render(const std::vector<Json>& rows, const std::string& title) {
  // An empty summary gives a single line rather than headers over no rows.
  if (rows.empty()) return title + ": nothing to score yet";
  std::vector<std::string> lines = {title};
  lines.push_back(ljust("window", 12) + rjust("at", 4) + rjust("n", 5) + rjust("hit", 5) + " | " +
                  center("MAE pts (lower=better)", 26) + " | " + rjust("bias", 6) + " | " +
                  center("warn precision", 19) + " | " + center("warn recall", 19));
  // The 26 blanks span the window, at, n and hit columns (12 + 4 + 5 + 5), so the predictor names
  // sit under their group headers.
  std::string sub = std::string(26, ' ') + " | ";
  for (const char* p : {"model", "avg", "none"}) sub += rjust(p, 8);
  sub += "   | " + rjust("model", 6) + " | ";
  for (const char* p : {"model", "avg", "none"}) sub += rjust(p, 6);
  sub += "  | ";
  for (const char* p : {"model", "avg", "none"}) sub += rjust(p, 6);
  lines.push_back(sub);
  for (const Json& r : rows) {
    auto frac = num(r, "frac");
    // Rows without frac, from the combined summary, show "all" in the at column.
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
    // Rows lacking the model or average error are not counted; a missing no-change error counts as
    // not beaten, and ties count for the model.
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

std::string confidence_table(const std::vector<Record>& records) {
  std::map<std::string, std::pair<int, int>> by_conf;  // label -> (calls, came true)
  for (const Record& r : records) {
    // Counts only raw "will hit" calls, meaning a projection of 100 or more, grouped by the
    // forecast's confidence label.
    if (r.model < 100) continue;
    auto& [calls, hits] = by_conf[r.conf];
    ++calls;
    hits += r.hit;
  }
  if (by_conf.empty()) return "";
  std::vector<std::string> lines = {
      "confidence label vs reality (raw 'will hit the limit' calls):"};
  // Labels print in this fixed order; any other label is counted but not shown.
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
  // Every piece, even an empty string from verdict or confidence_table, becomes its own line.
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
    // Windows with no raw calls have a null p_raw and are left out.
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
  const std::vector<Record> live = live_records(st, now);
  if (!live.empty()) {
    line(render(summarize(live), "LIVE LOG: " + std::to_string(live.size()) +
                                     " logged projections whose window has ended"));
  } else {
    // With nothing scorable yet, it states how many projections are logged and since when.
    const store::ForecastLogExtent log = store::forecast_log_extent(st);
    std::string l = "LIVE LOG: " + std::to_string(log.rows) + " projections logged";
    if (log.first_ts) l += " since " + local_minute(*log.first_ts);
    line(l +
         ", none scored yet (a window must end first; 5h windows score within hours). Run "
         "`quelm watch` to keep logging.");
  }
  if (o.details && !bt.records.empty()) {
    std::vector<const Record*> worst;
    for (const Record& r : bt.records) worst.push_back(&r);
    // Stable, so equal misses keep backtest order; the eight largest are kept.
    std::stable_sort(worst.begin(), worst.end(),
                     [](const Record* a, const Record* b) { return miss(*a) > miss(*b); });
    worst.resize(std::min<size_t>(worst.size(), 8));
    line("");
    line("worst misses (|min(model,100) - actual|):");
    for (const Record* x : worst) {
      line("  " + x->provider + "/" + x->win + " at " + pyfmt::percent(x->frac) + ": used " +
           fixed(x->used, 0) + "%, model " + fixed(x->model, 0) + "%, avg " + fixed(x->avg, 0) +
           "%, actual " + fixed(x->actual, 0) + "%  [" + x->conf + "; " + x->basis + "]");
    }
  }
  return out;
}

}  // namespace quelm::forecast::audit
