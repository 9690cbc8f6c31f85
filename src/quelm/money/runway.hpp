// The money text: the money lines under the status table (the Claude weekly
// horizon, Claude extra usage spent right now, the Codex credits) and the
// body of the `runway` report.
//
// The computations live beside this module: prices and kappa in
// money/pricing, the weekly simulation in money/simulation, the per-window
// runway and the weekly horizon in money/claude_runway (with their cache in
// money/runway_cache), the Codex credits in money/ledger.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quelm/forecast/forecast.hpp"
#include "quelm/money/claude_runway.hpp"
#include "quelm/store/db.hpp"

namespace quelm::money {

// The horizon's money line (none without a horizon).
std::vector<std::string> horizon_lines(const std::optional<Horizon>& horizon);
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
                                        const std::optional<Horizon>& horizon);

// The body of the runway report: price calibration, the simulated week and
// its assumptions (or why there is none), the Codex credits.
std::vector<std::string> runway_report(store::Store& st,
                                       const std::vector<forecast::WindowForecast>& forecasts,
                                       double now);

}  // namespace quelm::money
