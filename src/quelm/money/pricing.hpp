// Prices of Claude tokens: list prices per model family, the API-equivalent
// cost of token events, and kappa, the ratio of the costs Claude Code reports
// for its sessions to the same sessions at list prices. A percent of a quota
// window is worth what its tokens cost at list prices times kappa.
//
// Every function is a read of the store as of `now`.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/store/db.hpp"

namespace quelm::money {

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
// Version of the list prices above: a session price kept in the store that
// was computed with other prices is computed again. Raise it whenever PRICES
// or the family rule changes.
inline constexpr int64_t PRICES_VERSION = 1;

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
// sessions at list prices: every session with reports, its highest reported
// cost against its Claude token events from its beginning up to its last
// report. 1.0 until the sessions counted report at least MIN_KAPPA_USD
// together and number at least MIN_KAPPA_SESSIONS. Sessions reporting under
// $0.05 or whose tokens price to 0 are not counted.
//
// Sessions come from the kappa sessions of the store with their kept prices
// (only those without one are priced here); when a report lies after `now`
// (or the table is not complete yet) from the reports up to `now`. With
// `until`, also the moment up to which the answer stays the same while
// neither the Claude token events nor cost_samples change: the first report
// after `now` (infinity when there is none).
Kappa kappa(store::Store& st, double now, double* until = nullptr);

// API-equivalent dollars of one session's Claude token events with ts <= until.
double session_cost(store::Store& st, const std::string& session, double until);

// Prices at most `limit` sessions of the kappa sessions that have no kept
// price and keeps their prices; inside the caller's write transaction, so
// that no change slips in between the reading and the keeping. Returns how
// many it priced.
int price_sessions(store::Store& st, int limit);

// The Claude token events of a span in time order, each priced at list
// prices. One read of the table (an index range, no sorting) serves kappa, the
// costs of the week and of the 5-hour window, and the demand profile.
struct PricedEvents {
  struct Row {
    double ts;
    double cost;
    int session;  // index into `sessions`; -1 without a session
  };
  std::vector<Row> rows;
  std::vector<std::string> sessions;

  // List-price cost of the events with start <= ts <= end.
  double cost(double start, double end) const;
};
PricedEvents priced_events(store::Store& st, double from, double to);

}  // namespace quelm::money
