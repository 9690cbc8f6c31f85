/*
 * Implements the dashboard's JSON queries. route() takes a request path and its query map, reads
 * each parameter with number_param or text_param, caps or clamps the ranges, and calls the query
 * for that path. It throws NotFound for any other path. Each query reads the Store, or a file in
 * the data folder, and builds plain JSON. UI preferences pass through the UI_PREFS allow-list both
 * when ui.json is read and when it is written. log_view turns raw collector log text into recent
 * lines plus grouped alert and error entries.
 */
#include "quelm/dashboard/api.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "quelm/base/files.hpp"
#include "quelm/base/regex.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/base/version.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/dashboard/audit_view.hpp"
#include "quelm/dashboard/threads_view.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/guard/guard.hpp"
#include "quelm/guard/hooks.hpp"
#include "quelm/money/ledger.hpp"
#include "quelm/money/runway.hpp"
#include "quelm/money/savings.hpp"
#include "quelm/money/waste.hpp"
#include "quelm/store/dashboard_queries.hpp"
#include "quelm/store/settings.hpp"
#include "quelm/threads/threads.hpp"

namespace quelm::dashboard::api {

namespace fs = std::filesystem;

namespace {

// The allow-list of preference keys and the values each may take. allowed_prefs drops anything
// else, both when ui.json is read and when changes come in.
const std::vector<std::pair<std::string, std::vector<std::string>>> UI_PREFS = {
    {"cardView", {"used", "avail"}},
    {"range", {"6h", "24h", "window", "7d", "30d"}},
    {"theme", {"auto", "light", "dark"}},
};

// Only the allowed keys with allowed values, in the order of the given map.
Json allowed_prefs(const Json& m) {
  Json out = Json::object();
  if (!m.is_object()) return out;
  // Each input key is checked against every allowed key, so a value that is not a string or not
  // listed is skipped. Example: {"theme":"dark","range":"1y","x":1} gives {"theme":"dark"}.
  for (auto it = m.begin(); it != m.end(); ++it) {
    for (const auto& [key, values] : UI_PREFS) {
      if (it.key() != key || !it.value().is_string()) continue;
      for (const auto& v : values)
        if (it.value().get<std::string>() == v) out[key] = v;
    }
  }
  return out;
}

}  // namespace

Json clean(const Json& v) {
  // Only a float can be NaN or infinite. Integers, strings, booleans and null fall through to the
  // final return unchanged.
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? v : Json(nullptr);
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(clean(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = clean(it.value());
    return out;
  }
  return v;
}

Json collector_state(store::Store& st, double now) {
  // A missing heartbeat, or one that is not a number, counts as "never".
  auto hb = json::number(st.kv_get("collector_heartbeat", nullptr));
  if (!hb) return Json{{"state", "never"}, {"age", nullptr}};
  double age = now - *hb;
  // 300 s is the line between running and stale. Example: heartbeat 1000 and now 1250 give age
  // 250, so "running"; now 1400 gives "stale". A negative age, with the heartbeat ahead of now,
  // also counts as running.
  return Json{{"state", age <= 300 ? "running" : "stale"}, {"age", age}};
}

Json ui_prefs() {
  // A missing file, text that is not JSON, or JSON that is not an object all give {}. The stored
  // file is filtered again, so a hand-edited key or value outside UI_PREFS is not returned.
  auto text = files::read(util::home() / "ui.json");
  if (!text) return Json::object();
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return Json::object();
  return allowed_prefs(*j);
}

Json set_ui_prefs(const Json& changes) {
  // Filtered changes are laid over the stored preferences. An unknown key or value in `changes` is
  // ignored rather than rejected.
  Json merged = ui_prefs();
  Json add = allowed_prefs(changes);
  for (auto it = add.begin(); it != add.end(); ++it) merged[it.key()] = it.value();
  try {
    files::atomic_write(util::home() / "ui.json", json::dump(merged));
  } catch (const std::exception&) {
    // The preferences still apply to this answer; the next read starts from the old file.
  }
  return merged;
}

Json log_view(const std::string& raw) {
  // Group 3 is either a usage title such as "x 5h: 80% used, resets in 2h" or the shortest text
  // before the first ": ". Group 4 is the rest, later split on "; ".
  static const Regex alert(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ALERT \[(\w+)\] (\w+ \w+: \d+% used, resets in \S+|.*?): (.*)$)",
      Regex::DOTALL);
  static const Regex other(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*)$)", Regex::DOTALL);
  // Invalid UTF-8 is made valid first, so every kept line can go into JSON strings.
  std::string text = text::valid_utf8(raw);
  std::vector<std::string> lines = text::split_lines(text);
  // Only the newest 2000 lines are considered.
  if (lines.size() > 2000) lines.erase(lines.begin(), lines.end() - 2000);
  std::vector<std::string> kept;
  // A line is kept when it contains " ALERT ", "failed", or "error" in any case. All other lines
  // are dropped before grouping.
  for (auto& l : lines) {
    if (l.find(" ALERT ") != std::string::npos || l.find("failed") != std::string::npos ||
        text::lower(l).find("error") != std::string::npos)
      kept.push_back(l);
  }
  Json entries = Json::array();
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> keys;
  // Kept lines are walked newest first, so entries are ordered by latest occurrence. "ts" keeps
  // the newest time, and "first" is overwritten by each older repeat until it holds the oldest.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    Json ts = nullptr;
    std::string level, title, key;
    Json parts = Json::array();
    if (auto m = alert.full_match(*it)) {
      ts = *(*m)[1];
      level = *(*m)[2];
      title = *(*m)[3];
      for (auto& p : text::split(*(*m)[4], "; "))
        if (!p.empty()) parts.push_back(p);
      // The key is the level plus the title up to its first colon, so usage alerts for one window
      // merge whatever their percentage. Example: "claude 5h: 80% used, resets in 2h" and "claude
      // 5h: 90% used, resets in 1h" both become "<level> claude 5h".
      key = level + " " + title.substr(0, title.find(':'));
    } else {
      // A line that is not an alert keeps its whole text as the title when no timestamp prefix
      // matches. Its key is the full title, so only identical messages merge.
      title = *it;
      if (auto o = other.full_match(*it)) {
        ts = *(*o)[1];
        title = *(*o)[2];
      }
      level = "error";
      key = "error " + title;
    }
    auto found = index.find(key);
    if (found == index.end()) {
      index[key] = entries.size();
      entries.push_back(Json{{"ts", ts},
                             {"level", level},
                             {"title", title},
                             {"parts", parts},
                             {"count", 1},
                             {"first", ts}});
    } else {
      Json& e = entries[found->second];
      e["count"] = e["count"].get<int>() + 1;
      e["first"] = ts;
    }
  }
  Json lines_out = Json::array();
  // The last 25 kept lines, oldest first, as they appeared in the log.
  size_t from = kept.size() > 25 ? kept.size() - 25 : 0;
  for (size_t i = from; i < kept.size(); ++i) lines_out.push_back(kept[i]);
  Json first30 = Json::array();
  // At most 30 grouped entries, newest first.
  for (size_t i = 0; i < entries.size() && i < 30; ++i) first30.push_back(entries[i]);
  return Json{{"lines", lines_out}, {"entries", first30}};
}

