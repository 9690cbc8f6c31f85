/*
 * Turns the program's API answers into the reduced JSON snapshots sent to the phone. Each builder
 * fetches raw data through one callback of the shared ApiSource, replaces non-finite floats with
 * null, then hands the result to a reduce function that keeps only the listed keys at each level
 * it filters. Project paths are cut to their last component, and only when the caller asks for
 * projects. The daily rollup reads the store directly for one local calendar day. set_api_source
 * must install the callbacks before their builders run; only guard has a default.
 */
#include "quelm/sync/snapshot.hpp"

#include <cmath>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <stdexcept>

#include "quelm/base/error.hpp"
#include "quelm/guard/guard.hpp"
#include "quelm/money/pricing.hpp"
#include "quelm/store/settings.hpp"
#include "quelm/store/sync_queries.hpp"

namespace quelm::sync::snapshot {

namespace {

// The allow-lists. Keys are kept in this order when the source has them.
using Keys = std::initializer_list<const char*>;
// The fields kept for each status window; any other key of a window is dropped.
constexpr Keys WINDOW_KEYS = {"provider",
                              "win",
                              "now",
                              "used",
                              "resets_at",
                              "reset_source",
                              "rolled_over",
                              "last_sample_ts",
                              "rate",
                              "rate_active",
                              "rate_wall",
                              "rate_avg",
                              "rate_basis",
                              "confidence",
                              "projected_at_reset",
                              "projected_calibrated",
                              "notify",
                              "exhaust_at",
                              "runway_ratio",
                              "safe_rate",
                              "pace",
                              "level",
                              "exhausted",
                              "overage",
                              "hit_at",
                              "credits_past_limit",
                              "overshoot_pct",
                              "reasons",
                              "advice",
                              "runway"};
constexpr Keys COLLECTOR_KEYS = {"state", "age"};
constexpr Keys CLAUDE_EXTRA_KEYS = {"enabled", "limit", "used", "blocked", "currency", "div"};
constexpr Keys PRICE_KEYS = {"kappa", "sessions", "reported_usd", "calibrated"};
constexpr Keys CODEX_CREDITS_KEYS = {"balance", "burn_per_h", "uses"};
constexpr Keys FORECAST_KEYS = {
    "used",       "resets_at",          "window_start",         "nominal_h",
    "exhaust_at", "projected_at_reset", "projected_calibrated", "level",
    "confidence", "exhausted"};
constexpr Keys TOKEN_SERIES_KEYS = {"bucket", "provider", "tokens", "output", "usd"};
constexpr Keys SAVINGS_KEYS = {"days",          "currency",       "extra_enabled", "calibrated",
                               "history_since", "windows_scored", "saved",         "slowed",
                               "hit",           "capped",         "guarded",       "claude",
                               "codex",         "stops",          "extra_spent"};
constexpr Keys SAVINGS_ITEM_KEYS = {
    "provider", "win",     "resets_at", "peak",         "outcome",   "slowed",
    "capped",   "guarded", "warned_at", "used_at_warn", "projected", "overshoot_pct",
    "usd",      "stop",    "pts_low",   "pts_high",     "usd_low",   "usd_high"};
constexpr Keys PROMPTS_KEYS = {"days",           "prompts",      "flagged",
                               "flagged_tokens", "total_tokens", "cold_cost",
                               "cache_ttl_s",    "big_context",  "advice"};
constexpr Keys PROMPT_KEYS = {"start",    "end",      "calls",       "uncached", "cached",
                              "output",   "ctx",      "idle_before", "cold",     "first_uncached",
                              "total",    "parallel", "pct",         "flagged",  "causes",
                              "headline", "advice"};
constexpr Keys IDLE_KEYS = {"last", "idle", "ctx", "typical_pct"};
constexpr Keys GUARD_KEYS = {"provider",   "windows",       "warn_at",        "block_at",
                             "stop",       "overage",       "decision",       "reason",
                             "win",        "hook_seen_ago", "hook_installed", "protection",
                             "enforceable"};
constexpr Keys AUDIT_KEYS = {"windows", "forecasts",  "rows",        "combined",
                             "verdict", "confidence", "live_scored", "live_logged"};

// Savings items beyond this are dropped from the front, so the last 40 in list order are sent.
constexpr int SAVINGS_ITEMS_MAX = 40;
// The cap on project rows in a rollup; it is passed to the store query.
constexpr int ROLLUP_PROJECTS_MAX = 20;

// The listed keys of `src` that it has, in list order; {} when it is not an
// object.
Json pick(const Json& src, Keys keys) {
  Json out = Json::object();
  if (!src.is_object()) return out;
  for (const char* k : keys) {
    auto it = src.find(k);
    // A listed key that src lacks is left out, not set to null.
    if (it != src.end()) out[k] = *it;
  }
  return out;
}

// pick of every element of a list (a value that is not a list gives []).
Json pick_each(const Json& list, Keys keys) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  // An element that is not an object still yields an empty object, so the output keeps the input's
  // length and positions.
  for (const Json& item : list) out.push_back(pick(item, keys));
  return out;
}

// NaN and infinities (at any depth) become null.
Json clean(const Json& v) {
  // JSON text cannot carry NaN or infinities, and crypto::canonical throws on them. Integers are
  // not floats here and pass through unchanged. The result is a rebuilt copy, so the input is not
  // altered.
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? v : Json(nullptr);
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& x : v) out.push_back(clean(x));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = clean(it.value());
    return out;
  }
  return v;
}

