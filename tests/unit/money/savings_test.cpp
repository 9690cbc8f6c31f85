/*
 * Tests the savings scoring of limit windows. window_outcomes judges each finished window from
 * forecast-log rows and limit readings as saved, hit or quiet, with its overshoot and dollar
 * value. Windows that reached the limit, or were stopped by the guard, also get a Stop whose
 * keep-working scenarios are priced. compute rolls the outcomes into a JSON report, and lines,
 * stop_lines and detail_lines render that report as text. The Savings fixture seeds ClaudeMoney's
 * store through logged, reading and climb, which warned_window and stopped_window combine into
 * whole windows; the free tests check dedup, the credit_usd fallback and the text formats.
 */
#include "quelm/money/savings.hpp"

#include <gtest/gtest.h>

#include "claude_money.hpp"
#include "quelm/store/forecast_queries.hpp"

namespace quelm::money::savings {
namespace {

using testing::claude_money::H;
using testing::claude_money::W;
using testing::claude_money::WEEK;

// Windows end from R on and are judged two days later.
constexpr double R = W + 10 * H;  // Monday 10:00 UTC
// The length of a five-hour window; warned_window puts its first reading 10 minutes after reset -
// L.
constexpr double L = 5 * H;
// Two days after R, so the windows built here, ending up to R + 24 h, have all ended long enough
// before NOW to be judged.
constexpr double NOW = R + 48 * H;

// Fixture whose helpers write straight into the store st inherited from ClaudeMoney; each test
// then reads the result back through window_outcomes or compute.
class Savings : public testing::claude_money::ClaudeMoney {
 protected:
  // A logged projection of a window that resets at `reset`.
  void logged(double ts, const std::string& provider, const std::string& win, double reset,
              double used, double projected, const std::string& level) {
    // The forecast-log insert runs inside its own begin/commit pair, so each logged row is
    // committed before the next helper call.
    st.begin();
    store::insert_forecast_log(st, {ts, provider, win, reset, used, projected, 1.0, "high", level});
    st.commit();
  }
  void reading(const std::string& provider, const std::string& win, double ts, double used,
               double reset) {
    // Every reading is tagged with the source "api".
    st.add_limit_sample(provider, win, ts, used, reset, "api");
  }
  // Readings every 5 minutes from `from` to `to`, rising evenly from `lo` to `hi`.
  void climb(const std::string& provider, double from, double to, double lo, double hi,
             double reset) {
    // Number of 300 s steps; the loop runs n + 1 times to include both ends, so one hour gives n =
    // 12 and 13 readings from lo to hi.
    const int n = static_cast<int>((to - from) / 300);
    for (int i = 0; i <= n; ++i)
      reading(provider, "5h", from + i * 300, lo + (hi - lo) * i / n, reset);
  }
  // A warning at 60 % whose calibrated projection is `pc` (the raw one is
  // 60 + 2 * (pc - 60)) and readings up to `peak`. Around it, projections that
  // are no warning: an "info" one, and one at the limit already.
  void warned_window(double pc, double peak, double reset, const std::string& provider = "claude",
                     const std::string& win = "5h") {
    // Any window name other than "5h" is given a week's length.
    const double length = win == "5h" ? L : WEEK;
    // Three readings: 10 % just after the window opens, 60 % at the warning and `peak` an hour
    // before the reset; the tests expect o.peak to be that last value.
    reading(provider, win, reset - length + 600, 10, reset);
    reading(provider, win, reset - 3 * H, 60, reset);
    reading(provider, win, reset - H, peak, reset);
    // Logged a minute before the warning with a projection of 300 but level "info"; the tests
    // still expect warned_at at the "warn" row, so a high projection alone is not a warning.
    logged(reset - 3 * H - 60, provider, win, reset, 55, 300, "info");
    // For pc = 130 this logs a raw 200, which the tests expect to read back as o.projected = 130;
    // for pc = 99.9 the raw 139.8 calibrates under 100, so that window stays quiet.
    logged(reset - 3 * H, provider, win, reset, 60, 60 + 2 * (pc - 60), "warn");
    // This "critical" row comes after the warning, yet warned_at and used_at_warn are expected to
    // come from the 60 % row.
    logged(reset - H / 2, provider, win, reset, 99.2, 150, "critical");
  }
  // A window that reached `top` at `hit` climbing 40 points in the hour
  // before, with $3 of Claude work in that hour, and a quiet logged projection.
  void stopped_window(double reset, double hit, double top) {
    // Thirteen readings from top - 40 to top over the hour before the hit, giving the 40 %/h rate
    // the stop tests expect.
    climb("claude", hit - H, hit, top - 40, top, reset);
    // Priced work in the middle of that hour; $3 over 40 points is the $0.075 a point seen in the
    // stop tests.
    spend(hit - H / 2, 3.0);
    // An "ok" projection, so the window has a logged forecast but no warning.
    logged(hit - 2 * H, "claude", "5h", reset, 20, 50, "ok");
  }
};

TEST_F(Savings, WarnedWindowsAreSavesOrHitsWithTheOvershootCapped) {
  struct Case {
    double pc, peak;
    const char* outcome;
    double overshoot;
    bool slowed;
  };
  // Slowed: the rise after the warning (peak - 60) is at most 0.6 x (pc - 60).
  const Case cases[] = {
      {130, 85, "saved", 30, true},   // 25 <= 42
      {105, 90, "saved", 5, false},   // 30 > 27
      {250, 85, "saved", 100, true},  // 190 points over, capped
      {130, 99.5, "hit", 0, false},   // reached the limit after all
      {99.9, 85, "quiet", 0, false},  // projected under 100 once calibrated
  };
  // Resets 6 h apart keep each 5 h window's readings and rows apart from its neighbours'.
  for (size_t i = 0; i < std::size(cases); ++i)
    warned_window(cases[i].pc, cases[i].peak, R + i * 6 * H);
  // Outcomes come back in reset order, so out[i] matches cases[i].
  const auto out = window_outcomes(st, R - H, NOW);
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& o = out[i];
    SCOPED_TRACE(c.pc);
    EXPECT_EQ(o.resets_at, R + i * 6 * H);
    EXPECT_EQ(o.peak, c.peak);
    EXPECT_EQ(o.outcome, c.outcome);
    EXPECT_EQ(o.overshoot_pct, c.overshoot);
    EXPECT_EQ(o.slowed, c.slowed);
    // Both point figures come from the overshoot: the high one always, the low one only when the
    // window counts as slowed.
    EXPECT_EQ(o.pts_high, c.overshoot);
    EXPECT_EQ(o.pts_low, c.slowed ? c.overshoot : 0);
    // Only the 99.5 peak counts as capped, and only that capped window gets a Stop here.
    EXPECT_EQ(o.capped, c.peak >= 99);
    EXPECT_EQ(o.stop.has_value(), c.peak >= 99);
    if (std::string(c.outcome) == "quiet") {
      EXPECT_FALSE(o.warned_at);
    } else {
      // The warning moment is the "warn" row's timestamp, three hours before each reset.
      EXPECT_EQ(o.warned_at, R + i * 6 * H - 3 * H);
      EXPECT_EQ(o.used_at_warn, 60);
      EXPECT_DOUBLE_EQ(*o.projected, c.pc);
    }
    EXPECT_FALSE(o.usd);  // no Claude tokens to price it with
  }
  // Windows that have not ended RESET_TOL before now are not judged yet.
  EXPECT_EQ(window_outcomes(st, R - H, R + 100).size(), 0u);
}

TEST_F(Savings, ProjectionsWithinTwoMinutesOfOneResetAreOneWindow) {
  // The reset moment of a window moves a little between readings: rows 90 s
  // apart are one window, and its warning may come from either of them.
  reading("claude", "5h", R - 4 * H, 10, R);
  reading("claude", "5h", R - 3 * H, 60, R);
  reading("claude", "5h", R - H, 85, R);
  logged(R - 4 * H, "claude", "5h", R, 10, 40, "ok");
  // Logged with a reset 90 s after R, inside the two-minute tolerance, so it joins R's window and
  // supplies its warning.
  logged(R - 3 * H, "claude", "5h", R + 90, 60, 200, "warn");
  // 300 s off is another window, and one without readings is not judged.
  logged(R - 2 * H, "claude", "5h", R + 300, 70, 400, "warn");
  const auto out = window_outcomes(st, R - H, NOW);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].resets_at, R);
  EXPECT_EQ(out[0].outcome, "saved");
  EXPECT_EQ(out[0].warned_at, R - 3 * H);
  // The raw 200 logged with 60 used calibrates to 130, so the overshoot is 30.
  EXPECT_EQ(out[0].overshoot_pct, 30);
}

