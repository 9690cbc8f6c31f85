// Calendar arithmetic and grouping of `tokens --by day|week|month`.
#include "quelm/cli/token_periods.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace quelm::cli::token_periods {
namespace {

// Each case is parsed, and a case that yields a day must print back to the same text, so
// parse_date and date_text are checked as inverses. Day numbers count from 1970-01-01 as 0, and
// earlier dates go negative. Impossible dates, malformed fields and wrong separators all give no
// value.
TEST(TokenPeriods, DatesReadAndWrittenBack) {
  struct Case {
    const char* text;
    std::optional<int64_t> day;
  } cases[] = {
      {"1970-01-01", 0},  {"2026-12-17", 20804}, {"2024-02-29", 19782}, {"1969-12-31", -1},
      {"2026-02-29", {}}, {"2026-02-30", {}},    {"2026-13-01", {}},    {"2026-00-10", {}},
      {"2026-01-00", {}}, {"2026-1-01", {}},     {"2026-01-01T00", {}}, {"", {}},
      {"abcd-ef-gh", {}}, {"2026/01/01", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date(c.text), c.day) << c.text;
    if (c.day) {
      EXPECT_EQ(date_text(*c.day), c.text);
    }
  }
}

// Weeks are labelled by their Monday. The Thursday 2026-12-17 falls in the week of 2026-12-14,
// 2027-01-03 falls back into 2026, and a negative day still finds its Monday.
TEST(TokenPeriods, PeriodsAndDefaultReach) {
  const int64_t thu = *parse_date("2026-12-17");
  struct Case {
    const char* day;
    Period p;
    const char* label;
  } cases[] = {
      {"2026-12-17", Period::Day, "2026-12-17"},  {"2026-12-17", Period::Week, "2026-12-14"},
      {"2026-12-14", Period::Week, "2026-12-14"}, {"2026-12-20", Period::Week, "2026-12-14"},
      {"2027-01-03", Period::Week, "2026-12-28"}, {"1969-12-31", Period::Week, "1969-12-29"},
      {"2026-12-17", Period::Month, "2026-12"},   {"2024-02-29", Period::Month, "2024-02"},
  };
  for (const auto& c : cases) EXPECT_EQ(period_label(*parse_date(c.day), c.p), c.label) << c.day;
  // The default reach counts back and includes the given day: 30 days (11-18 to 12-17), 12 weeks
  // (the Monday 11 weeks before 12-14 is 09-28) and 12 months, starting on the first of the month.
  EXPECT_EQ(date_text(default_first_day(thu, Period::Day)), "2026-11-18");
  EXPECT_EQ(date_text(default_first_day(thu, Period::Week)), "2026-09-28");
  EXPECT_EQ(date_text(default_first_day(thu, Period::Month)), "2026-01-01");
  EXPECT_EQ(date_text(default_first_day(*parse_date("2026-11-30"), Period::Month)), "2025-12-01");
}

TEST(TokenPeriods, LocalDaysFollowTheTimeZone) {
  testing::EnvGuard g({{"TZ", "America/New_York"}});
  tzset();
  // 2026-03-08 is the day the clocks go forward there: midnight is still -5h.
  const int64_t day = *parse_date("2026-03-08");
  // Local midnight that day is 1772946000, at UTC-5. One second earlier is still the previous
  // local day. That day lasts 23 hours, because the clocks go forward.
  EXPECT_EQ(local_day_start(day), 1772946000.0);
  EXPECT_EQ(local_today(1772946000.0), day);
  EXPECT_EQ(local_today(1772945999.0), day - 1);
  EXPECT_EQ(local_day_start(day + 1) - local_day_start(day), 23 * 3600.0);
}

TEST(TokenPeriods, GroupPricesClaudeByFamilyAndStopsAfterTheLastDay) {
  std::vector<store::TokenBucketSum> days = {
      {"2026-12-01", "claude", std::string("claude-opus-4"), 1e6, 0, 0, 0},
      {"2026-12-01", "claude", std::nullopt, 0, 0, 1e6, 0},  // no model: sonnet prices
      {"2026-12-01", "codex", std::string("gpt-5"), 10, 1, 2, 3},
      {"2026-12-06", "claude", std::string("claude-haiku-4"), 0, 0, 0, 1e6},
      {"2026-12-07", "claude", std::string("claude-haiku-4"), 1e6, 0, 0, 0},
      {"not a day", "claude", std::nullopt, 5, 5, 5, 5},
  };
  // Week grouping with the last day 2026-12-06 drops the 12-07 row, and the unparsable day is
  // skipped. All the claude rows fold into the week of 2026-11-30, and each is priced by its model
  // family.
  auto rows = group(days, Period::Week, *parse_date("2026-12-06"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].period, "2026-11-30");
  EXPECT_EQ(rows[0].provider, "claude");
  EXPECT_EQ(rows[0].total(), 3000000);
  EXPECT_DOUBLE_EQ(*rows[0].usd, 5.0 + 0.3 + 1.25);
  EXPECT_EQ(rows[1].provider, "codex");
  // A codex row gets no price, so usd stays empty instead of zero.
  EXPECT_EQ(rows[1].usd, std::nullopt);
  // With no last day, day grouping keeps 12-07. totals then sums each provider into one "total"
  // row, which adds the 1.0 for the haiku input. The codex row sums 10+1+2+3 = 16.
  auto sums = totals(group(days, Period::Day, std::nullopt));
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].period, "total");
  EXPECT_EQ(sums[0].input, 2000000);
  EXPECT_DOUBLE_EQ(*sums[0].usd, 5.0 + 0.3 + 1.25 + 1.0);
  EXPECT_EQ(sums[1].total(), 16);
}

}  // namespace
}  // namespace quelm::cli::token_periods
