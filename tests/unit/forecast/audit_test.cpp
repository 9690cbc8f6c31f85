#include "quelm/forecast/audit.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "forecasts.hpp"
#include "quelm/forecast/audit_report.hpp"
#include "quelm/store/forecast_queries.hpp"
#include "quota_history.hpp"
#include "testing.hpp"

namespace quelm::forecast::audit {
namespace {

using forecast::Reading;
const double H = 3600;
const double T0 = 1'750'000'000;

TEST(AuditInstances, ResetTimesAndGapsSplitReadings) {
  // 1120 is within 120 s of the first reading's reset; 1121 would not be.
  std::vector<Reading> rs = {{1, 10, 1000}, {2, 20, 1100},        {3, 30, 1120},
                             {4, 5, 5000},  {5, 6, std::nullopt}, {6, 7, 5000}};
  auto in = instances(rs);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].resets_at, 1000);
  EXPECT_EQ(in[0].last, 2u);
  EXPECT_EQ(in[1].first, 3u);
  EXPECT_EQ(in[1].last, 3u);
  // After a reading without a reset moment, the same reset opens a new instance.
  EXPECT_EQ(in[2].first, 5u);
  EXPECT_EQ(in[2].resets_at, 5000);
}

class AuditTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  store::Store st{dir / "q.db"};
  // A 5-hour window ending at `reset`, filling at `per_h` points an hour from
  // `from` until `until` (seconds into the window), a reading every 10 min.
  void window(double reset, double per_h, double until = 5 * H, double from = 0) {
    testing::fill_window(st, "claude", "5h", reset, 5 * H, per_h, from, until);
    st.commit();
  }
};

TEST_F(AuditTest, BacktestScoresEndedInstancesAtTheirCheckpoints) {
  window(T0, 10);               // ends at 50 %: three checkpoints
  window(T0 + 5 * H, 35);       // hits 99 % before its 75 % checkpoint, which is skipped
  window(T0 + 10 * H + 60, 5);  // reset still ahead at "now": not counted
  double now = T0 + 10 * H - 100;
  Backtest bt = backtest(st, now);
  EXPECT_EQ(bt.instances, 2);
  std::vector<double> fr;
  for (auto& r : bt.records) fr.push_back(r.frac);
  EXPECT_EQ(fr, (std::vector<double>{0.25, 0.5, 0.75, 0.25, 0.5}));
  const Record& first = bt.records[0];
  EXPECT_EQ(first.actual, 50.0);
  EXPECT_FALSE(first.hit);
  EXPECT_NEAR(first.used, 12.0, 0.5);
  EXPECT_NEAR(first.avg, first.used / 0.25, 1e-9);
  EXPECT_EQ(first.none, first.used);
  EXPECT_TRUE(bt.records[3].hit);
  // A reset 119 s in the past is not over yet.
  EXPECT_EQ(backtest(st, T0 + 119).instances, 0);
}

TEST_F(AuditTest, CheckpointWithoutAReadingOfItsOwnInstanceIsSkipped) {
  window(T0, 10);
  // The next instance starts reading only after its 50 % mark.
  window(T0 + 5 * H, 10, 5 * H, 3 * H);
  Backtest bt = backtest(st, T0 + 6 * H + 3 * H);
  int second = 0;
  for (auto& r : bt.records) second += r.actual == 20.0;
  EXPECT_EQ(second, 1);  // only the 75 % checkpoint
}

TEST_F(AuditTest, LoggingIntervalAndLiveScoring) {
  const forecast::WindowForecast f = testing::forecast_for("claude", "5h")
                                         .used(30)
                                         .resets_at(T0)
                                         .projected(80, std::nullopt)
                                         .confidence("medium");
  double start = T0 - 5 * H;
  EXPECT_EQ(log_forecasts(st, {f}, start + 1.5 * H), 1);        // 30 % of the window
  EXPECT_EQ(log_forecasts(st, {f}, start + 1.5 * H + 600), 0);  // 10 minutes later
  EXPECT_EQ(log_forecasts(st, {f}, start + 1.5 * H + 900), 1);  // 15 minutes later
  EXPECT_EQ(log_forecasts(st, {f}, start + 4.75 * H), 1);       // 95 %: logged, never scored
  forecast::WindowForecast rolled = f;
  rolled.win = "7d";
  rolled.rolled_over = true;
  EXPECT_EQ(log_forecasts(st, {rolled}, start), 0);
  window(T0, 12);
  auto live = live_records(st, T0 + 200);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].frac, 0.25);  // 30 % of the way is nearest the 25 % checkpoint
  EXPECT_EQ(live[0].actual, 60.0);
  EXPECT_EQ(live[0].model, 80.0);
  EXPECT_EQ(live[0].basis, "");
  EXPECT_TRUE(live_records(st, T0 + 100).empty());  // not 120 s past the reset yet
}

