// The runway cache file (runway_cache.json beside the database): what the
// weekly horizon takes from before the current week, kappa and the demand
// profile at list prices (per hour, already divided by the weeks of history).
// Reading four weeks of token events costs more than everything else of a
// status refresh together, so the money lines keep this and reuse it for
// PAST_TTL_S seconds while the week, the local time zone and the number of
// events in the history weeks stay the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quelm/money/kappa_cache.hpp"
#include "quelm/money/pricing.hpp"
#include "quelm/money/simulation.hpp"
#include "quelm/store/db.hpp"

namespace quelm::money {

// Weeks of history the demand profile is learned from.
inline constexpr double HISTORY_WEEKS = 4;
inline constexpr double PAST_TTL_S = 1800;
inline constexpr const char* PAST_FILE = "runway_cache.json";

struct Past {
  double week_start = 0;
  std::string tz;
  int64_t events = 0;  // Claude events in the history weeks
  // The revision of the Claude token events read before them: while it is
  // unchanged, so is `events`, which then need not be counted again.
  std::optional<int64_t> tokens_rev;
  double at = 0;  // when it was computed
  Kappa kappa;
  std::optional<Profile> profile;
  double weeks = 0;
};

// Computes what is kept for the week starting at `week_start` as of `now`.
// `ev` covers the history weeks;
// `k`, when given, is taken as kappa. A kappa computed here is kept in the
// kappa cache under `inputs` (the revisions read before `ev`) when given.
Past past_of(store::Store& st, const PricedEvents& ev, double week_start, double now,
             const Kappa* k, const KappaInputs* inputs = nullptr);

// The kept values for the week starting at `week_start`; absent when the file
// is missing, unreadable, older than PAST_TTL_S, written for another week or
// time zone, or when the history weeks have gained or lost events since.
std::optional<Past> read_past(store::Store& st, double week_start, double now);

// Keeps `p` in the file. Best effort: a folder that cannot be written only
// costs the next refresh the full read.
void write_past(store::Store& st, const Past& p);

}  // namespace quelm::money
