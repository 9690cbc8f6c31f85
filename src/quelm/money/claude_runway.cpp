#include "quelm/money/claude_runway.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <tuple>
#include <utility>

#include "quelm/money/kappa_cache.hpp"
#include "quelm/money/runway_cache.hpp"
#include "quelm/store/money_queries.hpp"
#include "quelm/store/settings.hpp"

namespace quelm::money {

namespace {

// Amounts below this are rounding residue of the simulation, not money.
constexpr double EPS = 1e-9;
// A reported weekly window start counts when it agrees with the reset this
// closely.
constexpr double WINDOW_START_TOL = 3600;

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<double> credit_value(store::Store& st, const std::string& key) {
  auto r = st.latest_credit("claude", key);
  if (!r) return std::nullopt;
  return r->second;
}

struct Extra {
  bool enabled = false;
  std::optional<double> cap_left, cap_full;  // major units
};

// Claude's extra-usage state from the newest readings.
Extra extra_state(store::Store& st, const store::ClaudeMoney& m) {
  Extra e;
  e.enabled = credit_value(st, "extra_enabled") == 1.0 && credit_value(st, "extra_blocked") != 1.0;
  auto limit = credit_value(st, "extra_limit");
  auto used = credit_value(st, "extra_used");
  if (limit) e.cap_full = *limit / m.divisor();
  if (limit && used) e.cap_left = (*limit - *used) / m.divisor();
  return e;
}

// Start of the window that resets at `reset`: the reported weekly start when
// it agrees with the reset, else the reset minus the nominal length.
double window_start(store::Store& st, const std::string& win, double reset, double nominal_s) {
  if (win == "7d") {
    if (auto s = json::number(st.kv_get("claude_7d_window_start", Json(nullptr))))
      if (std::fabs(*s + WEEK_S - reset) <= WINDOW_START_TOL) return *s;
  }
  return reset - nominal_s;
}

const forecast::WindowForecast* live_claude(const std::vector<forecast::WindowForecast>& fs,
                                            const std::string& win) {
  for (const auto& f : fs)
    if (f.provider == "claude" && f.win == win && !f.rolled_over) return &f;
  return nullptr;
}

// First day of the calendar month after `now`, 00:00 UTC.
double next_month_utc(double now) {
  time_t t = static_cast<time_t>(std::floor(now));
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::tm next{};
  next.tm_year = tm.tm_year + (tm.tm_mon == 11 ? 1 : 0);
  next.tm_mon = (tm.tm_mon + 1) % 12;
  next.tm_mday = 1;
  return static_cast<double>(timegm(&next));
}

// API-equivalent cost of the current 5-hour window per percent used, × kappa.
std::optional<double> per5_estimate(const PricedEvents& ev,
                                    const std::vector<forecast::WindowForecast>& fs, double now,
                                    double k) {
  const auto* f5 = live_claude(fs, "5h");
  if (!f5 || !f5->used || *f5->used < 5 || !f5->resets_at) return std::nullopt;
  double cost = ev.cost(*f5->resets_at - FIVE_H_S, now) * k;
  if (cost <= 0) return std::nullopt;
  return cost / *f5->used;
}

// The events the horizon prices and what it takes from before the week.
struct WeekData {
  PricedEvents ev;
  Past past;
};

// With `reuse_past` and a fresh runway cache, only the events from
// `week_from` are read; otherwise the history weeks (and, without `k`, the
// kappa reach) are read as well, and the cache is rewritten when reuse was
// asked for.
WeekData week_data(store::Store& st, double week_start, double week_from, double now,
                   const Kappa* k, bool reuse_past) {
  std::optional<Past> past;
  if (reuse_past) past = read_past(st, week_start, now);
  if (past) return {priced_events(st, week_from, now), std::move(*past)};
  // Kappa comes from the kept one, or from the store's sessions (kept for
  // later callers).
  const auto inputs = kappa_inputs(st);
  std::optional<Kappa> kept;
  if (!k && inputs) kept = read_kappa(st, *inputs, now);
  if (kept) k = &*kept;
  const double history = week_start - HISTORY_WEEKS * WEEK_S;
  PricedEvents ev = priced_events(st, std::min(history, week_from), now);
  Past fresh = past_of(st, ev, week_start, now, k, inputs ? &*inputs : nullptr);
  if (reuse_past) write_past(st, fresh);
  return {std::move(ev), std::move(fresh)};
}

// How this week compares with the usual: the cost so far against what the
// profile expects for the same hours (clamped to 0.5..2; 1 when the profile
// expects half a unit or less), and the part of it assumed to persist.
std::pair<double, double> adaptation(const Profile& profile, double cost7, double week_start,
                                     double now) {
  double expected = 0;
  for (double t = week_start; t < now;) {
    const double step = std::min(3600.0, now - t);
    expected += profile[static_cast<size_t>(_slot(t + step / 2))] * step / 3600;
    t += step;
  }
  const double adapt_raw = expected > 0.5 ? std::clamp(cost7 / expected, 0.5, 2.0) : 1.0;
  return {adapt_raw, 1 + forecast::SHRINK * (adapt_raw - 1)};
}

// What every scenario of the week starts from.
struct WeekStart {
  Profile profile{};  // money per hour, kappa applied
  double now = 0;
  double reset = 0;
  double quota7 = 0;
  std::optional<double> per5;
  double adapt = 1.0;
  Extra extra;
  std::optional<double> month_boundary;
  // The live 5-hour window whose rest is served before the simulation, if any.
  const forecast::WindowForecast* live5 = nullptr;
};

// The live 5-hour window serves its calibrated projection until its reset (at
// the scenario's scale): what its quota cannot serve is billed from the start
// with extra usage on, else refused. The simulation then starts at its reset
// with a full 5-hour window. Returns the demand refused.
double serve_live_window(WeekInput& in, const forecast::WindowForecast& f5, double per5, double now,
                         double scale) {
  const double r5 = *f5.resets_at, used5 = f5.used.value_or(0);
  const double q5l = std::max(0.0, 100 - used5) * per5;
  const double d5 = std::max(0.0, *f5.projected_calibrated - used5) * per5 * scale;
  const double qf5 = std::min({d5, q5l, in.quota7});
  double refused = 0;
  in.quota7 -= qf5;
  if (d5 - qf5 > EPS) {
    if (in.enabled)
      in.initial_credit = d5 - qf5;
    else
      refused = d5 - qf5;
    in.first_credit = now + qf5 / d5 * (r5 - now);
  }
  in.t0 = r5;
  in.quota5 = 100 * per5;
  in.window5_end = r5;
  return refused;
}

ScenarioOutcome run_scenario(const WeekStart& w, double scale) {
  WeekInput in;
  in.profile = w.profile;
  in.t0 = w.now;
  in.reset7 = w.reset;
  in.quota7 = w.quota7;
  in.per5 = w.per5;
  in.quota5 = 100 * w.per5.value_or(0);
  in.window5_end = w.now;
  in.scale = scale * w.adapt;
  in.enabled = w.extra.enabled;
  in.cap_left = w.extra.cap_left;
  in.month_boundary = w.month_boundary;
  in.cap_full = w.extra.cap_full;
  const double refused_now = w.live5 ? serve_live_window(in, *w.live5, *w.per5, w.now, scale) : 0;
  ScenarioOutcome out{simulate_week(in), in.initial_credit};
  // Demand the current 5-hour window cannot serve is refused as well as
  // that of the hours simulated after it.
  out.week.blocked += refused_now;
  return out;
}

}  // namespace

Kappa kept_kappa(store::Store& st, double now) {
  // The kept values belong to the week of the current weekly reset, as the
  // money lines computed it; any mismatch simply misses the file.
  const auto reset = store::newest_claude_weekly_reset(st);
  if (reset && *reset > now)
    if (auto past = read_past(st, window_start(st, "7d", *reset, WEEK_S), now)) return past->kappa;
  return cached_kappa(st, now);
}

std::optional<Json> claude_runway(store::Store& st, const forecast::WindowForecast& f, double now,
                                  const Kappa* k) {
  if (f.provider != "claude" || f.rolled_over || !f.resets_at || !f.used || *f.used < 5)
    return std::nullopt;
  const auto nom = forecast::nominal_hours(f.win);
  if (!nom || !f.projected_at_reset) return std::nullopt;
  const double start = window_start(st, f.win, *f.resets_at, *nom * 3600);
  const Kappa kp = k ? *k : cached_kappa(st, now);
  const double cost = api_cost(st, start, now) * kp.kappa;
  if (cost <= 0) return std::nullopt;
  const double used = *f.used;
  const double per_pct = cost / used;
  const double over_raw = std::max(0.0, *f.projected_at_reset - 100);
  const double over_cal =
      std::max(0.0, f.projected_calibrated.value_or(*f.projected_at_reset) - 100);
  const store::ClaudeMoney m = store::claude_money(st);
  const Extra e = extra_state(st, m);
  std::optional<double> cap_exhaust;
  if (e.cap_left && over_raw * per_pct > 0 && f.rate > 0) {
    double t = now + (100 + *e.cap_left / per_pct - used) / f.rate * 3600;
    if (t <= *f.resets_at) cap_exhaust = t;
  }
  Json r = Json::object();
  r["win"] = f.win;
  r["per_pct"] = per_pct;
  r["currency"] = m.currency;
  r["window_cost"] = cost;
  r["kappa_sessions"] = kp.sessions;
  r["calibrated"] = kp.calibrated();
  r["kappa"] = kp.kappa;
  r["extra_raw"] = over_raw * per_pct;
  r["extra_cal"] = over_cal * per_pct;
  r["over_raw_pct"] = over_raw;
  r["over_cal_pct"] = over_cal;
  r["enabled"] = e.enabled;
  r["cap_left"] = opt(e.cap_left);
  r["cap_exhaust"] = opt(cap_exhaust);
  return r;
}

Json ScenarioOutcome::to_json() const {
  Json j = week.to_json();
  j["now_window_credit"] = now_window_credit;
  return j;
}

Json Horizon::to_json() const {
  Json sc = Json::object();
  for (size_t i = 0; i < SCENARIOS.size(); ++i) sc[SCENARIOS[i].name] = scenarios[i].to_json();
  Json h = Json::object();
  h["currency"] = currency;
  h["per7"] = per7;
  h["per5"] = opt(per5);
  h["adapt_raw"] = adapt_raw;
  h["adapt"] = adapt;
  h["weeks_of_history"] = weeks_of_history;
  h["reset"] = reset;
  h["enabled"] = enabled;
  h["cap_left"] = opt(cap_left);
  h["cap_full"] = opt(cap_full);
  h["month_rolls"] = month_rolls;
  h["quota7_left_usd"] = quota7_left_usd;
  h["scenarios"] = std::move(sc);
  h["calibrated"] = calibrated;
  return h;
}

std::optional<Horizon> claude_horizon(store::Store& st,
                                      const std::vector<forecast::WindowForecast>& forecasts,
                                      double now, const Kappa* k, bool reuse_past) {
  const auto* f7 = live_claude(forecasts, "7d");
  if (!f7 || !f7->resets_at || !f7->used || *f7->used < 5) return std::nullopt;
  const double reset = *f7->resets_at, used = *f7->used;
  const double week_start = window_start(st, "7d", reset, WEEK_S);
  const auto* f5 = live_claude(forecasts, "5h");
  // The 5-hour window may have begun before the week.
  const double week_from =
      f5 && f5->resets_at ? std::min(week_start, *f5->resets_at - FIVE_H_S) : week_start;

  const WeekData data = week_data(st, week_start, week_from, now, k, reuse_past);
  const Kappa kp = k ? *k : data.past.kappa;
  const double cost7 = data.ev.cost(week_start, now) * kp.kappa;
  if (cost7 <= 0) return std::nullopt;
  Horizon h;
  h.per7 = cost7 / used;
  h.per5 = per5_estimate(data.ev, forecasts, now, kp.kappa);

  if (!data.past.profile) return std::nullopt;
  WeekStart w;
  w.profile = *data.past.profile;
  for (double& v : w.profile) v *= kp.kappa;
  double total = 0;
  for (double v : w.profile) total += v;
  if (!(total > 0)) return std::nullopt;
  h.weeks_of_history = data.past.weeks;
  std::tie(h.adapt_raw, h.adapt) = adaptation(w.profile, cost7, week_start, now);

  const store::ClaudeMoney m = store::claude_money(st);
  const Extra e = extra_state(st, m);
  const double boundary = next_month_utc(now);
  h.currency = m.currency;
  h.reset = reset;
  h.enabled = e.enabled;
  h.cap_left = e.cap_left;
  h.cap_full = e.cap_full;
  h.month_rolls = now < boundary && boundary < reset;
  h.quota7_left_usd = std::max(0.0, 100 - used) * h.per7;
  h.calibrated = kp.calibrated();

  w.now = now;
  w.reset = reset;
  w.quota7 = h.quota7_left_usd;
  w.per5 = h.per5;
  w.adapt = h.adapt;
  w.extra = e;
  if (h.month_rolls) w.month_boundary = boundary;
  if (f5 && f5->resets_at && *f5->resets_at > now && f5->projected_calibrated && h.per5)
    w.live5 = f5;
  for (size_t i = 0; i < SCENARIOS.size(); ++i)
    h.scenarios[i] = run_scenario(w, SCENARIOS[i].scale);
  return h;
}

}  // namespace quelm::money
