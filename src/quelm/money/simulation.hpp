// The weekly simulation of the Claude money runway: the user's usual demand
// per hour of the week (the demand profile) and the hour-by-hour simulation
// of the rest of a week against the quotas and the extra-usage cap.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "quelm/base/json.hpp"
#include "quelm/money/pricing.hpp"
#include "quelm/store/db.hpp"

namespace quelm::money {

inline constexpr double WEEK_S = 604800;
inline constexpr double FIVE_H_S = 18000;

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

using Profile = std::array<double, 168>;

// Hour-of-week slot of a moment in local time: weekday (Monday 0) * 24 + hour.
int _slot(double ts);

// The demand profile from the priced events with end - weeks * WEEK_S <= ts
// < end, each slot multiplied by `kappa` and divided by the weeks observed
// (from the earliest event to `end`, at least 1, at most `weeks`). Absent
// (with 0 weeks) without events in the span.
std::pair<std::optional<Profile>, double> profile_of(const PricedEvents& ev, double end,
                                                     double weeks, double kappa);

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

}  // namespace quelm::money
