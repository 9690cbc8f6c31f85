/*
 * Tests the util helpers for durations, token counts, ISO timestamps, clock text and the data
 * directory. Tests that depend on TZ or on other environment variables set them through EnvGuard
 * and call tzset so the C library rereads the zone.
 */
#include "quelm/base/util.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "quelm/base/error.hpp"
#include "testing.hpp"

namespace quelm::util {
namespace {

// From one day up the output is days and hours, from one hour up it is hours and minutes, and
// below that whole minutes. Minutes are cut toward zero: 59 gives 0m, -150 gives -2m, and -30
// keeps its sign as -0m.
TEST(FmtDur, Examples) {
  struct Case {
    std::optional<double> in;
    const char* out;
  } cases[] = {{90061, "1d01h"},  {3700, "1h01m"},  {59, "0m"},    {-150, "-2m"},
               {-30, "-0m"},      {86400, "1d00h"}, {3599, "59m"}, {std::nullopt, "-"},
               {3600.9, "1h00m"}, {0, "0m"}};
  for (const auto& c : cases) EXPECT_EQ(fmt_dur(c.in), c.out) << (c.in ? *c.in : -1);
}

// Below 1000 the value is cut, not rounded, so 999.9 shows 999. Above that there is one decimal
// with k, M or B. 999999 is under a million, so it stays in k and 999.999 rounds to 1000.0k.
TEST(FmtTokens, Examples) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{1234, "1.2k"},   {999, "999"},  {1.5e6, "1.5M"}, {999999, "1000.0k"},
               {-2500, "-2.5k"}, {0, "0"},      {999.9, "999"},  {2.5e9, "2.5B"},
               {-999.9, "-999"}, {1000, "1.0k"}};
  for (const auto& c : cases) EXPECT_EQ(fmt_tokens(c.in), c.out) << c.in;
}

TEST(ParseIso, FormsAndRejections) {
  auto z = parse_iso(std::string_view("2025-06-01T12:00:00Z"));
  auto plus = parse_iso(std::string_view("2025-06-01T12:00:00+00:00"));
  ASSERT_TRUE(z && plus);
  // 1748779200 is the expected Unix time of the Z form, and +00:00 must give the same value.
  EXPECT_DOUBLE_EQ(*z, 1748779200.0);
  EXPECT_EQ(*z, *plus);
  auto frac = parse_iso(std::string_view("2025-06-01T12:00:00.123Z"));
  ASSERT_TRUE(frac);
  EXPECT_NEAR(*frac - *z, 0.123, 1e-6);
  EXPECT_NEAR(*parse_iso(std::string_view("2025-06-01T12:00:00.123456+00:00")) - *z, 0.123456,
              1e-6);
  // 14:30 at +02:30 is 12:00 UTC. 12:00 at -01:00, with no seconds and a space instead of T, is
  // 13:00 UTC, one hour later.
  EXPECT_DOUBLE_EQ(*parse_iso(std::string_view("2025-06-01T14:30:00+02:30")), *z);
  EXPECT_DOUBLE_EQ(*parse_iso(std::string_view("2025-06-01 12:00-01:00")), *z + 3600);
  // Refused: one or nine fraction digits (three and six pass), an offset without a colon, month
  // 13, February 30, hour 25, and a T with no time after it.
  for (const char* bad :
       {"2025-06-01T12:00:00.123456789Z", "not a date", "", "2025-13-01", "2025-02-30",
        "2025-06-01T25:00", "2025-06-01T12:00:00+0000", "2025-06-01T12:00:00.1Z", "2025-06-01T"})
    EXPECT_FALSE(parse_iso(std::string_view(bad))) << bad;
  // A JSON number is taken as a timestamp as it stands, and JSON null gives nothing.
  EXPECT_EQ(parse_iso(Json(17)), 17.0);
  EXPECT_FALSE(parse_iso(Json(nullptr)));
}

TEST(ParseIso, WithoutOffsetIsLocalTime) {
  testing::EnvGuard tz({{"TZ", "America/New_York"}});
  tzset();
  auto local = parse_iso(std::string_view("2025-06-01T12:00:00"));
  auto date_only = parse_iso(std::string_view("2025-06-01"));
  tzset();
  ASSERT_TRUE(local && date_only);
  // Without an offset the time is local. Here local noon is 4 hours after noon UTC, and a bare
  // date means local midnight, 12 hours before that.
  EXPECT_DOUBLE_EQ(*local, 1748779200.0 + 4 * 3600);
  EXPECT_DOUBLE_EQ(*date_only, 1748779200.0 + 4 * 3600 - 12 * 3600);
}

TEST(FmtClock, LocalWeekdayAndTime) {
  testing::EnvGuard tz({{"TZ", "UTC"}});
  tzset();
  // With TZ set to UTC, 125 seconds past the reference noon shows as the weekday and 12:02.
  EXPECT_EQ(fmt_clock(1748779200.0 + 125), "Sun 12:02");
  EXPECT_EQ(fmt_clock(std::nullopt), "-");
}

// home creates the missing directories under QUELM_HOME, and throws EnvironmentError when that
// path is a regular file.
TEST(Home, CreatesQuelmHomeAndRefusesAFile) {
  testing::TempDir t;
  {
    testing::EnvGuard e({{"QUELM_HOME", (t / "a/b").string()}});
    EXPECT_EQ(home(), t / "a/b");
    EXPECT_TRUE(std::filesystem::is_directory(t / "a/b"));
  }
  testing::write_file(t / "file", "x");
  testing::EnvGuard e({{"QUELM_HOME", (t / "file").string()}});
  EXPECT_THROW(home(), EnvironmentError);
}

TEST(Home, PlatformDirectoryWithoutQuelmHome) {
  // An empty QUELM_HOME does not count. XDG_DATA_HOME is used first, and without it the fallback
  // is HOME/.local/share.
  testing::EnvGuard e(
      {{"QUELM_HOME", ""}, {"XDG_DATA_HOME", "/tmp/xdg-quelm-test"}, {"HOME", "/nonexistent"}});
  EXPECT_EQ(platform_data_dir(), "/tmp/xdg-quelm-test/quelm");
  testing::EnvGuard e2({{"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(platform_data_dir(), "/nonexistent/.local/share/quelm");
}

TEST(UtcnowIso, Form) {
  std::string s = utcnow_iso();
  // 25 characters: date and time to the second, then +00:00 from offset 19 on.
  ASSERT_EQ(s.size(), 25u);
  EXPECT_EQ(s.substr(19), "+00:00");
  EXPECT_NEAR(*parse_iso(std::string_view(s)), now(), 2.0);
}

}  // namespace
}  // namespace quelm::util
