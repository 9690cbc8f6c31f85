// Money past the quota limits.
//
// The Claude money runway prices the work that would run past a limit and
// checks it against the extra-usage budget: a percent of a window is worth
// what the window's tokens would cost at list prices (scaled by kappa, the
// ratio of the costs Claude Code reports to the same sessions at list
// prices), divided by the percent used. The weekly horizon simulates the rest
// of the week hour by hour from the user's own hour-of-week demand.
//
// The Codex credit ledger turns the noisy series of credit balances that
// Codex logs (several sessions side by side, each repeating the balance as of
// its own last turn) into the few facts the rest of the program needs: the
// current balance, the spending rate of the last hour, the recent spending
// episodes and inferred top-ups, and the credit cost of Codex tokens.
//
// Every function is a read of the store as of `now`, and `now` is always
// passed in; the only thing written is the horizon's cache file when asked
// for. Estimates that lack their inputs are absent, never an error.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"

namespace quelm::runway {

// ---------------------------------------------------------------- Claude ---

// List prices in dollars per million tokens.
struct Prices {
  double input, output, cache_read, cache_write;
};
struct FamilyPrices {
  const char* family;
  Prices prices;
};
inline constexpr std::array<FamilyPrices, 3> PRICES = {{
    {"haiku", {1.0, 5.0, 0.1, 1.25}},
    {"sonnet", {3.0, 15.0, 0.3, 3.75}},
    {"opus", {5.0, 25.0, 0.5, 6.25}},
}};

// Least total reported session cost (dollars), and least sessions, before
// kappa is used instead of 1.
inline constexpr double MIN_KAPPA_USD = 1.0;
inline constexpr int MIN_KAPPA_SESSIONS = 2;
// Kappa is learned from the sessions that began reporting costs within this
// reach: pricing every session ever recorded would read the whole token
// history on every status refresh, and older sessions were billed under
// older prices anyway.
inline constexpr double KAPPA_REACH_S = 30 * 86400.0;

struct Scenario {
  const char* name;
  double scale;
};
// Demand scales of the weekly simulation, in this order.
inline constexpr std::array<Scenario, 3> SCENARIOS = {{
    {"lighter", 0.7},
    {"typical", 1.0},
    {"heavier", 1.3},
}};

// "haiku" when the lower-cased name contains haiku, else "opus" when it
// contains opus, else "sonnet" (also for an absent or empty name).
std::string family(std::optional<std::string_view> model);
const Prices& prices(std::string_view family);

// API-equivalent dollars of the Claude token events with start <= ts <= end
// (no end: up to the newest), of one session only when given.
double api_cost(store::Store& st, double start, std::optional<double> end = std::nullopt,
                const std::optional<std::string>& session = std::nullopt);

struct Kappa {
  double kappa = 1.0;   // the factor used
  int sessions = 0;     // sessions it rests on
  double reported = 0;  // dollars Claude Code reported for them
  // Rests on enough sessions and differs from list prices.
  bool calibrated() const { return sessions >= MIN_KAPPA_SESSIONS && kappa != 1.0; }
};
// Ratio of the costs Claude Code reported (status-line hook) to the same
// sessions at list prices. 1.0 until the sessions counted report at least
// MIN_KAPPA_USD together and number at least MIN_KAPPA_SESSIONS. Sessions
// reporting under $0.05 or whose tokens price to 0 are not counted.
Kappa kappa(store::Store& st, double now);

// kappa as the money lines last computed it (kept in runway_cache.json for
// half an hour, see claude_horizon), or computed afresh when nothing fresh
// is kept. Views refreshed every few seconds use it instead of pricing a
// month of sessions on every refresh.
Kappa kept_kappa(store::Store& st, double now);

// Runway of one Claude window: what a percent of it is worth, what the
// projection past 100 % would bill, and when the extra-usage cap would run
// out. Absent for other providers, rolled-over windows, windows under 5 %
// used, without a reset, nominal length or projection, or when the window's
// tokens price to 0. `k` spares recomputing kappa for several windows.
std::optional<Json> claude_runway(store::Store& st, const forecast::WindowForecast& f, double now,
                                  const Kappa* k = nullptr);

using Profile = std::array<double, 168>;

// Hour-of-week slot of a moment in local time: weekday (Monday 0) * 24 + hour.
int _slot(double ts);

// The usual money spent per hour of the week (list prices * kappa), from the
// Claude token events of the `weeks` weeks before `end`, divided by the weeks
// observed (at least 1, at most `weeks`). Absent (with 0 weeks) without events.
std::pair<std::optional<Profile>, double> demand_profile(store::Store& st, double now, double end,
                                                         double weeks = 4,
                                                         const Kappa* k = nullptr);

// Inputs of one simulated week; all amounts in money.
struct WeekInput {
  Profile profile{};           // money per hour of each hour-of-week slot
  double t0 = 0;               // start of the simulation
  double reset7 = 0;           // weekly reset: end of the simulation
  double quota7 = 0;           // money left in the weekly quota
  std::optional<double> per5;  // money per 1 % of the 5-hour quota; absent: no 5-hour limit
  double quota5 = 0;           // money left in the current 5-hour window
  double window5_end = 0;      // end of the current 5-hour window
  double scale = 1.0;          // demand scale
  bool enabled = false;        // extra usage bills past the limits; off: demand is refused
  std::optional<double> cap_left;
  double initial_credit = 0;
  std::optional<double> first_credit;
  std::optional<double> month_boundary;  // where the monthly cap starts over, if inside
  std::optional<double> cap_full;
};

struct WeekResult {
  double credit = 0;                   // extra usage billed
  double blocked = 0;                  // demand refused because extra usage is off
  double quota = 0;                    // demand served from quota
  std::optional<double> first_credit;  // first moment demand spills past the quotas
  std::optional<double> cap_hit;       // end of the step in which the cap ran out
  std::optional<double> weekly_out;    // end of the step in which the weekly quota ran out
  int windows_5h_capped = 0;           // future 5-hour windows that hit their cap
  // {"credit", "blocked", "quota", "first_credit", "cap_hit", "weekly_out",
  //  "windows_5h_capped"}, absent moments as null.
  Json to_json() const;
};

// Hour by hour from t0 to the weekly reset: each hour's demand is served from
// the 5-hour and the weekly quota while both last, and the rest is billed as
// extra usage (or refused when it is off). The monthly cap starts over at the
// month boundary; credit keeps growing past the cap, cap_hit only marks when
// it ran out.
WeekResult simulate_week(const WeekInput& in);

// The Claude weekly horizon: money per percent, this week's demand against
// the usual, the extra-usage state, and the simulation of the rest of the
// week in the three scenarios (each with "now_window_credit", the extra usage
// from the current 5-hour window running out). Absent without a live Claude
// weekly window at 5 % or more, without tokens in the week, or without a
// demand history.
//
// With `reuse_past`, kappa and the demand profile come from the file
// runway_cache.json beside the database when it was written less than half
// an hour ago for the same week, time zone and history, and the file is
// rewritten otherwise: refreshes then read only the current week's events.
std::optional<Json> claude_horizon(store::Store& st,
                                   const std::vector<forecast::WindowForecast>& forecasts,
                                   double now, const Kappa* k = nullptr, bool reuse_past = false);

// The horizon's money line (none without a horizon).
std::vector<std::string> horizon_lines(const std::optional<Json>& horizon);
// The Codex credits line (none without a balance reading).
std::vector<std::string> codex_lines(store::Store& st, double now);
// The money lines under the status table: horizon (reusing the kept kappa and
// demand profile), Claude spend right now, Codex credits. Each starts with
// two blanks.
std::vector<std::string> all_lines(store::Store& st,
                                   const std::vector<forecast::WindowForecast>& forecasts,
                                   double now);
// The same lines from a horizon already computed with the kept values
// (claude_horizon with `reuse_past`).
std::vector<std::string> all_lines_with(store::Store& st, double now,
                                        const std::optional<Json>& horizon);

// The body of the runway report: price calibration, the simulated week and
// its assumptions (or why there is none), the Codex credits.
std::vector<std::string> runway_report(store::Store& st,
                                       const std::vector<forecast::WindowForecast>& forecasts,
                                       double now);

// ----------------------------------------------------------------- Codex ---

// Credit weight of a Codex output token and of a cached input token, relative
// to a fresh input token.
inline constexpr double CODEX_OUT_W = 6.0;
inline constexpr double CODEX_CACHE_W = 0.1;
// Least spending episodes, and least credits in them, for a pooled rate.
inline constexpr int CODEX_RATE_MIN_EPISODES = 10;
inline constexpr double CODEX_RATE_MIN_CREDITS = 100.0;
// A window reading at or above this percent counts as being at the limit.
inline constexpr double HIT = 99.0;

// One entry of the ledger: a spending episode ("use": credits spent from `ts`
// to `end`, `balance` after it) or an inferred top-up ("reload": credits
// added at `ts`, `end` equal to `ts`).
struct CreditUse {
  std::string kind;  // "use" or "reload"
  double ts = 0;
  double end = 0;
  double amount = 0;  // spent (use) or added (reload)
  double balance = 0;
  bool is_use() const { return kind == "use"; }
  // {"kind", "ts", "end", "spent"|"added", "balance"}
  Json to_json() const;
};

struct Burn {
  double per_hour;
  double balance;
};

// Weighted Codex tokens of events with start <= ts <= end:
// input + CODEX_OUT_W * output + CODEX_CACHE_W * cache_read.
double codex_weighted(store::Store& st, double start, double end);

// Credits per weighted token learned from spending episodes that happened
// while a Codex window was at its limit (only then is every token paid with
// credits), and the number of episodes counted. The rate is absent until
// enough episodes and credits have been seen.
std::pair<std::optional<double>, int> codex_credit_rate(store::Store& st, double now,
                                                        double reach = 7776000);

// The lowest balance reading in the last `span` seconds (a balance only falls
// through spending, while idle sessions repeat older, higher values); with
// none there the newest balance; else absent.
std::optional<double> credit_floor(store::Store& st, const std::string& provider, double now,
                                   double span = 300);

// Credits spent per hour over the last `horizon` seconds, and the current
// (envelope) balance; absent with fewer than two readings or under ten
// minutes of them.
std::optional<Burn> credit_burn(store::Store& st, const std::string& provider, double now,
                                double horizon = 3600);

// The last `n` spending episodes (falls of the balance at most `gap` seconds
// apart merged into one) plus a top-up just before the oldest of them, newest
// first. A rise of the balance counts as a top-up only once it has held for
// `confirm` seconds; it is dated at the first reading of the higher balance.
std::vector<CreditUse> credit_uses(store::Store& st, const std::string& provider, double now,
                                   size_t n = 3, double reach = 2592000, double gap = 600,
                                   double confirm = 1800);

// `n` for every episode in reach.
inline constexpr size_t ALL = std::numeric_limits<size_t>::max();

}  // namespace quelm::runway
