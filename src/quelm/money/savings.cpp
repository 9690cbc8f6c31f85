/*
 * Scores finished quota windows against the forecasts logged for them and estimates what warnings
 * and stops saved. window_outcomes groups logged projections by provider, window and reset time,
 * and judge turns each group into a WindowOutcome: the peak from the readings, whether a warning
 * projected the limit, and, for capped or guarded windows, a Stop from stop_of with points and
 * money per scenario had work gone on. compute tallies the outcomes into one JSON result, summing
 * through dedup so that a weekly window and the shorter windows inside it are not counted twice.
 * lines, stop_lines and detail_lines render that JSON as text. Claude amounts are api_cost times
 * the cached kappa, and Codex ones use a pooled credit rate and credit_usd.
 */
#include "quelm/money/savings.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <tuple>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/money/kappa_cache.hpp"
#include "quelm/money/ledger.hpp"
#include "quelm/money/pricing.hpp"
#include "quelm/store/money_queries.hpp"
#include "quelm/store/settings.hpp"

namespace quelm::money::savings {

using pyfmt::fixed;
using store::RESET_TOL;

namespace {

// The most items compute lists, taken newest reset first.
constexpr size_t MAX_ITEMS = 40;

// An absent value becomes JSON null, so readers can tell an unknown from 0.
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// What the window-outcome walk shares between windows.
struct Context {
  store::Store& st;
  double now;
  // Read once per walk, so every window is priced with the same factor.
  double kappa;
  // Set only when some logged row is a Codex one; without it Codex stops get points but no money.
  std::optional<double> pooled;  // Codex credits per weighted token
};

// Whether work past the limit would have been billed, as known at `at`.
std::optional<bool> billable(store::Store& st, const std::string& provider, double at) {
  // Looks up the value of a credit key as it was known at `at`.
  auto value = [&](const char* key) { return store::credit_value_at(st, provider, key, at); };
  if (provider == "claude") {
    auto enabled = value("extra_enabled");
    // Without an extra_enabled reading it is unknown; a missing extra_blocked reading counts as
    // not blocked.
    if (!enabled) return std::nullopt;
    auto blocked = value("extra_blocked");
    return *enabled == 1 && !(blocked && *blocked == 1);
  }
  if (provider == "codex") {
    auto has = value("has_credits");
    auto balance = value("balance");
    // Unknown only when neither has_credits nor balance was read; otherwise has_credits, unlimited
    // or a positive balance makes it billable.
    if (!has && !balance) return std::nullopt;
    auto unlimited = value("unlimited");
    return (has && *has == 1) || (unlimited && *unlimited == 1) || (balance && *balance > 0);
  }
  // Other providers are always unknown.
  return std::nullopt;
}

// The stop of a window with reset `reset` and its readings (time order, not
// empty); absent without a hit and without a guard moment.
std::optional<Stop> stop_of(const Context& cx, const std::string& provider, const std::string& win,
                            double reset, const std::vector<store::LimitRow>& readings,
                            std::optional<double> guard_at, bool guarded) {
  auto hit = std::find_if(readings.begin(), readings.end(),
                          [](const store::LimitRow& r) { return r.used_pct >= HIT; });
  if (hit == readings.end()) {
    // Without a hit, a guard moment picks the first reading at or after it. When the guard came
    // after every reading, the last reading is used.
    if (!guard_at) return std::nullopt;
    hit = std::find_if(readings.begin(), readings.end(),
                       [&](const store::LimitRow& r) { return r.ts >= *guard_at; });
    if (hit == readings.end()) hit = readings.end() - 1;
  }
  const double hit_ts = hit->ts;
  // The part of the window still free at the stop would have cost nothing.
  const double head = std::max(0.0, 100 - hit->used_pct);

  Stop s;
  s.hit_at = hit_ts;
  // Work that went on past the limit was paid for: the foregone time starts
  // at the last activity.
  auto last = store::last_token_event(cx.st, provider, hit_ts, reset);
  // Activity ending within STOP_GRACE of the hit counts as stopping at the hit; later activity
  // moves the stop to the last token event before the reset.
  s.stop_at = last && *last > hit_ts + STOP_GRACE ? *last : hit_ts;
  s.stopped_at_pct = hit->used_pct;
  s.guarded = guarded;
  // Hours from the stop to the reset, never negative; continued_h is the time worked past the hit.
  s.gap_h = std::max(0.0, (reset - s.stop_at) / 3600);
  s.continued_h = (s.stop_at - hit_ts) / 3600;
  // Billability is judged by the values known at the reset.
  s.billable = billable(cx.st, provider, reset);
  if (auto c = forecast::credits_past_limit(cx.st, provider, win, reset, reset))
    s.credits_past_limit = c->second;
  // No scenarios when no time was left or work could not be billed. An unknown billability
  // (nullopt) does not equal false, so it goes on.
  if (s.gap_h == 0 || s.billable == false) return s;

  // The readings up to and including the hit, which the pace is measured on.
  std::vector<store::LimitRow> before(readings.begin(), hit + 1);
  const auto pace = forecast::active_rate(before, hit_ts);
  if (pace.rate == 0) return s;
  s.rate_pct_h = pace.rate;
  // Resumed when any token event lies between the reset and the earlier of now and reset +
  // RESUME_WITHIN.
  s.resumed =
      store::last_token_event(cx.st, provider, reset, std::min(cx.now, reset + RESUME_WITHIN))
          .has_value();

  // The pace's span, priced: what a point cost while working at that pace.
  double lo = hit_ts - forecast::LOOKBACK_SHORT_S;
  // Takes the newest reading older than the short lookback so that the priced span covers the
  // whole lookback; with none that old the span starts exactly one lookback before the hit.
  for (auto it = before.rbegin(); it != before.rend(); ++it)
    if (it->ts < hit_ts - forecast::LOOKBACK_SHORT_S) {
      lo = it->ts;
      break;
    }
  const double active_h = pace.active_s / 3600;
  std::optional<double> usd_per_pt, credits_per_pt;
  if (provider == "claude") {
    const double cost = api_cost(cx.st, lo, hit_ts) * cx.kappa;
    // Dollars per point = cost / active hours / points per hour. Example: $6 over 2 active hours
    // at 10 pts/h gives 0.3 per point.
    if (cost > 0 && active_h > 0) usd_per_pt = cost / active_h / pace.rate;
  } else if (provider == "codex" && cx.pooled) {
    const double w = codex_weighted(cx.st, lo, hit_ts);
    if (w > 0 && active_h > 0) {
      // Weighted tokens times pooled credits per weighted token gives the credits; credit_usd
      // turns credits into dollars.
      credits_per_pt = w * *cx.pooled / active_h / pace.rate;
      usd_per_pt = *credits_per_pt * credit_usd();
    }
  }
  std::array<ScenarioValue, 3> sc{};
  for (size_t i = 0; i < SCENARIOS.size(); ++i) {
    // Each scenario keeps working for its length, but never beyond the reset.
    const double t = std::min(SCENARIOS[i].seconds / 3600, s.gap_h);
    // Example: 10 pts/h, a 1800-second scenario, 2 h left and a head of 3 give 0.5 × 10 − 3 = 2
    // points, capped at MAX_OVERSHOOT. The free head is subtracted first.
    sc[i].pts = std::min(MAX_OVERSHOOT, std::max(0.0, pace.rate * t - head));
    if (usd_per_pt) sc[i].usd = *usd_per_pt * sc[i].pts;
    if (credits_per_pt) sc[i].credits = *credits_per_pt * sc[i].pts;
  }
  s.scenarios = sc;
  return s;
}

// One cluster of logged projections of a window (same provider and window,
// reset moments within RESET_TOL of the first).
std::optional<WindowOutcome> judge(const Context& cx, std::vector<store::LoggedForecast> rows,
                                   const Json& guard_events) {
  // window_outcomes starts each cluster with one row, so there is always a front.
  const auto& first = rows.front();
  auto nominal = forecast::nominal_hours(first.win);
  // A window name without a nominal length gives no outcome.
  if (!nominal) return std::nullopt;
  const double length = *nominal * 3600;
  const double reset = first.resets_at;
  // Readings of this reset, searched from one window length plus RESET_TOL before it; without
  // readings there is nothing to score.
  const auto readings = store::readings_of_reset(cx.st, first.provider, first.win,
                                                 reset - length - RESET_TOL, reset, RESET_TOL);
  if (readings.empty()) return std::nullopt;

  WindowOutcome o;
  o.provider = first.provider;
  o.win = first.win;
  o.resets_at = reset;
  for (const auto& r : readings) o.peak = std::max(o.peak, r.used_pct);
  o.capped = o.peak >= HIT;

  // Time order makes the warning found below the earliest that qualifies.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.ts < b.ts; });
  for (const auto& r : rows) {
    auto level = forecast::parse_level(r.level);
    // Pulls the logged projection toward current use by SHRINK: with used 60 and projected 140, pc
    // is 60 + 80 × SHRINK.
    const double pc = r.used + forecast::SHRINK * (r.projected - r.used);
    // Counts only a warning given before the limit was reached, at Warn level or above, whose
    // shrunk projection reaches 100.
    if (r.used < HIT && level && *level >= forecast::Level::Warn && pc >= 100) {
      o.warned_at = r.ts;
      o.used_at_warn = r.used;
      o.projected = pc;
      break;
    }
  }
  if (o.warned_at) {
    // A warned window that capped anyway is a hit; one that stayed under is a save.
    if (o.capped) {
      o.outcome = "hit";
    } else {
      o.outcome = "saved";
      const double warned_rise = *o.projected - *o.used_at_warn;
      // Example: a projection of 112 means 12 points avoided, capped at MAX_OVERSHOOT.
      o.overshoot_pct = std::min(MAX_OVERSHOOT, *o.projected - 100);
      // Slowed when the actual rise after the warning was at most SLOWED_RATIO of the rise
      // projected.
      o.slowed = o.peak - *o.used_at_warn <= SLOWED_RATIO * warned_rise;
      if (o.provider == "claude" && o.peak >= MIN_PCT_FOR_PRICE) {
        const double cost = api_cost(cx.st, reset - length, reset) * cx.kappa;
        // Scales the window's cost per point of peak by the overshoot: $20 at a peak of 80 is 0.25
        // per point, so 12 points give $3. Windows below MIN_PCT_FOR_PRICE get no price.
        if (cost > 0) o.usd = o.overshoot_pct * cost / o.peak;
      }
      o.pts_high = o.overshoot_pct;
      // The low bound keeps the save only with evidence of slowing; the high bound always does.
      o.pts_low = o.slowed ? o.overshoot_pct : 0;
      o.usd_high = o.usd.value_or(0);
      o.usd_low = o.slowed ? o.usd_high : 0;
    }
  }

  std::optional<double> guard_at;
  // Guard events count when they match provider and window and fall inside the window; a missing
  // ts reads as -1 and never matches. The earliest one is kept.
  for (const auto& e : guard_events) {
    if (json::get(e, "provider") != o.provider || json::get(e, "win") != o.win) continue;
    const double ts = json::number(json::get(e, "ts")).value_or(-1);
    if (ts < reset - length || ts > reset) continue;
    o.guarded = true;
    if (!guard_at || ts < *guard_at) guard_at = ts;
  }
  // A stop is judged only for capped or guarded windows.
  if (o.capped || o.guarded)
    o.stop = stop_of(cx, o.provider, o.win, reset, readings, guard_at, o.guarded);
  return o;
}

Json scenario_json(const ScenarioValue& v) {
  return Json{{"pts", v.pts}, {"usd", opt(v.usd)}, {"credits", opt(v.credits)}};
}

// Per scenario, the week-combined points, money and credits of stops.
Json scenario_totals(const std::vector<const WindowOutcome*>& stops) {
  Json by = Json::object();
  for (size_t i = 0; i < SCENARIOS.size(); ++i) {
    std::vector<Amount> pts, usd, credits;
    for (const auto* o : stops) {
      // compute passes only stops with a pace, and stop_of always sets scenarios once it sets a
      // pace, so the dereference holds.
      const auto& v = (*o->stop->scenarios)[i];
      pts.push_back({o->win, o->resets_at, v.pts});
      usd.push_back({o->win, o->resets_at, v.usd.value_or(0)});
      credits.push_back({o->win, o->resets_at, v.credits.value_or(0)});
    }
    by[SCENARIOS[i].key] =
        Json{{"pts", dedup(pts)}, {"usd", dedup(usd)}, {"credits", dedup(credits)}};
  }
  return by;
}

// Claude extra usage spent since `start`, in major units; absent with fewer
// than two readings.
std::optional<double> extra_spent(store::Store& st, double start, double now, double divisor) {
  const auto r = store::claude_extra_used_readings(st, start, now);
  if (r.size() < 2) return std::nullopt;
  double rises = 0;
  // Only rises are summed, so drops in the counter add nothing. Example: readings 100, 300, 50,
  // 150 with a divisor of 100 give (200 + 100) / 100 = 3.
  for (size_t i = 1; i < r.size(); ++i) rises += std::max(0.0, r[i].second - r[i - 1].second);
  return rises / divisor;
}

// A missing or non-numeric field reads as 0.
double num(const Json& v, const char* key) { return json::number(json::get(v, key)).value_or(0); }
// Rounded to the nearest whole number.
long long count(const Json& v, const char* key) { return std::llround(num(v, key)); }

// Joins the scenario labels as "a / b / c" in SCENARIOS order.
std::string labels() {
  std::string out;
  for (const auto& s : SCENARIOS) out += (out.empty() ? "" : " / ") + std::string(s.label);
  return out;
}

}  // namespace

double credit_usd() {
  // QUELM_CODEX_CREDIT_USD overrides the dollars per credit; when it is unset or all whitespace
  // the default is used.
  const char* raw = std::getenv("QUELM_CODEX_CREDIT_USD");
  if (!raw) return DEFAULT_CREDIT_USD;
  std::string text(raw);
  const auto b = text.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return DEFAULT_CREDIT_USD;
  // Trims surrounding whitespace, so " 0.04 " reads as 0.04.
  text = text.substr(b, text.find_last_not_of(" \t\n\r\f\v") - b + 1);
  // Decimal numbers only: strtod would also read hexadecimal.
  if (text.find_first_of("xX") != std::string::npos) return DEFAULT_CREDIT_USD;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // "inf" and "nan" read as numbers but price nothing.
  if (end != text.c_str() + text.size() || !(v > 0) || !std::isfinite(v)) return DEFAULT_CREDIT_USD;
  return v;
}

Json Stop::to_json() const {
  Json sc = Json::object();
  // Without scenarios the object stays empty, not null.
  if (scenarios)
    for (size_t i = 0; i < SCENARIOS.size(); ++i)
      sc[SCENARIOS[i].key] = scenario_json((*scenarios)[i]);
  return Json{{"hit_at", hit_at},
              {"stop_at", stop_at},
              {"stopped_at_pct", stopped_at_pct},
              {"guarded", guarded},
              {"gap_h", gap_h},
              {"continued_h", continued_h},
              {"billable", opt(billable)},
              {"resumed", resumed},
              {"rate_pct_h", opt(rate_pct_h)},
              {"scenarios", sc},
              {"credits_past_limit", opt(credits_past_limit)}};
}

Json WindowOutcome::to_json() const {
  return Json{{"provider", provider},
              {"win", win},
              {"resets_at", resets_at},
              {"peak", peak},
              {"outcome", outcome},
              {"slowed", slowed},
              {"capped", capped},
              {"guarded", guarded},
              {"warned_at", opt(warned_at)},
              {"used_at_warn", opt(used_at_warn)},
              {"projected", opt(projected)},
              {"overshoot_pct", overshoot_pct},
              {"usd", opt(usd)},
              {"stop", stop ? stop->to_json() : Json(nullptr)},
              {"pts_low", pts_low},
              {"pts_high", pts_high},
              {"usd_low", usd_low},
              {"usd_high", usd_high}};
}

std::vector<WindowOutcome> window_outcomes(store::Store& st, double start, double now) {
  // Only resets at least RESET_TOL before now are taken, so every window scored has ended.
  auto rows = store::forecast_log_resets_between(st, start, now - RESET_TOL);
  if (rows.empty()) return {};
  Context cx{st, now, cached_kappa(st, now).kappa, std::nullopt};
  const Json guard_events = store::guard_events(st, start - WEEK_S, {"block", "stop"});
  // The pooled Codex rate is fetched only when a Codex row needs it.
  if (std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.provider == "codex"; }))
    cx.pooled = codex_credit_rate(st, now).first;

  // Sorting by provider, window, reset and time makes the rows of one window adjacent, so one pass
  // can cluster them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.provider, a.win, a.resets_at, a.ts) <
           std::tie(b.provider, b.win, b.resets_at, b.ts);
  });
  std::vector<std::vector<store::LoggedForecast>> clusters;
  for (auto& r : rows) {
    if (!clusters.empty()) {
      const auto& head = clusters.back().front();
      // Rows join a cluster by comparison with its first row, so resets that drift further than
      // RESET_TOL from it start a new cluster.
      if (head.provider == r.provider && head.win == r.win &&
          std::fabs(r.resets_at - head.resets_at) <= RESET_TOL) {
        clusters.back().push_back(std::move(r));
        continue;
      }
    }
    clusters.push_back({std::move(r)});
  }
  std::vector<WindowOutcome> out;
  for (auto& c : clusters)
    if (auto o = judge(cx, std::move(c), guard_events)) out.push_back(std::move(*o));
  return out;
}