TEST_F(Savings, ClaudeSavesArePricedByTheWindowsCostPerPercent) {
  // $3 of work in the window, a peak of 75 %: 30 points are worth 30 x 3 / 75.
  warned_window(130, 75, R);
  // Inside the window (R - 5 h to R), so it counts as the window's cost.
  spend(R - 2 * H, 3.0);
  spend(R + H, 100.0);  // after the window: not its cost
  const auto o = window_outcomes(st, R - H, NOW).at(0);
  ASSERT_TRUE(o.usd);
  EXPECT_NEAR(*o.usd, 1.2, 1e-9);
  EXPECT_NEAR(o.usd_high, 1.2, 1e-9);
  EXPECT_NEAR(o.usd_low, 1.2, 1e-9);  // slowed: 15 <= 42

  // compute over the 7 days before NOW counts the same window into the per-provider and overall
  // figures.
  const Json r = compute(st, 7, NOW);
  EXPECT_NEAR(r["claude"]["usd_high"].get<double>(), 1.2, 1e-9);
  EXPECT_EQ(r["claude"]["windows"], 1);
  EXPECT_EQ(r["saved"], 1);
  EXPECT_EQ(r["slowed"], 1);
  EXPECT_EQ(r["items"].size(), 1u);
  // history_since is the earliest logged projection, warned_window's "info" row at R - 3 h - 60.
  EXPECT_EQ(r["history_since"], R - 3 * H - 60);
}