// Guards the shared ApiSource. set_api_source replaces it, and source_fn copies one callback out
// under the lock, so the callback itself runs without the lock held.
std::mutex source_mu;
// A function-local static that is built on first use with only guard filled in, which defaults to
// guard::overview.
ApiSource& source() {
  static ApiSource s = [] {
    ApiSource d;
    d.guard = [](store::Store& st, double now) { return guard::overview(st, now); };
    return d;
  }();
  return s;
}

template <typename F>
F source_fn(F ApiSource::*member, const char* what) {
  std::lock_guard<std::mutex> lock(source_mu);
  F f = source().*member;
  if (!f) throw std::logic_error(std::string("no API source for ") + what + " snapshots");
  return f;
}

// Handles each provider that is present: a non-object entry becomes null, and otherwise only
// count, ts and each credit's expires_at are kept. A provider missing from the input is missing
// from the output, and a non-object input gives {}.
Json reset_credits(const Json& api) {
  Json out = Json::object();
  if (!api.is_object()) return out;
  for (const char* provider : {"claude", "codex"}) {
    auto it = api.find(provider);
    if (it == api.end()) continue;
    const Json& r = it.value();
    if (!r.is_object()) {
      out[provider] = nullptr;
      continue;
    }
    Json credits = Json::array();
    if (const Json& list = json::get(r, "credits"); list.is_array())
      for (const Json& c : list) credits.push_back({{"expires_at", json::get(c, "expires_at")}});
    out[provider] = {
        {"count", json::get(r, "count")}, {"ts", json::get(r, "ts")}, {"credits", credits}};
  }
  return out;
}

// A project row's name field for sharing.
Json with_project(Json row, const Json& source_row) {
  // Overwrites the project field with the shortened name of the source row's project.
  row["project"] = project_name(json::get(source_row, "project"));
  return row;
}

}  // namespace

// Only these four spans are known; "7d" is 7 × 24 = 168 hours. Anything else is absent, which the
// builders turn into invalid_argument.
std::optional<double> span_hours(std::string_view span) {
  if (span == "24h") return 24;
  if (span == "7d") return 168;
  if (span == "30d") return 720;
  if (span == "90d") return 2160;
  return std::nullopt;
}