// Combines amounts per week: a weekly ("7d") amount and the amounts of shorter windows inside that
// week overlap, so each week counts the larger of the two. Example: a week of 10 with two inner
// 5-hour windows of 4 and 8 counts max(10, 12) = 12; a short window in no listed week adds its
// amount as is.
double dedup(const std::vector<Amount>& items) {
  struct Week {
    double reset, own, joined = 0;
  };
  std::vector<Week> weeks;
  for (const auto& it : items)
    if (it.win == "7d") weeks.push_back({it.resets_at, it.amount});
  double loose = 0;
  for (const auto& it : items) {
    if (it.win == "7d" || it.amount == 0) continue;
    auto w = std::find_if(weeks.begin(), weeks.end(), [&](const Week& wk) {
      // A week spans from one WEEK_S before its reset to the reset, widened by RESET_TOL at both
      // ends; a short window inside two weeks joins the first one listed.
      return wk.reset - WEEK_S - RESET_TOL <= it.resets_at && it.resets_at <= wk.reset + RESET_TOL;
    });
    if (w == weeks.end())
      loose += it.amount;
    else
      w->joined += it.amount;
  }
  double total = loose;
  for (const auto& w : weeks) total += std::max(w.own, w.joined);
  return total;
}

Json compute(store::Store& st, double days, double now) {
  const double start = now - days * 86400;
  const auto outcomes = window_outcomes(st, start, now);
  const auto money = store::claude_money(st);

  std::vector<Amount> claude_high, claude_low, codex_high, codex_low;
  int claude_saves = 0, codex_saves = 0, saved = 0, slowed = 0, hit = 0, capped = 0, guarded = 0,
      refused = 0;
  std::vector<const WindowOutcome*> claude_stops, codex_stops;
  for (const auto& o : outcomes) {
    if (o.outcome == "saved") {
      ++saved;
      if (o.slowed) ++slowed;
      // Claude saves are tallied in dollars, Codex saves in quota points.
      if (o.provider == "claude") {
        ++claude_saves;
        claude_high.push_back({o.win, o.resets_at, o.usd_high});
        claude_low.push_back({o.win, o.resets_at, o.usd_low});
      } else if (o.provider == "codex") {
        ++codex_saves;
        codex_high.push_back({o.win, o.resets_at, o.pts_high});
        codex_low.push_back({o.win, o.resets_at, o.pts_low});
      }
    }
    if (o.outcome == "hit") ++hit;
    if (o.capped) ++capped;
    if (o.guarded) ++guarded;
    if (!o.stop) continue;
    // Refused means a stop with time left before the reset but no credits to bill.
    if (o.stop->billable == false && o.stop->gap_h > 0) ++refused;
    // Only stops with a measured pace have scenario amounts to total.
    if (!o.stop->rate_pct_h) continue;
    if (o.provider == "claude") claude_stops.push_back(&o);
    if (o.provider == "codex") codex_stops.push_back(&o);
  }

  Json extra_enabled = nullptr;
  if (auto e = st.latest_credit("claude", "extra_enabled")) {
    auto b = st.latest_credit("claude", "extra_blocked");
    // Stays null when extra_enabled was never read.
    extra_enabled = e->second == 1.0 && !(b && b->second == 1.0);
  }
  std::optional<double> pooled;
  int episodes = 0;
  // Read again here so that the episode count goes into the result with the rate.
  if (!codex_stops.empty()) std::tie(pooled, episodes) = codex_credit_rate(st, now);

  Json items = Json::array();
  std::vector<const WindowOutcome*> notable;
  for (const auto& o : outcomes)
    if (o.outcome != "quiet" || o.capped || o.guarded) notable.push_back(&o);
  std::stable_sort(notable.begin(), notable.end(),
                   [](const auto* a, const auto* b) { return a->resets_at > b->resets_at; });
  for (size_t i = 0; i < notable.size() && i < MAX_ITEMS; ++i)
    items.push_back(notable[i]->to_json());

  Json scenario_keys = Json::array();
  for (const auto& s : SCENARIOS) scenario_keys.push_back(s.key);
  Json out = Json::object();
  out["days"] = days;
  out["currency"] = money.currency;
  out["extra_enabled"] = extra_enabled;
  out["calibrated"] = cached_kappa(st, now).calibrated();
  out["history_since"] = opt(store::forecast_log_first_ts(st));
  out["windows_scored"] = static_cast<int>(outcomes.size());
  out["saved"] = saved;
  out["slowed"] = slowed;
  out["hit"] = hit;
  out["capped"] = capped;
  out["guarded"] = guarded;
  out["claude"] = Json{
      {"usd_high", dedup(claude_high)}, {"usd_low", dedup(claude_low)}, {"windows", claude_saves}};
  out["codex"] = Json{{"points_high", dedup(codex_high)},
                      {"points_low", dedup(codex_low)},
                      {"windows", codex_saves}};
  out["stops"] =
      Json{{"scenarios", scenario_keys},
           {"windows", static_cast<int>(claude_stops.size() + codex_stops.size())},
           {"refused", refused},
           {"claude", Json{{"windows", static_cast<int>(claude_stops.size())},
                           {"by", scenario_totals(claude_stops)}}},
           {"codex", Json{{"windows", static_cast<int>(codex_stops.size())},
                          {"by", scenario_totals(codex_stops)},
                          {"credits_per_mtok", pooled ? Json(*pooled * 1e6) : Json(nullptr)},
                          {"episodes", episodes},
                          {"usd_per_credit", credit_usd()}}}};
  out["extra_spent"] = opt(extra_spent(st, start, now, money.divisor()));
  out["items"] = items;
  return out;
}