TEST_F(Savings, StopsPriceThePaceBeforeTheHitPastTheFreeHeadCutByTheTimeLeft) {
  // Extra usage is switched on from W; the later call switches it off at d + H, after D's reset
  // and before E's, so only E counts as refused.
  extra(1, std::nullopt, std::nullopt, 0, W);
  // A: the limit 2 h before the reset at 40 %/h; B: the same stopping at
  // 99.5 % (half a point still free); C: 10 minutes before the reset; D: as
  // A, but work went on for half an hour past the hit and again after the
  // reset; E: as A with extra usage switched off before its reset.
  const double a = R, b = R + 6 * H, c = R + 12 * H, d = R + 18 * H, e = R + 24 * H;
  stopped_window(a, a - 2 * H, 100);
  stopped_window(b, b - 2 * H, 99.5);
  // C hits 10 minutes before its reset, so the 30 min and 1 h scenarios are both cut to the 10
  // minutes left: 40 %/h × 1/6 h = 40/6 points.
  stopped_window(c, c - 600, 100);
  stopped_window(d, d - 2 * H, 100);
  // Work half an hour after D's hit: the tests expect stop_at there, continued_h 0.5 and gap_h
  // 1.5.
  tok(d - 2 * H + 1800, "claude-sonnet-4", 10, 10, 0, 0);
  // Work after D's reset marks it resumed.
  tok(d + 600, "claude-sonnet-4", 10, 10, 0, 0);
  stopped_window(e, e - 2 * H, 100);
  extra(0, std::nullopt, std::nullopt, 0, d + H);

  const auto out = window_outcomes(st, R - H, NOW);
  ASSERT_EQ(out.size(), 5u);
  struct Want {
    double gap_h, continued_h;
    bool resumed;
    double pts[3];
  };
  // Rows A to D: 5 min, 30 min and 1 h at 40 %/h give 40/12, 20 and 40 points, less B's half point
  // still free, and cut to C's 10 minutes left.
  const Want want[] = {
      {2, 0, false, {40.0 / 12, 20, 40}},
      {2, 0, false, {40.0 / 12 - 0.5, 19.5, 39.5}},
      {1.0 / 6, 0, false, {40.0 / 12, 40.0 / 6, 40.0 / 6}},
      {1.5, 0.5, true, {40.0 / 12, 20, 40}},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(out[i].stop);
    const Stop& s = *out[i].stop;
    EXPECT_EQ(out[i].outcome, "quiet");
    EXPECT_TRUE(out[i].capped);
    EXPECT_EQ(s.billable, true);
    EXPECT_NEAR(s.gap_h, want[i].gap_h, 1e-9);
    EXPECT_NEAR(s.continued_h, want[i].continued_h, 1e-9);
    EXPECT_EQ(s.resumed, want[i].resumed);
    ASSERT_TRUE(s.rate_pct_h);
    EXPECT_NEAR(*s.rate_pct_h, 40, 1e-9);
    ASSERT_TRUE(s.scenarios);
    for (int k = 0; k < 3; ++k) {
      const auto& v = (*s.scenarios)[k];
      EXPECT_NEAR(v.pts, want[i].pts[k], 1e-9);
      // $3 over one active hour at 40 points an hour: $0.075 a point.
      ASSERT_TRUE(v.usd);
      EXPECT_NEAR(*v.usd, 0.075 * want[i].pts[k], 1e-9);
      // Claude scenarios carry dollars but no credits.
      EXPECT_FALSE(v.credits);
    }
  }
  EXPECT_EQ(out[3].stop->stop_at, d - 2 * H + 1800);
  EXPECT_EQ(out[3].stop->hit_at, d - 2 * H);
  // E: work past the limit would have been refused, so nothing is priced.
  const Stop& refused = *out[4].stop;
  EXPECT_EQ(refused.billable, false);
  EXPECT_FALSE(refused.rate_pct_h);
  EXPECT_FALSE(refused.scenarios);
  EXPECT_EQ(refused.to_json()["scenarios"], Json::object());

  const Json r = compute(st, 7, NOW);
  // All five windows are capped, but only the four billable ones count as stop windows; E counts
  // as refused.
  EXPECT_EQ(r["capped"], 5);
  EXPECT_EQ(r["stops"]["windows"], 4);
  EXPECT_EQ(r["stops"]["refused"], 1);
  // The latest extra-usage state is off, so the report gives false.
  EXPECT_EQ(r["extra_enabled"], false);
  const Json& by = r["stops"]["claude"]["by"];
  // The per-scenario totals add A to D: 5 min gives 4 × 40/12 less B's 0.5, and 1 h gives 40 +
  // 39.5 + 40/6 + 40.
  EXPECT_NEAR(by["5m"]["pts"].get<double>(), 4 * 40.0 / 12 - 0.5, 1e-9);
  EXPECT_NEAR(by["1h"]["pts"].get<double>(), 40 + 39.5 + 40.0 / 6 + 40, 1e-9);
  EXPECT_NEAR(by["1h"]["usd"].get<double>(), 0.075 * (40 + 39.5 + 40.0 / 6 + 40), 1e-9);
  EXPECT_EQ(by["1h"]["credits"], 0.0);
}