// Accepts 1 to 16 characters of lowercase ASCII letters, digits and underscore: "5h" passes, but
// "" and "Weekly" do not.
bool window_name_ok(std::string_view win) {
  if (win.empty() || win.size() > 16) return false;
  for (char c : win)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Replaces the whole source, including any callbacks left unset in s. A source without guard gets
// the default overview, so the guard builder works after any replacement.
void set_api_source(ApiSource s) {
  std::lock_guard<std::mutex> lock(source_mu);
  if (!s.guard) s.guard = [](store::Store& st, double now) { return guard::overview(st, now); };
  source() = std::move(s);
}

// Keeps the component after the last / or \: "/src/proj" gives "proj" and "C:\w\app" gives "app".
// The placeholder "(unknown)" is kept whole; a path ending in a separator, or a value that is not
// a string, gives null.
Json project_name(const Json& path) {
  if (!path.is_string()) return nullptr;
  const std::string& p = path.get_ref<const std::string&>();
  if (p == "(unknown)") return p;
  size_t slash = p.find_last_of("/\\");
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last.empty()) return nullptr;
  return last;
}

// ---- reductions -------------------------------------------------------------

Json reduce_status(const Json& api) {
  Json out = Json::object();
  auto has = [&](const char* k) { return api.is_object() && api.contains(k); };
  if (has("now")) out["now"] = api["now"];
  if (has("collector")) out["collector"] = pick(api["collector"], COLLECTOR_KEYS);
  if (has("windows")) out["windows"] = pick_each(api["windows"], WINDOW_KEYS);
  if (has("horizon")) out["horizon"] = api["horizon"];
  if (has("claude_extra")) out["claude_extra"] = pick(api["claude_extra"], CLAUDE_EXTRA_KEYS);
  if (has("price")) out["price"] = pick(api["price"], PRICE_KEYS);
  out["reset_credits"] = reset_credits(json::get(api, "reset_credits"));
  if (has("reset_remind_s")) out["reset_remind_s"] = api["reset_remind_s"];
  if (has("codex_credits")) out["codex_credits"] = pick(api["codex_credits"], CODEX_CREDITS_KEYS);
  if (has("runway_lines")) out["runway_lines"] = api["runway_lines"];
  if (has("claude_stale")) out["claude_stale"] = api["claude_stale"];
  out["schema"] = SCHEMA;
  return out;
}

// Returns null when there is no forecast object or no samples. Each sample keeps only its first
// two elements, and samples that are not arrays of at least two are dropped, so the list can
// shrink.
Json reduce_series(const Json& api, const std::string& provider, const std::string& win,
                   const std::string& span) {
  const Json& samples = json::get(api, "samples");
  const Json& forecast = json::get(api, "forecast");
  if (!forecast.is_object() || !samples.is_array() || samples.empty()) return nullptr;
  Json pairs = Json::array();
  for (const Json& s : samples) {
    if (s.is_array() && s.size() >= 2) pairs.push_back(Json::array({s[0], s[1]}));
  }
  Json out = Json::object();
  out["schema"] = SCHEMA;
  out["provider"] = provider;
  out["win"] = win;
  out["span"] = span;
  out["now"] = json::get(api, "now");
  out["samples"] = std::move(pairs);
  out["forecast"] = pick(forecast, FORECAST_KEYS);
  return out;
}

// span echoes the caller's text, not the hours used for the fetch. Project rows appear only on
// request, with names shortened and only four fields kept.
Json reduce_tokens(const Json& api, const std::string& span, bool projects) {
  Json out = Json::object();
  out["schema"] = SCHEMA;
  out["span"] = span;
  out["bucket"] = json::get(api, "bucket");
  out["kappa"] = json::get(api, "kappa");
  out["series"] = pick_each(json::get(api, "series"), TOKEN_SERIES_KEYS);
  if (projects) {
    Json rows = Json::array();
    if (const Json& list = json::get(api, "projects"); list.is_array())
      for (const Json& p : list)
        rows.push_back({{"provider", json::get(p, "provider")},
                        {"project", project_name(json::get(p, "project"))},
                        {"tokens", json::get(p, "tokens")},
                        {"sessions", json::get(p, "sessions")}});
    out["projects"] = std::move(rows);
  }
  return out;
}

Json reduce_savings(const Json& api) {
  Json out = pick(api, SAVINGS_KEYS);
  Json items = Json::array();
  if (const Json& list = json::get(api, "items"); list.is_array()) {
    // With 55 items, from is 15 and items 15 to 54 are kept; with 40 or fewer, all are kept.
    size_t from = list.size() > SAVINGS_ITEMS_MAX ? list.size() - SAVINGS_ITEMS_MAX : 0;
    for (size_t i = from; i < list.size(); ++i) items.push_back(pick(list[i], SAVINGS_ITEM_KEYS));
  }
  out["items"] = std::move(items);
  out["schema"] = SCHEMA;
  return out;
}