std::vector<std::string> stop_lines(const Json& r) {
  std::vector<std::string> out;
  const long long capped = count(r, "capped"), guarded = count(r, "guarded");
  // Without capped or guarded windows there are no stop lines at all.
  if (capped == 0 && guarded == 0) return out;
  const Json& stops = json::get(r, "stops");
  std::string head = "stops: " + std::to_string(capped) + " window(s) reached the limit";
  if (guarded) head += ", " + std::to_string(guarded) + " stopped by the guard";
  head +=
      "; " + std::to_string(count(stops, "windows")) + " with an estimated saving from stopping";
  if (const long long refused = count(stops, "refused"))
    head += ", " + std::to_string(refused) +
            " where credits were not available (work would have been refused, not billed)";
  out.push_back(head);

  // Falls back to USD when the result has no currency string.
  const std::string c = json::get(r, "currency").is_string()
                            ? json::get(r, "currency").get<std::string>()
                            : std::string("USD");
  auto per_scenario = [](const Json& by, const std::function<std::string(const Json&)>& f) {
    std::string s;
    for (const auto& sc : SCENARIOS) s += (s.empty() ? "" : " / ") + f(json::get(by, sc.key));
    return s;
  };
  const Json& cl = json::get(stops, "claude");
  if (count(cl, "windows") > 0)
    out.push_back("  claude spend avoided if you had kept working " + labels() + ": " +
                  per_scenario(json::get(cl, "by"), [&](const Json& v) {
                    return c + " " + fixed(num(v, "usd"), 0, true);
                  }));
  const Json& cx = json::get(stops, "codex");
  if (count(cx, "windows") > 0) {
    out.push_back(
        "  codex quota points avoided if you had kept working " + labels() + ": " +
        per_scenario(json::get(cx, "by"), [](const Json& v) { return fixed(num(v, "pts"), 0); }));
    // The credits line is printed only when a pooled rate was known.
    if (auto cpm = json::number(json::get(cx, "credits_per_mtok")))
      out.push_back("  = codex credits / dollars: " +
                    per_scenario(json::get(cx, "by"),
                                 [](const Json& v) {
                                   return fixed(num(v, "credits"), 0, true) + " cr = $" +
                                          fixed(num(v, "usd"), 0, true);
                                 }) +
                    " (about " + fixed(*cpm, 0) + " credits per M weighted tokens over " +
                    std::to_string(count(cx, "episodes")) + " spending episodes, $" +
                    pyfmt::g(num(cx, "usd_per_credit")) + " per credit)");
  }
  return out;
}

