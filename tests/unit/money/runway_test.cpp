/*
 * Tests the text the runway module prints: the horizon lines built from simulated scenario
 * outcomes, the spend and Codex credit lines read from stored readings, and the full runway report
 * with and without a simulated week. Helpers build a Horizon whose lighter scenario always bills
 * 1,234.4 and whose typical and heavier scenarios come from billed or refused outcomes, so each
 * case changes only what its line should mention. Expected strings are compared whole, so any
 * change of wording, rounding or separators fails here.
 */
#include "quelm/money/runway.hpp"

#include <gtest/gtest.h>

#include "claude_money.hpp"
#include "quelm/base/pyfmt.hpp"

namespace quelm::money {
namespace {

using namespace testing::claude_money;

// ------------------------------------------------------------ the lines ---

// A horizon as the lines see it: the lighter scenario bills 1,234.4, the
// typical and heavier ones what `ty` and `hi` say.
Horizon horizon_of(bool enabled, const ScenarioOutcome& ty, const ScenarioOutcome& hi = {},
                   std::optional<double> cap_left = std::nullopt, bool month_rolls = false) {
  // Scenario 0 is lighter, 1 typical and 2 heavier, the order the lines name them; the reset one
  // week after W is what the head prints as Mon 00:00.
  Horizon h;
  h.currency = "EUR";
  h.reset = W + WEEK;
  h.enabled = enabled;
  h.cap_left = cap_left;
  h.month_rolls = month_rolls;
  h.scenarios[0].week.credit = 1234.4;
  h.scenarios[1] = ty;
  h.scenarios[2] = hi;
  return h;
}

// A scenario outcome with the given credit, first credit and cap-hit moments.
ScenarioOutcome billed(double credit, std::optional<double> first_credit = std::nullopt,
                       std::optional<double> cap_hit = std::nullopt) {
  ScenarioOutcome o;
  o.week.credit = credit;
  o.week.first_credit = first_credit;
  o.week.cap_hit = cap_hit;
  return o;
}

// A scenario outcome of extra usage off.
ScenarioOutcome refused(double blocked, int windows_5h_capped = 0, double now_window_credit = 0) {
  ScenarioOutcome o;
  o.week.blocked = blocked;
  o.week.windows_5h_capped = windows_5h_capped;
  o.now_window_credit = now_window_credit;
  return o;
}

TEST(HorizonLines, Forms) {
  Tz tz("UTC0");
  const std::string head = "  $ claude until the weekly reset (Mon 00:00): ";
  // Amounts print in whole units with thousands separators: 1,234.4 as 1,234, 2,500.5 as 2,500 and
  // 99.5 as 100; a live-window credit of 0.6 is told as EUR 1, while 0.5 is left out.
  struct Case {
    const char* name;
    Horizon h;
    std::string want;
  } cases[] = {
      {"no credit, no cap known", horizon_of(true, {}),
       "expected extra usage ≈ EUR 0 (lighter 1,234 – heavier 0)"},
      {"credits start, no cap known", horizon_of(true, billed(2500.5, W + 2 * H), billed(3000)),
       "expected extra usage ≈ EUR 2,500 (lighter 1,234 – heavier 3,000); credits start ≈ Mon "
       "02:00"},
      {"a first credit moment without credit is not told",
       horizon_of(true, billed(0, W + 2 * H), {}, 10.0),
       "expected extra usage ≈ EUR 0 (lighter 1,234 – heavier 0); stays inside the 10 cap left"},
      {"cap runs out", horizon_of(true, billed(20, W, W + DAY), {}, 1500.0),
       "expected extra usage ≈ EUR 20 (lighter 1,234 – heavier 0); credits start ≈ Mon 00:00; the "
       "1,500 cap runs out ≈ Tue 00:00"},
      {"only a heavier week runs out of the cap",
       horizon_of(true, billed(5, W), billed(0, std::nullopt, W + 3 * DAY), 10.0),
       "expected extra usage ≈ EUR 5 (lighter 1,234 – heavier 0); credits start ≈ Mon 00:00; stays "
       "inside the 10 cap left (heavier week: cap out ≈ Thu 00:00)"},
      {"off, with capped windows, live window and month boundary",
       horizon_of(false, refused(99.5, 3, 0.6), {}, 10.0, true),
       "extra usage OFF/blocked, so about EUR 100 of typical demand would be refused once a limit "
       "is hit; about 3 future five-hour window(s) hit their cap; EUR 1 of it is the current "
       "5-hour window running out; the monthly cap resets at the month boundary inside this "
       "period"},
      {"a live window of half a unit is not told", horizon_of(false, refused(0, 0, 0.5)),
       "extra usage OFF/blocked, so about EUR 0 of typical demand would be refused once a limit is "
       "hit"},
  };
  // Each horizon gives exactly one line, the head followed by the case's text.
  for (const auto& c : cases)
    EXPECT_EQ(horizon_lines(c.h), std::vector<std::string>{head + c.want}) << c.name;
}

TEST_F(ClaudeMoney, SpendAndCodexLines) {
  const double now = W + DAY;
  // With no credit readings and no reports there is not even an empty line.
  EXPECT_TRUE(all_lines(st, {}, now).empty()) << "nothing known, nothing said";

  // Extra usage readings: 1,000 -> 1,600 minor units over the last 2 hours
  // (an older reading outside the 3 hours is ignored), in a currency with 3
  // decimals: 0.3 per hour.
  st.kv_set("claude_money", {{"currency", "KWD"}, {"exp", 3}});
  st.add_credit("claude", "extra_used", now - 4 * H, 0, "api");
  st.add_credit("claude", "extra_used", now - 2 * H, 1000, "api");
  st.add_credit("claude", "extra_used", now - H, 1300, "api");
  st.add_credit("claude", "extra_used", now, 1600, "api");
  // Codex: 1,250.0 credits, nothing spent.
  st.add_credit("codex", "balance", now - 30 * 60, 1250, "rollout");
  st.add_credit("codex", "balance", now - 60, 1250, "rollout");
  EXPECT_EQ(all_lines(st, {}, now),
            (std::vector<std::string>{
                "  $ claude extra usage is being spent right now: ≈ KWD 0.30/h over the last 3 h",
                "  $ codex credits: 1,250.0 left, not spending right now"}));

  // With exponent 0 the same readings are whole units.
  st.kv_set("claude_money", {{"currency", "JPY"}, {"exp", 0}});
  // With exponent 0 the same 300 minor units per hour are 300 whole units.
  EXPECT_EQ(all_lines(st, {}, now)[0],
            "  $ claude extra usage is being spent right now: ≈ JPY 300.00/h over the last 3 h");
  // A flat or single reading is no spending.
  EXPECT_EQ(all_lines(st, {}, now + 2.5 * H).size(), 1u);
  EXPECT_EQ(all_lines(st, {}, now + 10 * H).size(), 1u);

  // Codex spending 100 per hour: the 1,200 left last 12 hours.
  testing::TempDir d0;
  store::Store spending{d0 / "quelm.db"};
  spending.add_credit("codex", "balance", now - H, 1300, "rollout");
  spending.add_credit("codex", "balance", now - H / 2, 1250, "rollout");
  spending.add_credit("codex", "balance", now, 1200, "rollout");
  // 1,300 to 1,200 over an hour is 100 per hour, and 1,200 left at that rate lasts 12 hours,
  // printed 12h00m.
  EXPECT_EQ(codex_lines(spending, now),
            std::vector<std::string>{
                "  $ codex credits: 1,200.0 left, spending ≈ 100.0/h over the last hour → about "
                "12h00m at this rate"});

  // Burn over only 9 minutes of readings: not spending.
  testing::TempDir d;
  store::Store s{d / "quelm.db"};
  s.add_credit("codex", "balance", now, 50, "rollout");
  s.add_credit("codex", "balance", now + 540, 40, "rollout");
  // 50 to 40 over 540 s falls short of the ten minutes the burn needs, so only the balance is
  // told.
  EXPECT_EQ(codex_lines(s, now + 540),
            std::vector<std::string>{"  $ codex credits: 40.0 left, not spending right now"});
}

TEST_F(ClaudeMoney, ReportWithoutAWeek) {
  const double now = W + DAY;
  st.add_cost_sample(now - H, "s1", 30);
  spend(now - 2 * H, 10, "s1");
  st.add_credit("codex", "balance", now - 60, 42, "rollout");
  // One session of $30 is too few to calibrate, and no weekly window exists, so the report falls
  // back to list prices and says so.
  EXPECT_EQ(
      runway_report(st, {}, now),
      (std::vector<std::string>{
          "price calibration: none yet (1 session(s), $30.00 reported); using list-price "
          "family defaults (sonnet $3/$15, opus $5/$25, haiku $1/$5 per M in/out) - the "
          "statusline hook will calibrate this as you work in terminal sessions",
          "", "no Claude weekly window with >=5% used and enough token history to simulate yet", "",
          "$ codex credits: 42.0 left, not spending right now"}));
}

TEST_F(WeeklyHorizon, ReportOfTheSimulatedWeek) {
  extra(1, 5030, 1000);
  // Two calibrated sessions: reported $3 for $1.50 of tokens.
  for (const char* s : {"s1", "s2"}) {
    spend(now - 3 * H, 0.75, s);
    st.add_cost_sample(now - 2 * H, s, 1.5);
  }
  // Both sessions report 1.5 for 0.75 of tokens, so kappa is 3 / 1.5 = 2.
  auto lines = runway_report(st, weekly(), now);
  // The calibration doubles every cost: per7 = 2 * 41.5 / 80.
  const std::vector<std::string> want{
      "price calibration: x2.00 vs list-price assumption, from 2 sessions with Claude Code cost "
      "($3.00 reported)",
      "",
      "CLAUDE until the weekly reset (Mon 00:00), simulated hour by hour:",
      "  quota: 1.04 per 1% weekly; weekly quota left ≈ USD 21",
      "  demand: your own hour-of-week profile (1.0 weeks of history); this week runs x1.73 of "
      "typical, calibrated to x1.36 (half persists, as the audit measured)",
      "  extra usage: ON, cap left 40.30 of 50.30",
      "  scenario   extra usage   credits start   weekly quota out   cap runs out  5h windows "
      "capped",
  };
  // After the fixed head come at least three scenario rows, the assumptions line and a closing
  // line.
  ASSERT_GE(lines.size(), want.size() + 5);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())),
            want);
  // Each row begins with its scenario name padded to 11 columns, in the order lighter, typical,
  // heavier.
  EXPECT_EQ(lines[want.size()].substr(0, 11), "  lighter  ");
  EXPECT_EQ(lines[want.size() + 1].substr(0, 11), "  typical  ");
  EXPECT_EQ(lines[want.size() + 2].substr(0, 11), "  heavier  ");
  EXPECT_EQ(lines[want.size() + 3],
            "  assumptions: credit-funded usage does not advance the quota counters (measured on "
            "Codex 09-27); extra usage bills at API");
  EXPECT_EQ(lines.back(),
            "  list-price equivalents; demand follows your usual hour-of-week pattern; scenarios "
            "scale demand x0.7 / x1.0 / x1.3.");
  // Every row lines up with the header.
  for (size_t i = want.size(); i < want.size() + 3; ++i)
    EXPECT_EQ(pyfmt::display_width(lines[i]), pyfmt::display_width(want.back())) << lines[i];
}

}  // namespace
}  // namespace quelm::money
