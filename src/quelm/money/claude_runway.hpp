// The Claude money runway: what running past a quota limit would cost, and
// whether the extra-usage budget covers it. A percent of a window is worth
// what the window's tokens would cost at list prices (scaled by kappa),
// divided by the percent used. Per window (`claude_runway`) the projection
// past 100 % is priced; over the rest of the week (`claude_horizon`) the
// user's usual hour-of-week demand is simulated hour by hour in three
// scenarios.
//
// Every function is a read of the store as of `now`, and `now` is always
// passed in; the only thing written is the runway cache file when asked for.
// Estimates that lack their inputs are absent, never an error.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/money/pricing.hpp"
#include "quelm/money/simulation.hpp"
#include "quelm/store/db.hpp"

namespace quelm::money {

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

// One scenario of the weekly horizon: the simulated rest of the week, and the
// extra usage billed because the current 5-hour window runs out.
struct ScenarioOutcome {
  WeekResult week;
  double now_window_credit = 0;
  // WeekResult::to_json's members, then "now_window_credit".
  Json to_json() const;
};

// The Claude weekly horizon. Amounts are in the account's currency.
struct Horizon {
  std::string currency;
  double per7 = 0;              // money per 1 % of the weekly quota
  std::optional<double> per5;   // money per 1 % of the 5-hour quota
  double adapt_raw = 1.0;       // this week's demand against the usual, clamped to 0.5..2
  double adapt = 1.0;           // the part of adapt_raw assumed to persist
  double weeks_of_history = 0;  // weeks the demand profile rests on
  double reset = 0;             // the weekly reset
  bool enabled = false;         // extra usage bills past the limits
  std::optional<double> cap_left;
  std::optional<double> cap_full;
  bool month_rolls = false;    // the monthly cap starts over before the reset
  double quota7_left_usd = 0;  // money value of the weekly quota left
  std::array<ScenarioOutcome, SCENARIOS.size()> scenarios{};  // in SCENARIOS order
  bool calibrated = false;                                    // kappa rests on reported costs

  const ScenarioOutcome& lighter() const { return scenarios[0]; }
  const ScenarioOutcome& typical() const { return scenarios[1]; }
  const ScenarioOutcome& heavier() const { return scenarios[2]; }

  // {"currency", "per7", "per5", "adapt_raw", "adapt", "weeks_of_history",
  //  "reset", "enabled", "cap_left", "cap_full", "month_rolls",
  //  "quota7_left_usd", "scenarios": {name: ScenarioOutcome}, "calibrated"},
  // absent values as null.
  Json to_json() const;
};

// The Claude weekly horizon: money per percent, this week's demand against
// the usual, the extra-usage state, and the simulation of the rest of the
// week in the three scenarios. Absent without a live Claude weekly window at
// 5 % or more, without tokens in the week, or without a demand history.
//
// With `reuse_past`, kappa and the demand profile come from the file
// runway_cache.json beside the database when it was written less than half
// an hour ago for the same week, time zone and history, and the file is
// rewritten otherwise: refreshes then read only the current week's events.
std::optional<Horizon> claude_horizon(store::Store& st,
                                      const std::vector<forecast::WindowForecast>& forecasts,
                                      double now, const Kappa* k = nullptr,
                                      bool reuse_past = false);

}  // namespace quelm::money