Json api_log() {
  fs::path p = util::home() / "collector.log";
  auto text = text::read_tail(p, 2000);
  // With no log to read, the answer has the same shape as log_view's, with both lists empty.
  if (!text) return Json{{"lines", Json::array()}, {"entries", Json::array()}};
  return log_view(*text);
}

double number_param(const Query& q, const std::string& name, double dflt) {
  auto it = q.find(name);
  // An absent parameter gives the default. A present one that does not parse throws, and route's
  // callers see that as std::invalid_argument.
  if (it == q.end()) return dflt;
  auto v = text::parse_float(it->second);
  if (!v) throw std::invalid_argument("could not convert string to float: '" + it->second + "'");
  return *v;
}

namespace {

// An optional becomes its value, or JSON null when empty.
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json version_record() {
  version::Info v = version::info();
  return Json{{"version", v.version},    {"build", v.build ? Json(*v.build) : Json(nullptr)},
              {"commit", opt(v.commit)}, {"dirty", v.dirty},
              {"built", opt(v.built)},   {"source", v.source},
              {"label", v.label}};
}

}  // namespace

Json api_status(store::Store& st, forecast::ResetMode reset_mode, double now) {
  auto forecasts = forecast::forecast_all(st, now, reset_mode);
  // The horizon keeps kappa and the demand history beside the database for
  // half an hour (as the money lines do); computing it first lets the rest
  // reuse that kappa instead of pricing a month of sessions on every refresh.
  const auto horizon = money::claude_horizon(st, forecasts, now, nullptr, true);
  Json lines = Json::array();
  for (const auto& l : money::all_lines_with(st, now, horizon)) lines.push_back(l);
  const money::Kappa k = money::kept_kappa(st, now);
  Json windows = Json::array();
  for (const auto& f : forecasts) {
    Json w = forecast::to_dict(f);
    std::optional<Json> rw;
    // Only Claude windows get a runway; the other windows carry "runway": null. Passing &k reuses
    // the kappa read just above instead of working it out again.
    if (f.provider == "claude") rw = money::claude_runway(st, f, now, &k);
    w["runway"] = rw ? *rw : Json(nullptr);
    windows.push_back(std::move(w));
  }

  Json extra = Json::object();
  for (const char* key : {"enabled", "limit", "used", "blocked"}) {
    // Each field comes from the latest "extra_<key>" credit row. A missing row or an empty value
    // gives null.
    auto c = st.latest_credit("claude", std::string("extra_") + key);
    extra[key] = c && c->second ? Json(*c->second) : Json(nullptr);
  }
  const store::ClaudeMoney money = store::claude_money(st);
  extra["currency"] = money.currency;
  extra["div"] = money.divisor();

  // Codex reset credits, credit burn rate and recent credit uses feed the "reset_credits" and
  // "codex_credits" parts of the answer.
  auto resets = collect::codex_api::load(st, now);
  auto burn = money::credit_burn(st, "codex", now);
  Json uses = Json::array();
  for (const auto& u : money::credit_uses(st, "codex", now)) uses.push_back(u.to_json());

  return Json{
      {"now", now},
      {"collector", collector_state(st, now)},
      {"windows", std::move(windows)},
      {"horizon", horizon ? horizon->to_json() : Json(nullptr)},
      {"claude_extra", std::move(extra)},
      {"price", Json{{"kappa", k.kappa},
                     {"sessions", k.sessions},
                     {"reported_usd", k.reported},
                     {"calibrated", k.calibrated()}}},
      {"reset_credits", Json{{"codex", resets ? resets->to_json() : Json(nullptr)}}},
      {"reset_remind_s", collect::codex_api::REMIND_BEFORE_S},
      {"codex_credits", Json{{"balance", opt(money::credit_floor(st, "codex", now))},
                             {"burn_per_h", burn ? Json(burn->per_hour) : Json(nullptr)},
                             {"uses", std::move(uses)}}},
      {"runway_lines", std::move(lines)},
      {"claude_stale", opt(collect::claude_api::summary_line(st, now))},
      {"claude_needs_login", collect::claude_api::needs_login(st)},
      {"claude_login", collect::claude_api::LOGIN.snapshot()},
      {"app", version_record()},
  };
}