TEST_F(Savings, CodexStopsArePricedThroughThePooledCreditRate) {
  const double s = R + 6 * H, hit = s - 2 * H;
  // Ten spending episodes of 15 credits, half an hour apart, each while a
  // Codex window was at its limit and 1,000 weighted tokens were used: 150
  // credits for 10,000 weighted tokens, 0.015 a token.
  const double e0 = s - 2 * 24 * H;
  // Each episode: a 15-credit fall in the balance over the five minutes before t, a Codex 5h
  // reading at 100 just before t, and a 1,000-token row inside that span.
  for (int k = 0; k < 10; ++k) {
    const double t = e0 + k * 1800;
    st.add_credit("codex", "balance", t - 300, 1000 - 15 * k, "rollout");
    st.add_credit("codex", "balance", t, 1000 - 15 * (k + 1), "rollout");
    reading("codex", "5h", t - 60, 100, e0 + 6 * H);
    store::TokenRow r;
    r.id = "ep" + std::to_string(k);
    r.ts = t - 100;
    r.provider = "codex";
    r.input = 1000;
    st.upsert_tokens({r});
  }
  // The stopped window: 40 points in the hour before the hit, with 2,000
  // weighted tokens: 2000 x 0.015 credits an hour at 40 points an hour.
  climb("codex", hit - H, hit, 60, 100, s);
  store::TokenRow r;
  r.id = "work";
  r.ts = hit - H / 2;
  r.provider = "codex";
  r.input = 2000;
  st.upsert_tokens({r});
  logged(hit - 2 * H, "codex", "5h", s, 20, 50, "ok");

  // Unsets the dollar rate, so credit_usd falls back to 0.04, as the credit_usd test shows.
  testing::EnvGuard usd{{"QUELM_CODEX_CREDIT_USD", std::nullopt}};
  const Json res = compute(st, 7, NOW);
  ASSERT_EQ(res["items"].size(), 1u);
  const Json& stop = res["items"][0]["stop"];
  EXPECT_EQ(stop["billable"], true);  // a balance above 0 at the reset
  EXPECT_EQ(stop["credits_past_limit"], 0.0);
  const double pts[] = {40.0 / 12, 20, 40};
  const char* keys[] = {"5m", "30m", "1h"};
  for (int k = 0; k < 3; ++k) {
    const Json& v = stop["scenarios"][keys[k]];
    EXPECT_NEAR(v["pts"].get<double>(), pts[k], 1e-9);
    // A point costs 2000 × 0.015 / 40 = 0.75 credits, which at $0.04 a credit is $0.03.
    EXPECT_NEAR(v["credits"].get<double>(), 0.75 * pts[k], 1e-9);
    EXPECT_NEAR(v["usd"].get<double>(), 0.03 * pts[k], 1e-9);
  }
  const Json& codex = res["stops"]["codex"];
  EXPECT_EQ(codex["windows"], 1);
  EXPECT_EQ(codex["episodes"], 10);
  // 0.015 credits a token is 15,000 per million.
  EXPECT_NEAR(codex["credits_per_mtok"].get<double>(), 15000, 1e-6);
  // One hour is 40 points: 30 credits, $1.2.
  EXPECT_NEAR(codex["by"]["1h"]["credits"].get<double>(), 30, 1e-9);
  EXPECT_NEAR(codex["by"]["1h"]["usd"].get<double>(), 1.2, 1e-9);
  // The third stop line converts Codex credits; 30 min is 15 cr = $0.6 and 1 h is 30 cr = $1.2,
  // and both print as $1.
  const std::string line = stop_lines(res).at(2);
  EXPECT_EQ(line.substr(0, 28), "  = codex credits / dollars:");
  EXPECT_NE(line.find(" / 15 cr = $1 / 30 cr = $1 (about 15000 credits per M weighted tokens over "
                      "10 spending episodes, $0.04 per credit)"),
            std::string::npos)
      << line;
}

