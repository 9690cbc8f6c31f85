// The runway command and the money lines of status, run through the built
// program against a store the test fills.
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

using testing::lines_of;

// Seconds in an hour and in a week; fill() builds its window bounds and history span from them.
constexpr double H = 3600;
constexpr double WEEK = 604800;

// Each test gets its own sandbox, so the store the built program reads holds only what fill() puts
// in.
class RunwayCli : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  // Taken once per test, so the reset time fill() stores and the clock text the assertions expect
  // come from the same instant.
  const double now = util::now();
  // Passed as the child's environment to pin its time zone to UTC, so the times it prints do not
  // depend on the machine's setting.
  const std::map<std::string, std::optional<std::string>> utc{{"TZ", "UTC"}};

  process::Result run(const std::vector<std::string>& args) {
    return sb.run(args, std::nullopt, utc);
  }

  // A Claude week 4 days in at 90 %, the 5-hour window at 40 %, two weeks of
  // hourly history before it, one session that reported $30, extra usage on
  // with 40.00 of a 50.00 cap left, and a Codex balance of 42.
  void fill() {
    store::Store st(sb.db());
    // The reset lies 3 days ahead, so the 7-day window began 4 days ago; the history loop below
    // starts two weeks before that start.
    const double reset7 = now + 3 * 86400, start7 = reset7 - WEEK;
    st.add_limit_sample("claude", "7d", now - 120, 90, reset7, "api");
    st.add_limit_sample("claude", "5h", now - 120, 40, now + 2 * H, "api");
    std::vector<store::TokenRow> rows;
    // One row per hour from two weeks before the window start up to now, about 18 days of 24 rows
    // (432), each with a distinct id e0, e1, ... so the upsert keeps them all; this span is what
    // the report reads as 2.0 weeks of history.
    for (double t = start7 - 2 * WEEK; t < now; t += H) {
      store::TokenRow r;
      r.id = "e" + std::to_string(rows.size());
      r.ts = t;
      r.provider = "claude";
      r.session = "s1";
      r.model = "claude-sonnet-4-5";
      r.input = 20000;
      r.output = 4000;
      rows.push_back(r);
    }
    st.upsert_tokens(rows);
    // The only cost sample: session s1 reporting $30, which the calibration line counts as 1
    // session and $30.00.
    st.add_cost_sample(now - 60, "s1", 30);
    st.add_credit("claude", "extra_enabled", now - 600, 1, "api");
    st.add_credit("claude", "extra_blocked", now - 600, 0, "api");
    // The limit and used amounts print in hundredths: 5000 shows as a 50.00 cap and 5000 - 1000 =
    // 4000 as 40.00 left.
    st.add_credit("claude", "extra_limit", now - 600, 5000, "api");
    st.add_credit("claude", "extra_used", now - 600, 1000, "api");
    st.add_credit("codex", "balance", now - 60, 42, "rollout");
    // The child sees none of these rows until this commit.
    st.commit();
  }
};

TEST_F(RunwayCli, ReportOfTheWeekAndCredits) {
  fill();
  // --no-ingest keeps the run to the store filled above.
  auto r = run({"runway", "--no-ingest"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  // Fixed layout: calibration line, blank, Claude header, three detail lines, table header, three
  // scenario rows, two footnotes, blank, Codex credits line.
  ASSERT_EQ(lines.size(), 14u) << r.out;
  EXPECT_EQ(lines[0],
            "price calibration: none yet (1 session(s), $30.00 reported); using list-price family "
            "defaults (sonnet $3/$15, opus $5/$25, haiku $1/$5 per M in/out) - the statusline hook "
            "will calibrate this as you work in terminal sessions");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "CLAUDE until the weekly reset (" + util::fmt_clock(now + 3 * 86400) +
                          "), simulated hour by hour:");
  EXPECT_EQ(lines[3].rfind("  quota: ", 0), 0u);
  EXPECT_NE(lines[3].find(" per 1% weekly, "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(" per 1% of the 5-hour quota; weekly quota left ≈ USD "),
            std::string::npos);
  EXPECT_EQ(lines[4].rfind("  demand: your own hour-of-week profile (2.0 weeks of history); ", 0),
            0u)
      << lines[4];
  EXPECT_EQ(lines[5].rfind("  extra usage: ON, cap left 40.00 of 50.00", 0), 0u) << lines[5];
  EXPECT_EQ(
      lines[6],
      "  scenario   extra usage   credits start   weekly quota out   cap runs out  5h windows "
      "capped");
  // The week's last 10 % run out before the reset in every scenario.
  for (size_t i = 7; i < 10; ++i) {
    // Each scenario row is padded to the header's width, so the fixed offsets below address the
    // same columns in every row.
    EXPECT_EQ(lines[i].size(), lines[6].size()) << lines[i];
    // The first 11 characters are two spaces, the seven-letter scenario name and two more spaces.
    EXPECT_EQ(lines[i].substr(0, 11), std::string("  ") +
                                          (i == 7   ? "lighter"
                                           : i == 8 ? "typical"
                                                    : "heavier") +
                                          "  ");
    // Columns "credits start" and "weekly quota out" hold moments.
    EXPECT_NE(lines[i].substr(24, 16), std::string(15, ' ') + "-") << lines[i];
    EXPECT_NE(lines[i].substr(40, 19), std::string(18, ' ') + "-") << lines[i];
  }
  EXPECT_EQ(lines[10].rfind("  assumptions: ", 0), 0u);
  EXPECT_EQ(lines[11].rfind("  list-price equivalents; ", 0), 0u);
  EXPECT_EQ(lines[12], "");
  // Balance 42 from fill() and no spending recorded for Codex.
  EXPECT_EQ(lines[13], "$ codex credits: 42.0 left, not spending right now");
}

TEST_F(RunwayCli, StatusPrintsTheMoneyLinesBeforeTheCollectorLine) {
  fill();
  auto r = run({"status", "--no-ingest"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  // Only the end of the output is pinned: the money lines sit just above the collector line
  // whatever comes before them.
  ASSERT_GE(lines.size(), 4u) << r.out;
  const size_t n = lines.size();
  EXPECT_EQ(
      lines[n - 3].rfind("  $ claude until the weekly reset (" + util::fmt_clock(now + 3 * 86400) +
                             "): expected extra usage ≈ USD ",
                         0),
      0u)
      << r.out;
  EXPECT_EQ(lines[n - 2], "  $ codex credits: 42.0 left, not spending right now");
  EXPECT_EQ(lines[n - 1].rfind("  collector: ", 0), 0u);
}

TEST_F(RunwayCli, NothingToSimulateYet) {
  // Empty store and no --no-ingest: the calibration line still prints with zero counts, then the
  // report says there is nothing to simulate.
  auto r = run({"runway"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "price calibration: none yet (0 session(s), $0.00 reported); using list-price family "
            "defaults (sonnet $3/$15, opus $5/$25, haiku $1/$5 per M in/out) - the statusline hook "
            "will calibrate this as you work in terminal sessions\n\n"
            "no Claude weekly window with >=5% used and enough token history to simulate yet\n");
}

}  // namespace
}  // namespace quelm