std::vector<store::LimitRow> thin_series(const std::vector<store::LimitRow>& rows, size_t points) {
  // A series with no more rows than `points` is returned unchanged.
  if (rows.size() <= points) return rows;
  const double start = rows.front().ts;
  const double step = (rows.back().ts - start) / static_cast<double>(points);
  std::vector<store::LimitRow> out;
  out.reserve(points);
  long last_slot = -1;
  for (const auto& r : rows) {
    // Each row falls into slot floor((ts - start) / step). Example: rows spanning 0..100 s with
    // points = 10 give step 10, so ts 25 lands in slot 2. The last row, at ts 100, computes slot
    // 10 and is clamped to 9. When every row has the same ts, step is 0, all rows share slot 0,
    // and only the newest is kept.
    long slot = step > 0 ? static_cast<long>((r.ts - start) / step) : 0;
    if (slot >= static_cast<long>(points)) slot = static_cast<long>(points) - 1;
    // Readings come oldest first: a reading in the same step replaces the one kept.
    if (slot == last_slot)
      out.back() = r;
    else
      out.push_back(r);
    last_slot = slot;
  }
  return out;
}

Json api_series(store::Store& st, const std::string& provider, const std::string& win, double hours,
                double now) {
  auto f = forecast::forecast_window(st, provider, win, now);
  // Without a forecast for the window, the answer has no samples even if readings exist.
  if (!f) return Json{{"samples", Json::array()}, {"forecast", nullptr}};
  Json samples = Json::array();
  for (const auto& r :
       thin_series(st.limit_samples(provider, win, now - hours * 3600), SERIES_POINTS))
    samples.push_back(Json::array({r.ts, r.used_pct}));
  Json fc = forecast::to_dict(*f);
  auto nominal = forecast::nominal_hours(win);
  // The window's start is its reset time minus its nominal length. Example: resets_at 18000 with a
  // 5 h window gives 0. It is null when either value is missing.
  fc["window_start"] =
      f->resets_at && nominal ? Json(*f->resets_at - *nominal * 3600) : Json(nullptr);
  fc["nominal_h"] = opt(nominal);
  return Json{{"now", now}, {"samples", std::move(samples)}, {"forecast", std::move(fc)}};
}