TEST_F(Savings, AGuardStopUnderTheLimitStartsAtTheFirstReadingFromItsMoment) {
  // 55 -> 95 % in the hour before R - 1 h; the guard stopped at R - 1 h
  // with 5 points still free.
  climb("claude", R - 2 * H, R - H, 55, 95, R);
  logged(R - 3 * H, "claude", "5h", R, 20, 50, "ok");
  Json events = Json::array();
  // Each event carries used = 95; the test expects only the "stop" at R - 1 h to mark this window.
  auto event = [&](double ts, const char* kind, const char* win) {
    events.push_back(
        Json{{"ts", ts}, {"provider", "claude"}, {"kind", kind}, {"win", win}, {"used", 95}});
  };
  event(R - 2 * L, "stop", "5h");    // before the window
  event(R - H - 120, "warn", "5h");  // not a block or a stop
  event(R - H, "stop", "5h");
  event(R - H + 60, "block", "7d");  // another window
  // Guard events are read from the key-value entry "guard_events".
  st.kv_set("guard_events", events);
  st.commit();

  const auto o = window_outcomes(st, R - H, NOW).at(0);
  EXPECT_TRUE(o.guarded);
  // A peak of 95 is under 99, so the window is guarded but not capped, yet it still gets a Stop.
  EXPECT_FALSE(o.capped);
  ASSERT_TRUE(o.stop);
  // hit_at is the guard's stop moment, not a limit hit.
  EXPECT_EQ(o.stop->hit_at, R - H);
  EXPECT_EQ(o.stop->stopped_at_pct, 95);
  EXPECT_TRUE(o.stop->guarded);
  ASSERT_TRUE(o.stop->scenarios);
  const double pts[] = {0, 15, 35};  // 40 %/h for 5 min, 30 min, 1 h, less the 5 free points
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*o.stop->scenarios)[k].pts, pts[k], 1e-9);
  EXPECT_FALSE((*o.stop->scenarios)[1].usd);  // no tokens to price it with
}