std::vector<std::string> lines(const Json& r) {
  std::vector<std::string> out;
  const std::string c = json::get(r, "currency").is_string()
                            ? json::get(r, "currency").get<std::string>()
                            : std::string("USD");
  out.push_back("last " + pyfmt::g(num(r, "days")) + " days: " +
                std::to_string(count(r, "windows_scored")) + " finished windows scored, " +
                std::to_string(count(r, "saved")) + " warned and stayed under the limit (" +
                std::to_string(count(r, "slowed")) + " with clear evidence you slowed down), " +
                std::to_string(count(r, "hit")) + " warned but hit the limit anyway");
  const Json& cl = json::get(r, "claude");
  if (count(cl, "windows") > 0) {
    std::string l =
        "claude: potential saving " + c + " " + fixed(num(cl, "usd_low"), 0, true) + " – " +
        fixed(num(cl, "usd_high"), 0, true) + " (" + std::to_string(count(cl, "windows")) +
        " window(s); API-equivalent price, " +
        (json::truthy(json::get(r, "calibrated")) ? "calibrated" : "list-price assumption");
    // Only an explicit false marks the saving as refused work; null, meaning unknown, prints the
    // plain ending.
    l += json::get(r, "extra_enabled") == Json(false)
             ? "); extra usage is OFF, so this is work that would have been refused, not billed"
             : ")";
    out.push_back(l);
  } else {
    out.push_back("claude: no avoided overage in this period");
  }
  const Json& cx = json::get(r, "codex");
  if (count(cx, "windows") > 0)
    out.push_back("codex: avoided " + fixed(num(cx, "points_low"), 0) + " – " +
                  fixed(num(cx, "points_high"), 0) + " quota points over " +
                  std::to_string(count(cx, "windows")) +
                  " window(s) (not converted to credits: that conversion is too noisy)");
  for (auto& l : stop_lines(r)) out.push_back(std::move(l));
  if (auto spent = json::number(json::get(r, "extra_spent")))
    out.push_back("claude extra usage actually spent in the period: " + c + " " +
                  fixed(*spent, 2, true));
  return out;
}

