// The audit and resets commands, run through the built program against a
// store the test fills.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

constexpr double H = 3600;

class ReportsCli : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  const double now = util::now();

  process::Result run(const std::vector<std::string>& args) {
    return sb.run(args, std::nullopt, {{"TZ", "UTC"}});
  }

  // Two ended Claude 5-hour windows, filled at 12 %/h and 30 %/h with a
  // reading every 10 minutes, and a refill between them.
  void fill() {
    store::Store st(sb.db());
    const double r1 = std::floor(now / H) * H - 20 * H, r2 = r1 + 5 * H;
    for (double reset : {r1, r2}) {
      const double rate = reset == r1 ? 12 : 30;
      for (double t = 600; t <= 5 * H; t += 600)
        st.add_limit_sample("claude", "5h", reset - 5 * H + t, std::min(100.0, rate * t / H), reset,
                            "api");
    }
    st.commit();
  }
};

const char* LIVE_NONE =
    "LIVE LOG: 0 projections logged, none scored yet (a window must end first; 5h windows score "
    "within hours). Run `quelm watch` to keep logging.\n";

TEST_F(ReportsCli, AuditOfAnEmptyStore) {
  auto r = run({"audit"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("BACKTEST: forecasts replayed 'as of' 25/50/75% through 0 stored "
                               "windows (0 scored forecasts): nothing to score yet\n\n") +
                       LIVE_NONE);
}

TEST_F(ReportsCli, AuditScoresAndStoresTheCalibration) {
  fill();
  auto r = run({"audit", "--no-ingest", "--details", "--reset-mode", "observed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Two instances, three checkpoints each, but the second reads 100 % by its last one.
  EXPECT_TRUE(testing::like(r.out,
                            "BACKTEST: forecasts replayed 'as of' 25/50/75% through 2 stored "
                            "windows (5 scored forecasts)\n*"))
      << r.out;
  for (const char* part : {"\nall checkpoints combined\n", "\nmodel beats 'average so far' in ",
                           "\ncalibration stored (live warnings quote it): claude:5h raw 100% (n=",
                           "\nworst misses (|min(model,100) - actual|):\n"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  EXPECT_NE(r.out.find(std::string("\n\n") + LIVE_NONE), std::string::npos);
  store::Store st(sb.db());
  EXPECT_TRUE(st.kv_get("calibration").value_or(Json()).contains("claude:5h"));

  // Another provider's audit has nothing to score and calibrates nothing.
  auto codex = run({"audit", "--no-ingest", "--provider", "codex"});
  EXPECT_EQ(codex.out.substr(0, codex.out.find('\n')),
            "BACKTEST: forecasts replayed 'as of' 25/50/75% through 0 stored windows (0 scored "
            "forecasts): nothing to score yet");
  EXPECT_EQ(run({"audit", "--reset-mode", "later"}).exit_code, 2);
}

TEST_F(ReportsCli, ResetsListsTheRefill) {
  EXPECT_EQ(run({"resets"}).out,
            "no utilisation drops recorded yet; let the logger collect more history.\n");
  fill();
  auto r = run({"resets", "--no-ingest", "--min-drop", "50"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = testing::lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[1], "claude/5h: 60 samples, 1 drops >= 50 pts (nominal 5h)");
  // 60 % to 5 % ten minutes after the reported reset, the first reading of the next window.
  const std::string when = "[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]";
  EXPECT_TRUE(
      testing::like(lines[3], "  " + when + "      60→5        10m     " + when + "      +0.2h   "))
      << lines[3];
  EXPECT_EQ(lines[4],
            "  reported-vs-actual reset error (drops with <3h sample gap): median +0.2h over 1");
  EXPECT_EQ(run({"resets", "--no-ingest", "--provider", "codex"}).out,
            "no utilisation drops recorded yet; let the logger collect more history.\n");
}

}  // namespace
}  // namespace quelm