// A 5h amount whose reset falls within the week before a 7d reset, with up to 120 s of slack,
// belongs to that week. Each week counts as the larger of its own amount and the sum of its parts,
// and anything outside a week adds as it is.
TEST(SavingsDedup, AmountsInsideAWeekCountOnceAsTheLargerOfTheWeekAndItsParts) {
  // X is the reset of the week that started at W.
  constexpr double X = W + WEEK;
  struct Case {
    const char* what;
    std::vector<Amount> items;
    double want;
  };
  // "two 5h" gives max(15, 20 + 10) = 30; 200 s before the week start adds, 15 + 20 = 35; "first
  // week wins" gives max(1, 20) + 50 = 70; "7d_opus" is not a week.
  const Case cases[] = {
      {"5h over 7d", {{"7d", X, 15}, {"5h", X - 2 * H, 20}}, 20},
      {"two 5h", {{"7d", X, 15}, {"5h", X - 2 * H, 20}, {"5h", X - 30 * H, 10}}, 30},
      {"7d larger", {{"5h", X - 2 * H, 5}, {"7d", X, 15}}, 15},
      {"outside any week", {{"7d", X, 15}, {"5h", X - WEEK - 200, 20}}, 35},
      {"just inside", {{"7d", X, 15}, {"5h", X - WEEK - 120, 20}}, 20},
      {"first week wins", {{"7d", X, 1}, {"7d", X + 100, 50}, {"5h", X, 20}}, 70},
      {"no week", {{"5h", X, 20}, {"7d_opus", X, 3}}, 23},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(dedup(c.items), c.want) << c.what;
}

TEST_F(Savings, CodexSavesAreCountedInPointsOncePerWeek) {
  const double week_end = R + 5 * 24 * H;
  // The 7d window ends five days after R, so the 5h window at R lies inside that week.
  warned_window(115, 80, week_end, "codex", "7d");  // 15 points
  warned_window(120, 80, R, "codex", "5h");         // 20 points inside that week
  // Asked five days later, so the weekly window has ended and is judged; max(15, 20) = 20 points.
  Json r = compute(st, 7, NOW + 5 * 24 * H);
  EXPECT_EQ(r["codex"]["points_high"], 20.0);
  EXPECT_EQ(r["codex"]["points_low"], 20.0);
  EXPECT_EQ(r["codex"]["windows"], 2);
  // A second 5h window in the same week: max(15, 20 + 10) = 30.
  warned_window(110, 80, R + 6 * H, "codex", "5h");  // 10 more
  r = compute(st, 7, NOW + 5 * 24 * H);
  EXPECT_EQ(r["codex"]["points_high"], 30.0);
  EXPECT_EQ(r["claude"]["windows"], 0);
}

TEST_F(Savings, ExtraUsageSpentAddsTheRisesOfThePeriod) {
  // With no readings there is nothing to sum.
  EXPECT_TRUE(compute(st, 7, NOW)["extra_spent"].is_null());
  st.add_credit("claude", "extra_used", NOW - 8 * 24 * H, 50, "api");  // before the period
  st.add_credit("claude", "extra_used", NOW - 3 * H, 100, "api");
  EXPECT_TRUE(compute(st, 7, NOW)["extra_spent"].is_null());  // one reading in it
  st.add_credit("claude", "extra_used", NOW - 2 * H, 250, "api");
  st.add_credit("claude", "extra_used", NOW - H, 200, "api");  // a fall is no spending
  st.add_credit("claude", "extra_used", NOW - 60, 400, "api");
  // Inside the period the readings go 100, 250, 200, 400: rises of 150 and 200 make 350, reported
  // as 3.5.
  EXPECT_DOUBLE_EQ(compute(st, 7, NOW)["extra_spent"].get<double>(), 3.5);
}

TEST_F(Savings, AnEmptyStoreScoresNothing) {
  const Json r = compute(st, 30, NOW);
  EXPECT_EQ(r["windows_scored"], 0);
  EXPECT_TRUE(r["extra_enabled"].is_null());
  EXPECT_TRUE(r["history_since"].is_null());
  // The scenario names are listed even with no stops.
  EXPECT_EQ(r["stops"]["scenarios"], Json::array({"5m", "30m", "1h"}));
  EXPECT_TRUE(r["stops"]["codex"]["credits_per_mtok"].is_null());
  EXPECT_EQ(r["stops"]["codex"]["episodes"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // The report's keys keep this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"days", "currency", "extra_enabled", "calibrated",
                                            "history_since", "windows_scored", "saved", "slowed",
                                            "hit", "capped", "guarded", "claude", "codex", "stops",
                                            "extra_spent", "items"}));
  EXPECT_EQ(lines(r), (std::vector<std::string>{
                          "last 30 days: 0 finished windows scored, 0 warned and stayed under the "
                          "limit (0 with clear evidence you slowed down), 0 warned but hit the "
                          "limit anyway",
                          "claude: no avoided overage in this period"}));
}

// Only a finite number above zero, with at most surrounding spaces, is taken; unset, empty, text,
// trailing junk, hex, zero, negative, infinite, NaN and overflowing values all give 0.04.
TEST(SavingsCreditUsd, FallsBackForTextNegativeZeroAndEmptyValues) {
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 0.04}, {"", 0.04},     {"  ", 0.04},      {"abc", 0.04},  {"-1", 0.04},
      {"0", 0.04},          {"0x1", 0.04},  {"0.05abc", 0.04}, {"inf", 0.04},  {"nan", 0.04},
      {"1e999", 0.04},      {"0.05", 0.05}, {" 0.1 ", 0.1},    {"2e-2", 0.02},
  };
  for (const auto& [value, want] : cases) {
    // The guard sets or unsets the variable for this case only.
    testing::EnvGuard env{{"QUELM_CODEX_CREDIT_USD", value}};
    EXPECT_DOUBLE_EQ(credit_usd(), want) << value.value_or("(unset)");
  }
}

