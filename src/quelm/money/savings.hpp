// Potential savings: what the warnings and the stops were worth, as an
// estimate with its assumptions stated. Only windows that ended and appear in
// the forecast log are judged. Two kinds of benefit are counted and never
// merged:
//
// - saves: a window warned with a calibrated projection of 100 % or more
//   that never reached the limit; worth the projected excess over 100 points
//   (capped), as a band whose low end keeps only windows where the user
//   visibly slowed down;
// - stops: a window that reached the limit or that the guard stopped; what
//   5 minutes, 30 minutes or 1 hour of further work at the pace before the
//   stop would have cost in credits, after the quota still free at the stop.
//
// Claude amounts are API-equivalent dollars (the money runway's price per
// percent); Codex saves stay in quota points, Codex stops are priced through
// the pooled credit rate of the credit ledger. Amounts of windows inside one
// week are combined per week, since a 5-hour window lies inside a weekly one.
//
// Everything is a read of the store as of `now`; missing inputs give zeros
// and absent values, never errors.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::money::savings {

inline constexpr double MAX_OVERSHOOT = 100.0;  // cap on avoided points per window
inline constexpr double SLOWED_RATIO = 0.6;     // rise after the warning, share of the warned rise
inline constexpr double MIN_PCT_FOR_PRICE = 5.0;  // least peak before a Claude window is priced
inline constexpr double RESUME_WITHIN = 1200;     // activity this soon after the reset: restarted
inline constexpr double STOP_GRACE = 180.0;       // activity later than this after the hit: went on
inline constexpr double WEEK_S = 604800;

// The stop scenarios: key, seconds of further work, label in the report.
struct Scenario {
  const char* key;
  double seconds;
  const char* label;
};
inline constexpr std::array<Scenario, 3> SCENARIOS = {{
    {"5m", 300, "5 min"},
    {"30m", 1800, "30 min"},
    {"1h", 3600, "1 h"},
}};

// Dollars per Codex credit: QUELM_CODEX_CREDIT_USD when it holds a positive
// number, else 0.04 (also when it is empty or not a number).
inline constexpr double DEFAULT_CREDIT_USD = 0.04;
double credit_usd();

// Points, money and credits of one stop scenario; the last two absent
// without a price.
struct ScenarioValue {
  double pts = 0;
  std::optional<double> usd;
  std::optional<double> credits;
};

// A window that reached the limit or was stopped by the guard.
struct Stop {
  double hit_at = 0;          // the hit, or the reading at the guard's stop
  double stop_at = 0;         // last activity when work went on past the grace, else the hit
  double stopped_at_pct = 0;  // used percent at the hit
  bool guarded = false;
  double gap_h = 0;                  // hours from stop_at to the reset, at least 0
  double continued_h = 0;            // hours from the hit to stop_at
  std::optional<bool> billable;      // further work would have been billed; absent: unknown
  bool resumed = false;              // activity again soon after the reset
  std::optional<double> rate_pct_h;  // pace before the hit
  std::optional<std::array<ScenarioValue, 3>> scenarios;  // in SCENARIOS order
  std::optional<double> credits_past_limit;               // Codex credits after the hit
  // {"hit_at", "stop_at", "stopped_at_pct", "guarded", "gap_h", "continued_h",
  //  "billable", "resumed", "rate_pct_h", "scenarios": {key: {"pts", "usd",
  //  "credits"}} (empty without a pace), "credits_past_limit"}
  Json to_json() const;
};

// One ended window as judged from the forecast log and its readings.
struct WindowOutcome {
  std::string provider;
  std::string win;
  double resets_at = 0;
  double peak = 0;
  std::string outcome = "quiet";  // "quiet", "saved" or "hit"
  bool slowed = false;
  bool capped = false;   // peak reached the limit threshold
  bool guarded = false;  // the guard blocked or stopped inside the window
  std::optional<double> warned_at, used_at_warn, projected;  // the first qualifying warning
  double overshoot_pct = 0;
  std::optional<double> usd;  // money value of a Claude save
  std::optional<Stop> stop;
  double pts_low = 0, pts_high = 0, usd_low = 0, usd_high = 0;
  // The fields in this order, absent values as null.
  Json to_json() const;
};

// The ended windows whose reset lies in [start, now - RESET_TOL), one per
// cluster of logged projections, ordered by provider, window and reset.
std::vector<WindowOutcome> window_outcomes(store::Store& st, double start, double now);

// Combines one amount of a provider's windows per week: each "7d" window
// holds its week (ending at its reset); every other non-zero amount joins the
// first week that reaches it, else a loose total. The result is the loose
// total plus, per week, the larger of its own amount and what joined it.
struct Amount {
  std::string win;
  double resets_at = 0;
  double amount = 0;
};
double dedup(const std::vector<Amount>& items);

// The savings estimate of the last `days` days:
// {"days", "currency", "extra_enabled", "calibrated", "history_since",
//  "windows_scored", "saved", "slowed", "hit", "capped", "guarded",
//  "claude": {"usd_high", "usd_low", "windows"},
//  "codex": {"points_high", "points_low", "windows"},
//  "stops": {"scenarios", "windows", "refused", "claude": {"windows", "by"},
//            "codex": {"windows", "by", "credits_per_mtok", "episodes",
//                      "usd_per_credit"}},
//  "extra_spent", "items": up to 40 notable windows, newest reset first}.
Json compute(store::Store& st, double days, double now);

// The report lines of a result (the stop lines among them).
std::vector<std::string> lines(const Json& result);
// The lines about stops; none when no window reached the limit or was stopped.
std::vector<std::string> stop_lines(const Json& result);
// One line per item of the result, for the report's details.
std::vector<std::string> detail_lines(const Json& result);

// The closing note of the report.
inline constexpr const char* ESTIMATE_NOTE =
    "estimate: assumes you would have kept the warned pace; the low figure counts only windows "
    "where you visibly slowed down. Stops are a separate estimate: your pace before the stop "
    "times 5 min / 30 min / 1 h of further work";

}  // namespace quelm::money::savings
