#include "quelm/forecast/resets.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "testing.hpp"

namespace quelm::forecast::resets {
namespace {

const double H = 3600;
const double B = 1749945600;  // 2025-06-15 00:00 UTC

class ResetsReport : public ::testing::Test {
 protected:
  testing::TempDir dir;
  store::Store st{dir / "q.db"};
  testing::EnvGuard tz{{"TZ", "UTC"}};
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  void add(const std::string& provider, const std::string& win, double ts, double used,
           std::optional<double> resets_at) {
    ASSERT_TRUE(st.add_limit_sample(provider, win, ts, used, resets_at, "api"));
  }
  // claude/5h: three refills. The first drop (80 -> 5) comes 0.3 h after the
  // reported 05:00 reset; the second follows a 5-hour gap in the readings, so
  // it gets no error; the third comes 0.5 h late. A 2-point fall at the end is
  // no drop. claude/7d: a weekly window decaying by 3 points an hour.
  // codex/60m (no nominal length): one drop, 0.1 h late.
  void fill() {
    add("claude", "5h", B, 10, B + 5 * H);
    add("claude", "5h", B + 4 * H, 80, B + 5 * H);
    add("claude", "5h", B + 5.3 * H, 5, B + 10 * H);
    add("claude", "5h", B + 9 * H, 60, B + 10 * H);
    add("claude", "5h", B + 14 * H, 2, B + 15 * H);
    add("claude", "5h", B + 14.5 * H, 40, B + 15 * H);
    add("claude", "5h", B + 15.5 * H, 0, B + 20 * H);
    add("claude", "5h", B + 16 * H, 30, B + 20 * H);
    add("claude", "5h", B + 16.5 * H, 28, B + 20 * H);
    for (int i = 0; i < 3; ++i) add("claude", "7d", B + i * H, 50 - 3 * i, B + 100 * H);
    add("codex", "60m", B + H, 50, B + 1.5 * H);
    add("codex", "60m", B + 1.6 * H, 10, B + 2.5 * H);
    st.commit();
  }
};

const char* HEAD = "  drop at          from→to     ±gap    reported reset   error   \n";
const char* NONE = "no utilisation drops recorded yet; let the logger collect more history.\n";

const std::string CLAUDE_5H_ROWS =
    std::string(HEAD) +
    "  06-15 05:18      80→5        1h18m   06-15 05:00      +0.3h   \n"
    "  06-15 14:00      60→2        5h00m   06-15 10:00      -       \n"
    "  06-15 15:30      40→0        1h00m   06-15 15:00      +0.5h   \n"
    "  intervals between drops: median 5.1h, min 1.5h, max 8.7h\n"
    "  reported-vs-actual reset error (drops with <3h sample gap): "
    "median +0.4h over 2\n";
const std::string CODEX_ROWS =
    std::string(HEAD) +
    "  06-15 01:36      50→10       36m     06-15 01:30      +0.1h   \n"
    "  reported-vs-actual reset error (drops with <3h sample gap): median +0.1h over 1\n";

TEST_F(ResetsReport, DropsErrorsAndMediansByHand) {
  EXPECT_EQ(report(st, std::nullopt), NONE);
  fill();
  EXPECT_EQ(report(st, std::nullopt),
            "\nclaude/5h: 9 samples, 3 drops >= 3 pts (nominal 5h)\n" + CLAUDE_5H_ROWS +
                "\nclaude/7d: 3 samples, 2 drops >= 3 pts (nominal 168h)\n" + HEAD +
                "  06-15 01:00      50→47       1h00m   06-19 04:00      -99.0h  \n"
                "  06-15 02:00      47→44       1h00m   06-19 04:00      -98.0h  \n"
                "  intervals between drops: median 1.0h, min 1.0h, max 1.0h\n"
                "  reported-vs-actual reset error (drops with <3h sample gap): median -98.5h "
                "over 2\n"
                "\ncodex/60m: 2 samples, 1 drops >= 3 pts\n" +
                CODEX_ROWS);
}

TEST_F(ResetsReport, LeastDropAndProvider) {
  fill();
  // Falls under 10 points are no drops: the decaying weekly window drops out.
  EXPECT_EQ(report(st, std::nullopt, 10),
            "\nclaude/5h: 9 samples, 3 drops >= 10 pts (nominal 5h)\n" + CLAUDE_5H_ROWS +
                "\ncodex/60m: 2 samples, 1 drops >= 10 pts\n" + CODEX_ROWS);
  EXPECT_EQ(report(st, "codex", 2.5), "\ncodex/60m: 2 samples, 1 drops >= 2.5 pts\n" + CODEX_ROWS);
  // The one Codex fall, 40 points, is no drop of at least 50.
  EXPECT_EQ(report(st, "codex", 50), NONE);
}

TEST_F(ResetsReport, DropWithoutReportedReset) {
  add("codex", "5h", B, 70, std::nullopt);
  add("codex", "5h", B + 600, 4, B + 5 * H);
  st.commit();
  EXPECT_EQ(report(st, std::nullopt),
            "\ncodex/5h: 2 samples, 1 drops >= 3 pts (nominal 5h)\n" + std::string(HEAD) +
                "  06-15 00:10      70→4        10m     -                -       \n");
}

}  // namespace
}  // namespace quelm::forecast::resets
