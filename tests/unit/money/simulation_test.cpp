#include "quelm/money/simulation.hpp"

#include <gtest/gtest.h>

#include "claude_money.hpp"

namespace quelm::money {
namespace {

using namespace testing::claude_money;

TEST_F(ClaudeMoney, SlotsAndProfileFollowLocalTime) {
  EXPECT_EQ(_slot(W), 0) << "Monday 00:00";
  EXPECT_EQ(_slot(W + 6 * DAY + 23 * H + 3599), 167) << "Sunday 23:59";
  EXPECT_EQ(_slot(W - 1), 167);
  EXPECT_FALSE(demand_profile(st, W, W).first);
  EXPECT_EQ(demand_profile(st, W, W).second, 0.0);

  // Half-hour offset: events of one UTC hour fall into two local hours.
  Tz india("IST-5:30");
  EXPECT_EQ(_slot(W), 5) << "Monday 05:30";
  const double end = W + 2 * WEEK;
  spend(W, 1);              // Mon 05:30 local
  spend(W + 25 * 60, 1);    // Mon 05:55
  spend(W + 40 * 60, 2);    // Mon 06:10
  spend(W + DAY + 600, 4);  // Tue 05:40
  spend(end, 100);          // the end itself is not history
  spend(end - 4 * WEEK - 1, 100);
  Kappa k{2.0, 2, 5};
  auto [p, weeks] = demand_profile(st, end, end, 4, &k);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(weeks, 2.0);
  Profile want{};
  want[5] = 2.0 * 2 / 2;
  want[6] = 2.0 * 2 / 2;
  want[29] = 4.0 * 2 / 2;
  EXPECT_EQ(*p, want);

  // Less than a week of history counts as one week.
  auto [p1, w1] = demand_profile(st, end, W + 3 * DAY, 1, &k);
  ASSERT_TRUE(p1);
  EXPECT_DOUBLE_EQ(w1, 1.0);
  EXPECT_DOUBLE_EQ((*p1)[29], 8.0);
}

// ------------------------------------------------------------- the week ---

// Ten hours from Monday 00:00 UTC at 10 per hour, 35 of weekly quota.
WeekInput flat_week() {
  WeekInput in;
  in.profile.fill(10);
  in.t0 = W;
  in.reset7 = W + 10 * H;
  in.quota7 = 35;
  in.window5_end = W;
  in.enabled = true;
  return in;
}

TEST(SimulateWeek, QuotaThenCreditOrRefusal) {
  Tz tz("UTC0");
  WeekResult on = simulate_week(flat_week());
  EXPECT_DOUBLE_EQ(on.quota, 35);
  EXPECT_DOUBLE_EQ(on.credit, 65);
  EXPECT_DOUBLE_EQ(on.blocked, 0);
  EXPECT_EQ(on.first_credit, W + 3 * H) << "the fourth hour spills 5";
  EXPECT_EQ(on.weekly_out, W + 4 * H);
  EXPECT_FALSE(on.cap_hit) << "no cap known";
  EXPECT_EQ(on.windows_5h_capped, 0);

  WeekInput in = flat_week();
  in.enabled = false;
  WeekResult off = simulate_week(in);
  EXPECT_DOUBLE_EQ(off.credit, 0);
  EXPECT_DOUBLE_EQ(off.blocked, 65);
  EXPECT_EQ(off.first_credit, W + 3 * H);

  // Credit keeps growing past the cap; cap_hit marks the end of the hour in
  // which it ran out (5, 15, 25 >= 20).
  in = flat_week();
  in.cap_left = 20;
  WeekResult capped = simulate_week(in);
  EXPECT_EQ(capped.cap_hit, W + 6 * H);
  EXPECT_DOUBLE_EQ(capped.credit, 65);

  // A carried-in credit counts against the cap and keeps its moment.
  in.initial_credit = 12;
  in.first_credit = W - H;
  WeekResult carried = simulate_week(in);
  EXPECT_EQ(carried.first_credit, W - H);
  EXPECT_EQ(carried.cap_hit, W + 5 * H) << "12 + 5 + 10 >= 20";
  EXPECT_DOUBLE_EQ(carried.credit, 77);

  // Demand only in one slot (Monday 05:00-06:00): nothing else happens.
  in = flat_week();
  in.profile.fill(0);
  in.profile[5] = 50;
  WeekResult one = simulate_week(in);
  EXPECT_DOUBLE_EQ(one.quota, 35);
  EXPECT_DOUBLE_EQ(one.credit, 15);
  EXPECT_EQ(one.first_credit, W + 5 * H);
  EXPECT_EQ(one.weekly_out, W + 6 * H);

  // Nothing to simulate after the reset.
  in.t0 = in.reset7;
  WeekResult none = simulate_week(in);
  EXPECT_DOUBLE_EQ(none.quota + none.credit + none.blocked, 0);
  EXPECT_FALSE(none.first_credit);
}

TEST(SimulateWeek, MonthBoundaryStartsTheCapOver) {
  Tz tz("UTC0");
  WeekInput in = flat_week();
  in.cap_left = 30;
  in.cap_full = 12;
  // Without a boundary the 30 left run out in the hour ending at 7:00 (5, 15,
  // 25, 35).
  EXPECT_EQ(simulate_week(in).cap_hit, W + 7 * H);

  // Boundary at 5:30: 5 + 10 + 5 (half hour) = 20 before it, under the 30
  // left; after it the full cap of 12 is reached by 10 + 10 at 7:30.
  in.month_boundary = W + 5.5 * H;
  WeekResult r = simulate_week(in);
  EXPECT_EQ(r.cap_hit, W + 7.5 * H);
  EXPECT_DOUBLE_EQ(r.credit, 65) << "the boundary does not change the demand";

  // Spending before the boundary already past the cap left: hit before it,
  // and not hit again after it.
  in.cap_left = 4;
  r = simulate_week(in);
  EXPECT_EQ(r.cap_hit, W + 4 * H);

  // A boundary at or before the start is already passed: the cap left holds.
  in.cap_left = 30;
  in.month_boundary = W;
  EXPECT_EQ(simulate_week(in).cap_hit, W + 7 * H);
  // Unknown full cap after the boundary: no cap to run out.
  in.month_boundary = W + 5.5 * H;
  in.cap_full.reset();
  EXPECT_FALSE(simulate_week(in).cap_hit);
}

TEST(SimulateWeek, FiveHourWindowsCap) {
  Tz tz("UTC0");
  WeekInput in = flat_week();
  in.quota7 = 1000;
  in.per5 = 0.25;  // 25 per five-hour window
  in.quota5 = 25;
  WeekResult r = simulate_week(in);
  // Each window: 10, 10, 5 + 5 credit, 10 credit, 10 credit.
  EXPECT_EQ(r.windows_5h_capped, 2);
  EXPECT_DOUBLE_EQ(r.quota, 50);
  EXPECT_DOUBLE_EQ(r.credit, 50);
  EXPECT_EQ(r.first_credit, W + 2 * H);
  EXPECT_FALSE(r.weekly_out);

  // The current window ends at 2:00 with 5 left: it caps, then the windows
  // from 2:00 and from 7:00 cap too.
  in.quota5 = 5;
  in.window5_end = W + 2 * H;
  r = simulate_week(in);
  EXPECT_EQ(r.windows_5h_capped, 3);
  EXPECT_EQ(r.first_credit, W);
  EXPECT_DOUBLE_EQ(r.quota, 5 + 25 + 25);
  EXPECT_DOUBLE_EQ(r.credit, 45);
}

}  // namespace
}  // namespace quelm::money
