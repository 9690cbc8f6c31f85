#include "quelm/collect/statusline.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>
#include <vector>

#include "quelm/base/error.hpp"
#include "quelm/base/files.hpp"
#include "quelm/base/pyfmt.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/forecast/forecast.hpp"

namespace quelm::collect::statusline {

using text::join;

namespace {

// Input that is valid JSON but not shaped like Claude Code's status-line
// document (an array at the top, text where a percentage belongs, ...).
class InputError : public Error {
 public:
  explicit InputError(const std::string& msg) : Error("InputError", msg) {}
};

struct Reading {
  std::string win;
  double used;
  std::optional<double> resets_at;
};

// What the hook records, validated in full before anything is written.
struct Parsed {
  std::optional<std::pair<std::string, double>> cost;  // (session, dollars)
  std::vector<Reading> readings;
};

std::optional<double> finite(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// A reset moment given as epoch seconds (or, leniently, as ISO-8601 text).
std::optional<double> reset_time(const Json& v) {
  if (v.is_number()) return finite(v);
  if (v.is_string()) return util::parse_iso(std::string_view(v.get_ref<const std::string&>()));
  return std::nullopt;
}

Parsed parse_input(const Json& in) {
  if (!in.is_object()) throw InputError("the status-line input is not a JSON object");
  Parsed p;
  const Json& sid = json::get(in, "session_id");
  if (sid.is_string() && !sid.get_ref<const std::string&>().empty()) {
    auto c = finite(json::get(json::get(in, "cost"), "total_cost_usd"));
    if (c && *c > 0) p.cost = std::make_pair(sid.get<std::string>(), *c);
  }
  const Json& limits = json::get(in, "rate_limits");
  if (!limits.is_null() && !limits.is_object()) throw InputError("rate_limits is not an object");
  const std::pair<const char*, const char*> windows[] = {{"five_hour", "5h"}, {"seven_day", "7d"}};
  for (const auto& [key, win] : windows) {
    const Json& e = json::get(limits, key);
    if (!e.is_object()) continue;
    const Json& u = json::get(e, "used_percentage");
    if (u.is_null()) continue;
    auto used = finite(u);
    if (!used) throw InputError(std::string(key) + ".used_percentage is not a number");
    p.readings.push_back({win, *used, reset_time(json::get(e, "resets_at"))});
  }
  return p;
}

// The path quoted for a POSIX shell when it holds anything but plain characters.
std::string shell_word(const std::string& s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("/._-+,:@%").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Stores the cost and the readings, or, when another process holds the
// write lock past a short wait, leaves them in the store's spool for the next
// writer: the line is printed from what the store already holds either way.
void record(store::Store& st, const Parsed& p, double now) {
  if (!p.cost && p.readings.empty()) return;
  if (!st.try_begin(store::HOOK_LOCK_WAIT_MS)) {
    if (p.cost) st.spool_cost_sample(now, p.cost->first, p.cost->second);
    for (const Reading& r : p.readings)
      st.spool_limit_sample("claude", r.win, now, r.used, r.resets_at, "statusline");
    return;
  }
  if (p.cost) st.add_cost_sample(now, p.cost->first, p.cost->second);
  for (const Reading& r : p.readings)
    st.add_limit_sample("claude", r.win, now, r.used, r.resets_at, "statusline");
  st.commit();
}

}  // namespace

Json sample_of(const Json& input, double now) {
  Json keys = Json::array();
  if (input.is_object()) {
    std::vector<std::string> names;
    for (const auto& item : input.items()) names.push_back(item.key());
    std::sort(names.begin(), names.end());
    for (auto& n : names) keys.push_back(std::move(n));
  }
  Json out = Json::object();
  out["saved_at"] = now;
  out["keys"] = std::move(keys);
  out["rate_limits"] = json::get(input, "rate_limits");
  Json cost = Json::object();
  cost["total_cost_usd"] = json::get(json::get(input, "cost"), "total_cost_usd");
  out["cost"] = std::move(cost);
  return out;
}

std::string line(store::Store& st, double now, const Options& opts) {
  std::vector<std::string> segments;
  forecast::Level worst = forecast::Level::Ok;
  // The line tells the state of this machine's session: readings imported
  // from other machines never stand in for the ones taken here.
  const auto local = store::Readings::Local;
  for (const char* win : {"5h", "7d"}) {
    // The line shows no wall-clock rate: the brief forecast suffices.
    auto f = forecast::forecast_window_brief(st, "claude", win, now, opts.reset_mode, local);
    if (!f || f->rolled_over) continue;
    std::string seg = std::string(win) + " " + pyfmt::fixed(f->used.value_or(0), 0) + "%";
    if (f->projected_at_reset && f->rate > 0)
      seg += "→" + pyfmt::fixed(std::min(*f->projected_at_reset, 999.0), 0) + "%";
    if (f->resets_at) seg += " " + util::fmt_dur(*f->resets_at - now);
    segments.push_back(seg);
    worst = std::max(worst, f->level);
  }
  if (opts.with_codex) {
    std::vector<std::string> used;
    for (const char* win : {"5h", "7d"}) {
      auto f = forecast::forecast_window_brief(st, "codex", win, now, opts.reset_mode, local);
      if (!f || f->rolled_over) continue;
      used.push_back(pyfmt::fixed(f->used.value_or(0), 0) + "%");
      worst = std::max(worst, f->level);
    }
    if (!used.empty()) segments.push_back("cx " + join(used, "/"));
  }
  std::string mark;
  if (worst == forecast::Level::Warn) mark = " ⚠";
  if (worst == forecast::Level::Critical) mark = " ‼";
  return join(segments, " · ") + mark;
}

std::string read_input(int fd) { return files::read_at_most(fd, INPUT_LIMIT).value_or(""); }

std::string run(const std::string& input, const Options& opts,
                const std::optional<std::filesystem::path>& db) {
  try {
    const double now = util::now();
    Json in = json::parse(input).value_or(Json::object());
    try {
      auto dir = db ? db->parent_path() : util::home();
      // Rewritten on every refresh and only read by people diagnosing a
      // change of the input's layout: not worth a flush to the disk each time.
      files::write_private(dir / "last_statusline.json", json::dump(sample_of(in, now)), false);
    } catch (...) {
      // The sample only helps diagnose layout changes; the line matters more.
    }
    Parsed p = parse_input(in);
    store::Store st(db);
    // Both windows read the same stretch of the table: keep its pages.
    st.conn().exec("PRAGMA cache_size = -16000");
    record(st, p, now);
    std::string out = line(st, now, opts);
    st.close();
    return out;
  } catch (const Error& e) {
    return "quelm: " + e.kind();
  } catch (...) {
    return "quelm: Error";
  }
}

std::string install_hint(const std::string& launcher, bool with_codex, const std::string& db_path) {
  Json cmd = Json::object();
  cmd["type"] = "command";
  cmd["command"] = shell_word(launcher) + " statusline" + (with_codex ? " --with-codex" : "");
  cmd["refreshInterval"] = 60;
  Json snippet = Json::object();
  snippet["statusLine"] = std::move(cmd);
  return "Add to ~/.claude/settings.json (merge with existing keys):\n\n" +
         json::dump_indent(snippet, 2) + "\n\nDB location: " + db_path + "\n";
}

}  // namespace quelm::collect::statusline