// Builds a stops "by" object holding points, dollars and credits for the 5 min, 30 min and 1 h
// scenarios.
Json scenario_by(double p1, double u1, double c1, double p2, double u2, double c2, double p3,
                 double u3, double c3) {
  return Json{{"5m", {{"pts", p1}, {"usd", u1}, {"credits", c1}}},
              {"30m", {{"pts", p2}, {"usd", u2}, {"credits", c2}}},
              {"1h", {{"pts", p3}, {"usd", u3}, {"credits", c3}}}};
}

TEST(SavingsLines, ReportEveryFigureInItsFormat) {
  Json r = {
      {"days", 30.0},
      {"currency", "EUR"},
      {"extra_enabled", false},
      {"calibrated", false},
      {"history_since", nullptr},
      {"windows_scored", 7},
      {"saved", 3},
      {"slowed", 2},
      {"hit", 1},
      {"capped", 2},
      {"guarded", 1},
      {"claude", {{"usd_high", 1234.5}, {"usd_low", 12.4}, {"windows", 2}}},
      {"codex", {{"points_high", 30.0}, {"points_low", 20.4}, {"windows", 1}}},
      {"stops",
       {{"scenarios", {"5m", "30m", "1h"}},
        {"windows", 2},
        {"refused", 1},
        {"claude", {{"windows", 1}, {"by", scenario_by(3.3, 10, 0, 20, 60.4, 0, 40, 1200.6, 0)}}},
        {"codex",
         {{"windows", 1},
          {"by", scenario_by(2.5, 4, 100, 15, 24, 600, 30, 1234, 30850)},
          {"credits_per_mtok", 12.4},
          {"episodes", 14},
          {"usd_per_credit", 0.04}}}}},
      {"extra_spent", 1234.567},
      {"items", Json::array()}};
  // Money prints with thousands separators: whole for ranges and scenarios (1,200.6 → 1,201) and
  // to cents for extra_spent (1,234.567 → 1,234.57); 30.0 days print as 30.
  EXPECT_EQ(lines(r),
            (std::vector<std::string>{
                "last 30 days: 7 finished windows scored, 3 warned and stayed under the limit (2 "
                "with clear evidence you slowed down), 1 warned but hit the limit anyway",
                "claude: potential saving EUR 12 – 1,234 (2 window(s); API-equivalent price, "
                "list-price assumption); extra usage is OFF, so this is work that would have been "
                "refused, not billed",
                "codex: avoided 20 – 30 quota points over 1 window(s) (not converted to credits: "
                "that conversion is too noisy)",
                "stops: 2 window(s) reached the limit, 1 stopped by the guard; 2 with an "
                "estimated saving from stopping, 1 where credits were not available (work would "
                "have been refused, not billed)",
                "  claude spend avoided if you had kept working 5 min / 30 min / 1 h: EUR 10 / "
                "EUR 60 / EUR 1,201",
                "  codex quota points avoided if you had kept working 5 min / 30 min / 1 h: 2 / "
                "15 / 30",
                "  = codex credits / dollars: 100 cr = $4 / 600 cr = $24 / 30,850 cr = $1,234 "
                "(about 12 credits per M weighted tokens over 14 spending episodes, $0.04 per "
                "credit)",
                "claude extra usage actually spent in the period: EUR 1,234.57"}));

  // Calibrated, extra usage on or unknown, no stops, no Codex price.
  r["calibrated"] = true;
  // With extra usage unknown the claude line drops the OFF clause, and calibrated replaces the
  // list-price note.
  r["extra_enabled"] = nullptr;
  // No capped windows removes the stop lines, no Codex windows the codex line, and a null
  // extra_spent its own line, leaving two lines.
  r["capped"] = 0;
  r["guarded"] = 0;
  r["codex"]["windows"] = 0;
  r["extra_spent"] = nullptr;
  // A fractional day count keeps its decimal.
  r["days"] = 7.5;
  const auto l = lines(r);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].substr(0, 14), "last 7.5 days:");
  EXPECT_EQ(l[1],
            "claude: potential saving EUR 12 – 1,234 (2 window(s); API-equivalent price, "
            "calibrated)");
  // With guarded and refused at 0 their clauses go, and with no credits_per_mtok the credit
  // conversion line goes.
  r["capped"] = 1;
  r["stops"]["refused"] = 0;
  r["stops"]["codex"]["credits_per_mtok"] = nullptr;
  EXPECT_EQ(stop_lines(r),
            (std::vector<std::string>{
                "stops: 1 window(s) reached the limit; 2 with an estimated saving from stopping",
                "  claude spend avoided if you had kept working 5 min / 30 min / 1 h: EUR 10 / "
                "EUR 60 / EUR 1,201",
                "  codex quota points avoided if you had kept working 5 min / 30 min / 1 h: 2 / "
                "15 / 30"}));
}