std::vector<std::string> detail_lines(const Json& r) {
  std::vector<std::string> out;
  const std::string c = json::get(r, "currency").is_string()
                            ? json::get(r, "currency").get<std::string>()
                            : std::string("USD");
  const Json& items = json::get(r, "items");
  if (!items.is_array()) return out;
  for (const Json& it : items) {
    // Expects the string outcome that compute writes for each item.
    const std::string outcome = json::get(it, "outcome").get<std::string>();
    const bool capped = json::truthy(json::get(it, "capped"));
    const bool guarded = json::truthy(json::get(it, "guarded"));
    std::string label = outcome;
    // Quiet windows are labelled hit when capped, else stop when guarded.
    if (outcome == "quiet" && capped)
      label = "hit";
    else if (outcome == "quiet" && guarded)
      label = "stop";
    std::string l = "  " + json::get(it, "provider").get<std::string>() + "/" +
                    pyfmt::ljust(json::get(it, "win").get<std::string>(), 3) + " ended " +
                    util::fmt_clock(num(it, "resets_at")) + ": " + pyfmt::ljust(label, 5) +
                    " peak " + fixed(num(it, "peak"), 0) + "%";
    if (!json::get(it, "warned_at").is_null())
      l += ", warned at " + fixed(num(it, "used_at_warn"), 0) + "% projecting " +
           fixed(num(it, "projected"), 0) + "%";
    if (outcome == "saved") {
      l += ", avoided " + fixed(num(it, "overshoot_pct"), 0) + " pts";
      if (auto usd = json::number(json::get(it, "usd")))
        l += " ≈ " + c + " " + fixed(*usd, 0, true);
      if (json::truthy(json::get(it, "slowed"))) l += ", slowed down";
    }
    const Json& s = json::get(it, "stop");
    if (s.is_object()) {
      const double credits = num(s, "credits_past_limit");
      // Checked in order: not billable, then credits spent past the limit, then no time left, and
      // otherwise a real stop.
      if (json::get(s, "billable") == Json(false)) {
        l += ", no credits (would have been refused)";
      } else if (credits != 0) {
        l += ", reached 100% at " + util::fmt_clock(num(s, "hit_at")) + ", " + fixed(credits, 1) +
             " credits spent past it";
      } else if (num(s, "gap_h") == 0) {
        l += ", kept working";
      } else {
        l += guarded && !capped
                 ? ", stopped by the guard at " + fixed(num(s, "stopped_at_pct"), 0) + "%"
                 : std::string(", stopped at the limit");
        l += " (" + fixed(num(s, "gap_h"), 1) + " h before reset";
        if (json::truthy(json::get(s, "resumed"))) l += ", restarted at reset";
        if (auto pace = json::number(json::get(s, "rate_pct_h"))) {
          const Json& sc = json::get(s, "scenarios");
          l += "; " + fixed(*pace, 0) + " pts/h; if you had kept working " + labels() + ": ";
          std::string pts, usd;
          for (const auto& k : SCENARIOS) {
            pts += (pts.empty() ? "" : " / ") + fixed(num(json::get(sc, k.key), "pts"), 0);
            usd += (usd.empty() ? "" : " / ") + fixed(num(json::get(sc, k.key), "usd"), 0, true);
          }
          l += pts + " pts";
          // Money is shown only when the "30m" scenario has a price; every scenario of a stop is
          // priced with the same rate, so one key decides for all.
          if (!json::get(json::get(sc, "30m"), "usd").is_null()) l += " ≈ " + c + " " + usd;
        }
        l += ")";
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace quelm::money::savings