// Items and idle rows gain the shortened project name only when projects is true. Otherwise they
// have no project key, because neither allow-list includes it.
Json reduce_prompts(const Json& api, bool projects) {
  Json out = pick(api, PROMPTS_KEYS);
  Json items = Json::array();
  if (const Json& list = json::get(api, "items"); list.is_array())
    for (const Json& it : list) {
      Json row = pick(it, PROMPT_KEYS);
      items.push_back(projects ? with_project(std::move(row), it) : std::move(row));
    }
  Json idle = Json::array();
  if (const Json& list = json::get(api, "idle"); list.is_array())
    for (const Json& it : list) {
      Json row = pick(it, IDLE_KEYS);
      idle.push_back(projects ? with_project(std::move(row), it) : std::move(row));
    }
  out["items"] = std::move(items);
  out["idle"] = std::move(idle);
  out["schema"] = SCHEMA;
  return out;
}

// Takes the guard overview rather than an API answer. Only claude and codex are read, and an entry
// that is not an object is left out.
Json reduce_guard(const Json& overview) {
  Json out = Json::object();
  out["schema"] = SCHEMA;
  for (const char* provider : {"claude", "codex"}) {
    const Json& entry = json::get(overview, provider);
    if (entry.is_object()) out[provider] = pick(entry, GUARD_KEYS);
  }
  return out;
}

// Equivalent to pick plus schema: the loop adds each picked audit key beside schema.
Json reduce_audit(const Json& api) {
  Json out = Json::object();
  out["schema"] = SCHEMA;
  Json picked = pick(api, AUDIT_KEYS);
  for (auto it = picked.begin(); it != picked.end(); ++it) out[it.key()] = it.value();
  return out;
}

// ---- builders ---------------------------------------------------------------

Json status_snapshot(store::Store& st, double now) {
  // Each builder follows the same order: fetch through its callback, clean, then reduce.
  return reduce_status(clean(source_fn(&ApiSource::status, "status")(st, now)));
}

Json series_snapshot(store::Store& st, const std::string& provider, const std::string& win,
                     const std::string& span, double now) {
  // The span is checked before the source is called, so the callback is never reached with an
  // unknown span.
  std::optional<double> hours = span_hours(span);
  if (!hours) throw std::invalid_argument("unknown span " + span);
  Json api = clean(source_fn(&ApiSource::series, "series")(st, provider, win, *hours, now));
  return reduce_series(api, provider, win, span);
}

Json tokens_snapshot(store::Store& st, const std::string& span, bool projects, double now) {
  std::optional<double> hours = span_hours(span);
  if (!hours) throw std::invalid_argument("unknown span " + span);
  return reduce_tokens(clean(source_fn(&ApiSource::tokens, "tokens")(st, *hours, now)), span,
                       projects);
}

Json savings_snapshot(store::Store& st, double now, int days) {
  return reduce_savings(clean(source_fn(&ApiSource::savings, "savings")(st, days, now)));
}

Json prompts_snapshot(store::Store& st, double now, int days, bool projects) {
  return reduce_prompts(clean(source_fn(&ApiSource::prompts, "prompts")(st, days, now)), projects);
}

Json guard_snapshot(store::Store& st, double now) {
  return reduce_guard(clean(source_fn(&ApiSource::guard, "guard")(st, now)));
}

Json audit_snapshot(store::Store& st, double now) {
  return reduce_audit(clean(source_fn(&ApiSource::audit, "audit")(st, now)));
}

// Alerts carry their fields as given, with no reduction or cleaning.
Json alert_snapshot(const std::string& key, const std::string& level, const std::string& provider,
                    const std::string& title, const std::string& body, double ts) {
  return Json{{"schema", SCHEMA}, {"key", key},   {"level", level}, {"provider", provider},
              {"title", title},   {"body", body}, {"ts", ts}};
}