TEST_F(AuditTest, LiveFinalValueIsThePeakOfReadingsWithinTheResetTolerance) {
  // Reset moments that jitter by a minute either way belong to the logged
  // window; one 121 s off does not, however high it reads.
  st.add_limit_sample("claude", "5h", T0 - 4 * H, 10, T0 - 60, "api");
  st.add_limit_sample("claude", "5h", T0 - 3 * H, 50, T0 + 60, "api");
  st.add_limit_sample("claude", "5h", T0 - 2 * H, 70, T0 + 121, "api");
  st.add_limit_sample("claude", "5h", T0 - 1 * H, 20, T0 + 120, "api");
  st.begin();
  store::insert_forecast_log(st, {T0 - 3 * H, "claude", "5h", T0, 30, 60, 10, "high", "ok"});
  store::insert_forecast_log(st,
                             {T0 - 3 * H + 60, "claude", "5h", T0 + 400, 30, 60, 10, "high", "ok"});
  st.commit();
  auto live = live_records(st, T0 + 1000);
  ASSERT_EQ(live.size(), 1u);  // no reading announces a reset near T0 + 400
  EXPECT_EQ(live[0].actual, 50.0);
}

TEST(AuditSummary, ErrorsPrecisionRecallAndBias) {
  std::vector<Record> recs = {
      make_rec("claude", "5h", 0.5, 2.5 * H, 5 * H, 5 * H, 50, 120, 100, "high", "active"),
      make_rec("claude", "5h", 0.5, 2.5 * H, 5 * H, 5 * H, 40, 110, 60, "low", "active"),
      make_rec("claude", "5h", 0.25, 1.25 * H, 5 * H, 5 * H, 20, 70, 100, "low", "wall"),
  };
  auto rows = summarize(recs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["frac"], 0.25);
  const Json& half = rows[1];
  std::vector<std::string> keys;
  for (auto it = half.begin(); it != half.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "win", "frac", "n", "hits", "mae_model",
                                            "p_model", "r_model", "mae_avg", "p_avg", "r_avg",
                                            "mae_none", "p_none", "r_none", "bias_model"}));
  EXPECT_EQ(half["n"], 2);
  EXPECT_EQ(half["hits"], 1);
  EXPECT_DOUBLE_EQ(half["mae_model"].get<double>(), (0 + 40) / 2.0);
  EXPECT_DOUBLE_EQ(half["p_model"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(half["r_model"].get<double>(), 1.0);
  EXPECT_TRUE(half["p_none"].is_null());  // "no change" never calls a hit
  EXPECT_DOUBLE_EQ(half["r_none"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(half["bias_model"].get<double>(), (0 + 40) / 2.0);
  auto all = summarize(recs, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].contains("frac"));
  EXPECT_EQ(all[0]["n"], 3);
}

// The two header lines of every score table.
const std::string HEAD =
    "window        at    n  hit |   MAE pts (lower=better)   |   bias |   warn precision    |  "
    "   warn recall    \n"
    "                           |    model     avg    none   |  model |  model   avg  none  |  "
    "model   avg  none\n";

TEST(AuditText, TableVerdictAndConfidenceByHand) {
  // t = frac of a 5-hour window that resets at 5 h, so the elapsed share is frac.
  auto rec = [](double frac, double used, double model, double actual, const char* conf) {
    return make_rec("claude", "5h", frac, frac * 5 * H, 5 * H, 5 * H, used, model, actual, conf,
                    "b");
  };
  // avg = used / frac: 80, 40, 100.
  std::vector<Record> recs = {rec(0.25, 20, 120, 100, "high"), rec(0.25, 10, 50, 40, "medium"),
                              rec(0.5, 50, 110, 60, "low")};
  const auto rows = summarize(recs);
  EXPECT_EQ(render(rows, "T") + "\n",
            "T\n" + HEAD +
                "claude/5h    25%    2    1 |      5.0    10.0    55.0   |    5.0 |   100%     -  "
                "   -  |   100%    0%    0%\n"
                "claude/5h    50%    1    0 |     40.0    40.0    10.0   |   40.0 |     0%    0%  "
                "   -  |      -     -     -\n");
  EXPECT_EQ(render(summarize(recs, false), "all") + "\n",
            "all\n" + HEAD +
                "claude/5h    all    3    1 |     16.7    20.0    40.0   |   16.7 |    50%    0%  "
                "   -  |   100%    0%    0%\n");
  EXPECT_EQ(render({}, "LIVE"), "LIVE: nothing to score yet");
  // At 50 % the model ties the average (40.0 each): a tie counts for the model.
  EXPECT_EQ(verdict(rows),
            "model beats 'average so far' in 2/2 cells and 'no change' in 1/2 (by mean absolute "
            "error, weighted by nothing; small n is noisy)");
  EXPECT_EQ(verdict({}), "");
  // Calls only (model >= 100): the medium record made none, so its line is left out.
  EXPECT_EQ(confidence_table(recs),
            "confidence label vs reality (raw 'will hit the limit' calls):\n"
            "  high    n=1    came true 100%\n"
            "  low     n=1    came true 0%");
  EXPECT_EQ(confidence_table({recs[1]}), "");
}

// Three ended 5-hour instances, worked out by hand (a reading every 10 min,
// so at each checkpoint the rate is the active rate of the last hour, the
// fill rate, with high confidence):
//   R1: 12 %/h from the start, ends at 60 %. At 25 % (t=4500 s) the newest
//       reading is at 4200 s: used 14, model 14 + 12 x 3.75 = 59, avg 56; at
//       50 %: 30, 60, 60; at 75 % (13200 s): 44, 59, 58.67.
//   R2: 30 %/h, reads 100 % from 12000 s on (a hit). At 25 %: 35, 147.5,
//       140; at 50 %: 75, 150, 150; at 75 % it already reads 100: skipped.
//   R3: reads only from 80 % of the way on, so every checkpoint's newest
//       reading is R2's: all skipped, but the instance counts.
class AuditByHand : public AuditTest {
 protected:
  const double R1 = T0, R2 = T0 + 10 * H, R3 = T0 + 20 * H, now = R3 + 121;
  void SetUp() override {
    window(R1, 12);
    window(R2, 30);
    window(R3, 10, 5 * H, 4 * H);
  }
  void log_row(double reset, double frac, double used, double projected, const char* conf) {
    st.begin();
    store::insert_forecast_log(
        st, {reset - 5 * H + frac * 5 * H, "claude", "5h", reset, used, projected, 1, conf, "ok"});
    st.commit();
  }
};

TEST_F(AuditByHand, BacktestRecords) {
  Backtest bt = backtest(st, now);
  EXPECT_EQ(bt.instances, 3);
  struct Want {
    double frac, used, model, avg, actual;
  } want[] = {{0.25, 14, 59, 56, 60},
              {0.5, 30, 60, 60, 60},
              {0.75, 44, 59, 44 / 0.75, 60},
              {0.25, 35, 147.5, 140, 100},
              {0.5, 75, 150, 150, 100}};
  ASSERT_EQ(bt.records.size(), std::size(want));
  for (size_t i = 0; i < bt.records.size(); ++i) {
    const Record& r = bt.records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.frac, want[i].frac);
    EXPECT_NEAR(r.used, want[i].used, 1e-9);
    EXPECT_NEAR(r.model, want[i].model, 1e-9);
    EXPECT_NEAR(r.avg, want[i].avg, 1e-9);
    EXPECT_EQ(r.actual, want[i].actual);
    EXPECT_EQ(r.hit, want[i].actual >= HIT);
    EXPECT_EQ(r.conf, "high");
    EXPECT_EQ(r.basis, "active (last 60m)");
  }
  // Per checkpoint: at 25 % the errors are (1, 0), (4, 0) and (46, 65).
  auto rows = summarize(bt.records);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NEAR(rows[0]["mae_model"].get<double>(), 0.5, 1e-9);
  EXPECT_NEAR(rows[0]["mae_avg"].get<double>(), 2.0, 1e-9);
  EXPECT_NEAR(rows[0]["mae_none"].get<double>(), 55.5, 1e-9);
  EXPECT_NEAR(rows[0]["bias_model"].get<double>(), -0.5, 1e-9);
  EXPECT_EQ(rows[0]["p_model"], 1.0);
  EXPECT_EQ(rows[0]["r_model"], 1.0);
  EXPECT_EQ(rows[0]["r_none"], 0.0);
  EXPECT_TRUE(rows[2]["p_model"].is_null());  // no call at 75 %
  EXPECT_TRUE(rows[2]["r_model"].is_null());  // and no hit
  auto all = summarize(bt.records, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NEAR(all[0]["mae_model"].get<double>(), 2.0 / 5, 1e-9);
  EXPECT_NEAR(all[0]["mae_avg"].get<double>(), (4 + 0 + 0 + 0 + (60 - 44 / 0.75)) / 5, 1e-9);
  EXPECT_NEAR(all[0]["mae_none"].get<double>(), (46 + 30 + 16 + 65 + 25) / 5.0, 1e-9);
  EXPECT_NEAR(all[0]["bias_model"].get<double>(), -2.0 / 5, 1e-9);
}

TEST_F(AuditByHand, ReportWithLiveLogAndDetails) {
  log_row(R1, 0.05, 5, 70, "low");        // too early in its window: not scored
  log_row(R1, 0.375, 20, 70, "medium");   // halfway between 25 % and 50 %: scored at 25 %
  log_row(R1, 0.625, 30, 110, "high");    // halfway between 50 % and 75 %: scored at 50 %
  log_row(R1, 0.95, 59, 60, "high");      // too late: not scored
  log_row(R2, 0.5, 99.5, 120, "high");    // already at the limit: not scored
  log_row(now + H, 0.5, 10, 20, "high");  // its window is still open
  ReportOptions o;
  o.details = true;
  const std::string text = report(st, now, o);
  EXPECT_EQ(text,
            "BACKTEST: forecasts replayed 'as of' 25/50/75% through 3 stored windows (5 scored "
            "forecasts)\n" +
                HEAD +
                "claude/5h    25%    2    1 |      0.5     2.0    55.5   |   -0.5 |   100%  100%  "
                "   -  |   100%  100%    0%\n"
                "claude/5h    50%    2    1 |      0.0     0.0    27.5   |    0.0 |   100%  100%  "
                "   -  |   100%  100%    0%\n"
                "claude/5h    75%    1    0 |      1.0     1.3    16.0   |   -1.0 |      -     -  "
                "   -  |      -     -     -\n"
                "\n"
                "all checkpoints combined\n" +
                HEAD +
                "claude/5h    all    5    2 |      0.4     1.1    36.4   |   -0.4 |   100%  100%  "
                "   -  |   100%  100%    0%\n"
                "\n"
                "model beats 'average so far' in 3/3 cells and 'no change' in 3/3 (by mean "
                "absolute error, weighted by nothing; small n is noisy)\n"
                "\n"
                "confidence label vs reality (raw 'will hit the limit' calls):\n"
                "  high    n=2    came true 100%\n"
                "\n"
                "calibration stored (live warnings quote it): claude:5h raw 100% (n=2)\n"
                "\n"
                "LIVE LOG: 2 logged projections whose window has ended\n" +
                HEAD +
                "claude/5h    25%    1    0 |     10.0     6.7    40.0   |   10.0 |      -     -  "
                "   -  |      -     -     -\n"
                "claude/5h    50%    1    0 |     40.0    12.0    30.0   |   40.0 |     0%     -  "
                "   -  |      -     -     -\n"
                "\n"
                "worst misses (|min(model,100) - actual|):\n"
                "  claude/5h at 25%: used 14%, model 59%, avg 56%, actual 60%  [high; active (last "
                "60m)]\n"
                "  claude/5h at 75%: used 44%, model 59%, avg 59%, actual 60%  [high; active (last "
                "60m)]\n"
                "  claude/5h at 50%: used 30%, model 60%, avg 60%, actual 60%  [high; active (last "
                "60m)]\n"
                "  claude/5h at 25%: used 35%, model 148%, avg 140%, actual 100%  [high; active "
                "(last 60m)]\n"
                "  claude/5h at 50%: used 75%, model 150%, avg 150%, actual 100%  [high; active "
                "(last 60m)]\n");
  // The report stored the calibration it printed.
  EXPECT_EQ((*st.kv_get("calibration"))["claude:5h"]["n_raw"], 2);
  EXPECT_EQ(*st.kv_get("calibration_ts"), now);
}

TEST_F(AuditTest, ReportWithNothingScoredYet) {
  testing::EnvGuard tz({{"TZ", "UTC"}});
  tzset();
  const std::string tail =
      ", none scored yet (a window must end first; 5h windows score within hours). Run `quelm "
      "watch` to keep logging.\n";
  EXPECT_EQ(report(st, T0, {}),
            "BACKTEST: forecasts replayed 'as of' 25/50/75% through 0 stored windows (0 scored "
            "forecasts): nothing to score yet\n"
            "\n"
            "LIVE LOG: 0 projections logged" +
                tail);
  // Logged, but the window has not ended: when the log began (T0 is 2025-06-15 15:06:40 UTC).
  const forecast::WindowForecast f =
      testing::forecast_for("claude", "5h").used(30).resets_at(T0 + H).projected(80, 55);
  log_forecasts(st, {f}, T0);
  std::string text = report(st, T0 + 60, {});
  EXPECT_EQ(text.substr(text.find("LIVE LOG")),
            "LIVE LOG: 1 projections logged since 06-15 15:06" + tail);
  // --details without records adds nothing; --provider leaves the other provider out.
  window(T0, 12);
  ReportOptions codex;
  codex.provider = "codex";
  codex.details = true;
  text = report(st, T0 + H, codex);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "BACKTEST: forecasts replayed 'as of' 25/50/75% through 0 stored windows (0 scored "
            "forecasts): nothing to score yet");
  EXPECT_EQ(text.find("worst misses"), std::string::npos);
  codex.provider = "claude";
  EXPECT_NE(report(st, T0 + H, codex).find("through 1 stored windows (3 scored forecasts)\n"),
            std::string::npos);
}

TEST_F(AuditTest, ReplayReadsOnlyTheForecastsReach) {
  // Forty days of 5-hour windows, one a day at alternating rates, then an
  // observed cadence that the "auto" and "observed" modes learn over 30 days.
  for (int day = 40; day >= 1; --day) window(T0 - day * 86400, day % 2 ? 10 : 25);
  const double now = T0;
  for (ResetMode mode : RESET_MODES) {
    SCOPED_TRACE(text(mode));
    Backtest bt = backtest(st, now, std::nullopt, FRACTIONS, mode);
    ASSERT_EQ(bt.instances, 40);
    // Every record as a replay over the whole history up to its checkpoint gives it.
    const std::vector<Reading> all = st.limit_samples("claude", "5h");
    size_t k = 0;
    for (const Instance& inst : instances(all)) {
      for (double fr : FRACTIONS) {
        const double t = inst.resets_at - 5 * H + fr * 5 * H;
        std::vector<Reading> upto;
        for (const Reading& r : all)
          if (r.ts <= t) upto.push_back(r);
        if (upto.empty() || upto.size() - 1 < inst.first || upto.back().used_pct >= HIT) continue;
        auto f = forecast_window(st, "claude", "5h", t, mode, &upto, false);
        if (!f || f->rolled_over || !f->projected_at_reset) continue;
        ASSERT_LT(k, bt.records.size());
        EXPECT_EQ(bt.records[k].model, *f->projected_at_reset);
        EXPECT_EQ(bt.records[k].basis, f->rate_basis);
        ++k;
      }
    }
    EXPECT_EQ(k, bt.records.size());
    EXPECT_GT(k, 100u);
  }
}

TEST_F(AuditTest, CalibrationIsStoredPerWindow) {
  window(T0, 30);  // hits 100 %: raw calls come true
  EXPECT_TRUE(calibration_due(st, T0 + H));
  Json cal = calibrate(st, T0 + H);
  ASSERT_TRUE(cal.contains("claude:5h"));
  EXPECT_GE(cal["claude:5h"]["n_raw"].get<int>(), 1);
  EXPECT_EQ(cal["claude:5h"]["p_raw"], 1.0);
  EXPECT_EQ(cal["claude:5h"]["ts"], T0 + H);
  EXPECT_EQ(*st.kv_get("calibration"), cal);
  EXPECT_FALSE(calibration_due(st, T0 + H + CALIBRATE_EVERY_S));
  EXPECT_TRUE(calibration_due(st, T0 + H + CALIBRATE_EVERY_S + 1));
}

}  // namespace
}  // namespace quelm::forecast::audit