TEST(SavingsLines, DetailsNameEachWindowsStory) {
  // Times print in UTC, so R reads "Mon 10:00".
  testing::claude_money::Tz tz{"UTC0"};
  auto item = [](const char* provider, const char* win, const char* outcome, double peak) {
    WindowOutcome o;
    o.provider = provider;
    o.win = win;
    o.resets_at = R;
    o.outcome = outcome;
    o.peak = peak;
    // capped follows the same 99 % threshold as the scored windows.
    o.capped = peak >= 99;
    return o;
  };
  auto stop = [](double gap_h) {
    Stop s;
    s.hit_at = R - 2 * H;
    s.gap_h = gap_h;
    return s;
  };
  std::vector<WindowOutcome> items;
  auto& saved = items.emplace_back(item("claude", "5h", "saved", 75.4));
  saved.warned_at = R - 3 * H;
  saved.used_at_warn = 60;
  saved.projected = 130;
  saved.overshoot_pct = 30;
  saved.usd = 1.2;
  saved.slowed = true;
  // A Stop that is not billable prints as refused instead of its scenarios.
  auto& refused = items.emplace_back(item("codex", "7d", "quiet", 100));
  refused.stop = stop(2);
  refused.stop->billable = false;
  // Guarded windows are labelled "stop" and capped ones "hit", whatever their outcome field says.
  auto& guarded = items.emplace_back(item("claude", "5h", "quiet", 95));
  guarded.guarded = true;
  guarded.stop = stop(1.5);
  guarded.stop->guarded = true;
  guarded.stop->stopped_at_pct = 95;
  guarded.stop->resumed = true;
  guarded.stop->rate_pct_h = 40;
  // Scenario dollars of 0, 1.125 and 2.625 print rounded as EUR 0 / 1 / 3.
  guarded.stop->scenarios = std::array<ScenarioValue, 3>{ScenarioValue{0, 0.0, std::nullopt},
                                                         ScenarioValue{15, 1.125, std::nullopt},
                                                         ScenarioValue{35, 2.625, std::nullopt}};
  auto& credits = items.emplace_back(item("codex", "5h", "hit", 100));
  credits.warned_at = R - 4 * H;
  credits.used_at_warn = 70;
  credits.projected = 120;
  credits.stop = stop(2);
  // Credits past the limit print to one decimal, 12.3.
  credits.stop->credits_past_limit = 12.34;
  // A gap of zero hours reads "kept working".
  items.emplace_back(item("claude", "5h", "hit", 99.5)).stop = stop(0);
  auto& plain = items.emplace_back(item("claude", "5h", "quiet", 100));
  plain.stop = stop(2);
  plain.stop->rate_pct_h = 30;
  // Zero scenarios without dollars print points only, with no ≈ price.
  plain.stop->scenarios = std::array<ScenarioValue, 3>{};

  Json r = {{"currency", "EUR"}, {"items", Json::array()}};
  for (const auto& o : items) r["items"].push_back(o.to_json());
  EXPECT_EQ(detail_lines(r),
            (std::vector<std::string>{
                "  claude/5h  ended Mon 10:00: saved peak 75%, warned at 60% projecting 130%, "
                "avoided 30 pts ≈ EUR 1, slowed down",
                "  codex/7d  ended Mon 10:00: hit   peak 100%, no credits (would have been "
                "refused)",
                "  claude/5h  ended Mon 10:00: stop  peak 95%, stopped by the guard at 95% (1.5 h "
                "before reset, restarted at reset; 40 pts/h; if you had kept working 5 min / 30 "
                "min / 1 h: 0 / 15 / 35 pts ≈ EUR 0 / 1 / 3)",
                "  codex/5h  ended Mon 10:00: hit   peak 100%, warned at 70% projecting 120%, "
                "reached 100% at Mon 08:00, 12.3 credits spent past it",
                "  claude/5h  ended Mon 10:00: hit   peak 100%, kept working",
                "  claude/5h  ended Mon 10:00: hit   peak 100%, stopped at the limit (2.0 h before "
                "reset; 30 pts/h; if you had kept working 5 min / 30 min / 1 h: 0 / 0 / 0 pts)"}));
}

}  // namespace
}  // namespace quelm::money::savings
