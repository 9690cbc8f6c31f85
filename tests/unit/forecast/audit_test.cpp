#include "quelm/forecast/audit.hpp"

#include <gtest/gtest.h>

#include "forecasts.hpp"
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
    double start = reset - 5 * H;
    for (double t = from; t <= until; t += 600)
      st.add_limit_sample("claude", "5h", start + t, std::min(100.0, per_h * (t - from) / H), reset,
                          "api");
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
  for (auto& r : bt.records) fr.push_back(r["frac"].get<double>());
  EXPECT_EQ(fr, (std::vector<double>{0.25, 0.5, 0.75, 0.25, 0.5}));
  const Json& first = bt.records[0];
  EXPECT_EQ(first["actual"], 50.0);
  EXPECT_FALSE(first["hit"].get<bool>());
  EXPECT_NEAR(first["used"].get<double>(), 12.0, 0.5);
  EXPECT_NEAR(first["avg"].get<double>(), first["used"].get<double>() / 0.25, 1e-9);
  EXPECT_EQ(first["none"], first["used"]);
  EXPECT_TRUE(bt.records[3]["hit"].get<bool>());
  // A reset 119 s in the past is not over yet.
  EXPECT_EQ(backtest(st, T0 + 119).instances, 0);
}

TEST_F(AuditTest, CheckpointWithoutAReadingOfItsOwnInstanceIsSkipped) {
  window(T0, 10);
  // The next instance starts reading only after its 50 % mark.
  window(T0 + 5 * H, 10, 5 * H, 3 * H);
  Backtest bt = backtest(st, T0 + 6 * H + 3 * H);
  int second = 0;
  for (auto& r : bt.records) second += r["actual"] == 20.0;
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
  EXPECT_EQ(live[0]["frac"], 0.25);  // 30 % of the way is nearest the 25 % checkpoint
  EXPECT_EQ(live[0]["actual"], 60.0);
  EXPECT_EQ(live[0]["model"], 80.0);
  EXPECT_EQ(live[0]["basis"], "");
  EXPECT_TRUE(live_records(st, T0 + 100).empty());  // not 120 s past the reset yet
}

TEST(AuditSummary, ErrorsPrecisionRecallAndBias) {
  std::vector<Json> recs = {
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