std::pair<double, double> day_bounds(const std::string& day) {
  // The error quotes at most 40 characters of the input.
  auto bad = [&] { return std::invalid_argument("not an ISO date: " + day.substr(0, 40)); };
  // Only YYYY-MM-DD with ASCII digits in every other position passes.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') throw bad();
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (day[i] < '0' || day[i] > '9') throw bad();
  int y = std::stoi(day.substr(0, 4));
  int m = std::stoi(day.substr(5, 2));
  int d = std::stoi(day.substr(8, 2));
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Rejects years before 1970 and impossible dates: 2023-02-29 fails because 2023 is not a leap
  // year, while 2024-02-29 passes; 1900 is not a leap year, 2000 is.
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > DAYS[m - 1] || (m == 2 && d == 29 && !leap))
    throw bad();
  // Local midnight through mktime, which normalises out-of-range days: for 2024-01-31 the end is
  // built as January 32, which becomes February 1. Day length follows the time zone, so a
  // daylight-saving change gives a 23- or 25-hour day.
  auto midnight = [](int year, int month, int mday) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_isdst = -1;  // whatever the zone's rules say for that date
    return static_cast<double>(std::mktime(&t));
  };
  return {midnight(y, m, d), midnight(y, m, d + 1)};
}

Json rollup_snapshot(store::Store& st, const std::string& day, bool projects) {
  auto [start, end] = day_bounds(day);
  std::vector<store::DayModelTokens> tokens = store::day_model_tokens(st, start, end);
  std::vector<store::DayPeak> peaks = store::day_peaks(st, start, end);
  // A day with neither token rows nor peaks gives null.
  if (tokens.empty() && peaks.empty()) return nullptr;

  Json models = Json::array();
  for (const auto& t : tokens) {
    Json row = {{"provider", t.provider},     {"model", t.model},
                {"input", t.input},           {"output", t.output},
                {"cache_read", t.cache_read}, {"cache_write", t.cache_write},
                {"reasoning", t.reasoning}};
    // Only claude rows get a usd figure: each token count times the family's price per million,
    // divided by 1e6. For example, 2,000,000 input tokens at 3 per million give 6.
    if (t.provider == "claude") {
      const money::Prices& p = money::prices(money::family(t.model));
      row["usd"] =
          (static_cast<double>(t.input) * p.input + static_cast<double>(t.output) * p.output +
           static_cast<double>(t.cache_read) * p.cache_read +
           static_cast<double>(t.cache_write) * p.cache_write) /
          1e6;
    }
    models.push_back(std::move(row));
  }
  Json peak_rows = Json::array();
  for (const auto& p : peaks)
    peak_rows.push_back({{"provider", p.provider}, {"win", p.win}, {"peak_pct", p.peak_pct}});

  // A balance with no value becomes null rather than being left out.
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  store::ClaudeMoney money = store::claude_money(st);
  // Each balance is credit_before at the day's end for that provider and field, and the currency
  // and divisor come from the current Claude money settings.
  Json balances = {
      {"claude_extra_used", opt(store::credit_before(st, "claude", "extra_used", end))},
      {"claude_extra_limit", opt(store::credit_before(st, "claude", "extra_limit", end))},
      {"codex_balance", opt(store::credit_before(st, "codex", "balance", end))},
      {"currency", money.currency},
      {"div", money.divisor()}};

  Json out = Json::object();
  out["schema"] = SCHEMA;
  out["day"] = day;
  out["start"] = start;
  out["end"] = end;
  out["models"] = std::move(models);
  out["peaks"] = std::move(peak_rows);
  out["balances"] = std::move(balances);
  if (projects) {
    Json rows = Json::array();
    for (const auto& p : store::day_project_tokens(st, start, end, ROLLUP_PROJECTS_MAX))
      rows.push_back(
          {{"provider", p.provider}, {"project", project_name(p.project)}, {"tokens", p.tokens}});
    out["projects"] = std::move(rows);
  }
  // The whole rollup is cleaned once at the end, so computed values such as usd follow the same
  // no-NaN rule as the API snapshots.
  return clean(out);
}

}  // namespace quelm::sync::snapshot