Json api_tokens(store::Store& st, double hours, double now) {
  // Spans up to 48 h are bucketed by hour and longer ones by day.
  const bool by_hour = hours <= 48;
  const double since = now - hours * 3600;
  Json series = Json::array();
  // (bucket, provider) -> tokens, output, usd; the map keeps the answer's order.
  std::map<std::pair<std::string, std::string>, std::array<double, 3>> sums;
  for (const store::TokenBucketSum& s : store::token_sums_by_bucket(st, since, by_hour)) {
    const double in = s.input, out = s.output, cr = s.cache_read, cw = s.cache_write;
    auto it = sums.try_emplace(std::make_pair(s.bucket, s.provider), std::array<double, 3>{0, 0, 0})
                  .first;
    // Tokens add all four kinds. Dollars apply the model family's per-million prices and are added
    // only for Claude rows, so other providers show 0 usd. Example: 2,000,000 output tokens at an
    // output price of 15 add 30.
    it->second[0] += in + out + cr + cw;
    it->second[1] += out;
    if (s.provider == "claude") {
      const money::Prices& p = money::prices(
          money::family(s.model ? std::optional<std::string_view>(*s.model) : std::nullopt));
      it->second[2] +=
          (in * p.input + out * p.output + cr * p.cache_read + cw * p.cache_write) / 1e6;
    }
  }
  for (const auto& [key, v] : sums) {
    // Token totals are truncated to integers for the answer, while usd stays fractional.
    series.push_back(Json{{"bucket", key.first},
                          {"provider", key.second},
                          {"tokens", static_cast<int64_t>(v[0])},
                          {"output", static_cast<int64_t>(v[1])},
                          {"usd", v[2]}});
  }
  Json projects = Json::array();
  for (const store::ProjectTokens& p : store::top_projects_by_tokens(st, since))
    projects.push_back(Json{{"provider", p.provider},
                            {"project", p.project},
                            {"tokens", p.tokens},
                            {"sessions", p.sessions}});
  return Json{{"bucket", by_hour ? "hour" : "day"},
              {"kappa", money::kept_kappa(st, now).kappa},
              {"series", std::move(series)},
              {"projects", std::move(projects)}};
}

namespace {

// `v` limited to [lo, hi]; NaN gives lo.
double within(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

std::string text_param(const Query& q, const std::string& name, const std::string& dflt) {
  // Only an absent parameter gives the default; an empty value stays empty.
  auto it = q.find(name);
  return it == q.end() ? dflt : it->second;
}

}  // namespace

Json api_savings(store::Store& st, double days, double now) {
  return money::savings::compute(st, within(days, 1, 365), now);
}

Json api_prompts(store::Store& st, double days, double now) {
  return money::waste::overview(st, now, within(days, 1, 90));
}

Json route(store::Store& st, const std::string& path, const Query& q) {
  // One clock reading per request, so every part of the answer is computed as of the same instant.
  const double now = util::now();
  if (path == "/api/prefs") return ui_prefs();
  if (path == "/api/status") {
    // Without a mode, or with one it does not know, the page gets the default.
    auto mode = forecast::parse_reset_mode(text_param(q, "reset_mode", ""));
    return api_status(st, mode.value_or(forecast::ResetMode::Reported), now);
  }
  // Series hours are capped at 1440 (60 days) and token hours at 2160 (90 days). Only an upper cap
  // is applied here.
  if (path == "/api/series")
    return api_series(st, text_param(q, "provider", "claude"), text_param(q, "win", "5h"),
                      std::min(number_param(q, "hours", 24), 1440.0), now);
  if (path == "/api/tokens")
    return api_tokens(st, std::min(number_param(q, "hours", 168), 2160.0), now);
  if (path == "/api/audit") return api_audit(st, now);
  if (path == "/api/guard/install") {
    std::string provider = text_param(q, "provider", "claude");
    // Any provider other than "codex", including none, gets the Claude install info.
    return guard::install_info(provider == "codex" ? "codex" : "claude");
  }
  if (path == "/api/guard") return guard::overview(st, now);
  if (path == "/api/savings") return api_savings(st, number_param(q, "days", 30), now);
  if (path == "/api/prompts") return api_prompts(st, number_param(q, "days", 7), now);
  if (path == "/api/log") return api_log();
  if (path == "/api/threads")
    return api_threads(number_param(q, "projects", threads::MAX_PROJECTS),
                       number_param(q, "per", threads::MAX_THREADS), now);
  if (path == "/api/thread")
    return api_thread(text_param(q, "provider", ""), text_param(q, "session", ""),
                      number_param(q, "limit", threads::CONVO_LIMIT), now);
  // No branch matched the path.
  throw NotFound(path);
}

}  // namespace quelm::dashboard::api
