/*
 * Tests the forecasting module against readings fixed relative to NOW. Each reading holds a
 * percent of a limit used and an optional reported reset moment. Tests put readings into a
 * temporary store, run forecast_window, forecast_all or the lower-level rate and cadence helpers,
 * and check rates, confidence, levels, reasons, advice and the dictionary form. The Forecaster
 * fixture shares one store per test. Table-driven tests open a fresh TempDir and Store for each
 * case so that one case's readings never reach another. Credit rows added with add_credit change
 * the level, the reasons and the overage detail.
 */
#include "quelm/forecast/forecast.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "forecasts.hpp"
#include "testing.hpp"

namespace quelm::forecast {
namespace {

// Every timestamp below is an offset from this fixed instant, so results don't depend on the
// clock.
constexpr double NOW = 1750000000;
constexpr double H = 3600;
// The reason expected for a claude window with no extra_enabled credit row stored.
const char* UNKNOWN_EXTRA =
    "extra usage unknown: run `quelm poll-claude` or check Settings > Usage on claude.ai";

class Forecaster : public ::testing::Test {
 protected:
  testing::TempDir dir;
  store::Store st{dir / "quelm.db"};

  // Stores a reading as is, past the store's write rules.
  void put(const std::string& provider, const std::string& win, double ts, double used,
           std::optional<double> resets) {
    st.begin();
    // Raw insert through the connection, with the source column fixed to 'api'.
    auto s = st.conn().prepare(
        "INSERT INTO limit_samples (ts, provider, win, used_pct, resets_at, source) "
        "VALUES (?, ?, ?, ?, ?, 'api')");
    s.bind_all(ts, provider, win, used, resets);
    s.run();
  }
  void claude(const std::string& win, double ts, double used, std::optional<double> resets) {
    put("claude", win, ts, used, resets);
  }
  // nullopt stores nothing, which leaves extra usage unknown; true and false are stored as 1 and 0
  // a minute before NOW.
  void extra_usage(std::optional<bool> on) {
    if (on) st.add_credit("claude", "extra_enabled", NOW - 60, *on ? 1 : 0, "api");
  }
  // A missing forecast fails the expectation with provider/win in the message and yields a default
  // WindowForecast, so the calling test can go on.
  WindowForecast fc(const std::string& provider, const std::string& win,
                    ResetMode mode = ResetMode::Reported) {
    auto f = forecast_window(st, provider, win, NOW, mode);
    EXPECT_TRUE(f) << provider << "/" << win;
    return f ? *f : WindowForecast{};
  }
};

TEST(Levels, TextsRoundTripInRisingOrderAndOthersAreRejected) {
  const std::vector<std::string> level_texts = {"ok", "info", "warn", "critical"};
  ASSERT_EQ(std::size(LEVELS), level_texts.size());
  for (size_t i = 0; i < level_texts.size(); ++i) {
    EXPECT_EQ(text(LEVELS[i]), level_texts[i]);
    EXPECT_EQ(parse_level(level_texts[i]), LEVELS[i]);
    if (i > 0) {
      EXPECT_LT(LEVELS[i - 1], LEVELS[i]) << level_texts[i];
    }
  }
  const std::vector<std::string> mode_texts = {"reported", "auto", "observed"};
  ASSERT_EQ(std::size(RESET_MODES), mode_texts.size());
  for (size_t i = 0; i < mode_texts.size(); ++i) {
    EXPECT_EQ(text(RESET_MODES[i]), mode_texts[i]);
    EXPECT_EQ(parse_reset_mode(mode_texts[i]), RESET_MODES[i]);
  }
  // Parsing is exact: case, trailing space and the empty string all fail, and so does an observed
  // reset_source text, which is output only and not a mode.
  for (const char* other : {"block", "", "Warn", "warn ", "observed(5h cadence, n=4)"}) {
    EXPECT_FALSE(parse_level(other)) << other;
    EXPECT_FALSE(parse_reset_mode(other)) << other;
  }
}

// Gaps longer than 900 s count as 900 s of activity. Case three: NOW-2H to NOW-600 counts 900 s
// with gain 3, and NOW-600 to NOW counts 600 s with gain 1, so 4 points over 1500 s. Readings
// before that newest pre-hour one are ignored.
TEST(Rates, ActiveRateCountsCloseReadingsOnly) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    double active_s, gain, rate;
  } cases[] = {
      {"single reading in the last hour and none before", {{NOW - 600, 40, {}}}, 0, 0, 0},
      {"readings every 20 minutes count 900 s each",
       {{NOW - 3600, 10, {}}, {NOW - 2400, 12, {}}, {NOW - 1200, 14, {}}, {NOW, 16, {}}},
       2700,
       6,
       8},
      {"the newest reading before the hour opens the first interval",
       {{NOW - 3 * H, 0, {}}, {NOW - 2 * H, 10, {}}, {NOW - 600, 13, {}}, {NOW, 14, {}}},
       900 + 600,
       4,
       4 / (1500.0 / 3600)},
      {"a fall adds no gain but its time is active",
       {{NOW - 1200, 50, {}}, {NOW - 600, 2, {}}, {NOW, 5, {}}},
       1200,
       3,
       9},
      {"under 180 active seconds gives no rate", {{NOW - 100, 1, {}}, {NOW, 9, {}}}, 100, 8, 0},
      {"equal timestamps are skipped",
       {{NOW - 600, 1, {}}, {NOW - 600, 7, {}}, {NOW, 9, {}}},
       600,
       2,
       12},
  };
  // Under 180 active seconds, active_s and gain are still reported but rate is 0, as the 100 s
  // case shows.
  for (const auto& c : cases) {
    auto r = active_rate(c.readings, NOW);
    EXPECT_DOUBLE_EQ(r.active_s, c.active_s) << c.name;
    EXPECT_DOUBLE_EQ(r.gain, c.gain) << c.name;
    EXPECT_NEAR(r.rate, c.rate, 1e-9) << c.name;
  }
}

TEST(Rates, WallRateMeasuresSpanToNow) {
  std::vector<Reading> r = {
      {NOW - 10 * 86400, 90, {}}, {NOW - 4 * H, 10, {}}, {NOW - 2 * H, 4, {}}, {NOW - H, 8, {}}};
  // The 10-day-old reading falls outside the default span. From NOW-4H only rises count: 10 to 4
  // adds nothing and 4 to 8 adds 4, so 4 points over the 4 h to NOW gives 1 %/h.
  auto w = wall_rate(r, NOW);
  EXPECT_DOUBLE_EQ(w.span_s, 4 * H);
  EXPECT_DOUBLE_EQ(w.rate, 1.0);
  // With a 1.5-hour span only the NOW-H reading is left, and one reading gives no span and no
  // rate.
  auto one = wall_rate(r, NOW, 1.5 * H);
  EXPECT_EQ(one.rate, 0.0);
  EXPECT_EQ(one.span_s, 0.0);
}

// Readings of a window that fills from 0 to 30 % and is refilled every
// `period_h` hours; each refill is reported as a drop half an hour long.
std::vector<Reading> cadence(double period_h, int cycles, double end) {
  // For period 6 each cycle has 12 readings 1800 s apart, ending at 27.5 %. The next cycle's 0 %
  // reading makes the drop. The "- 1" keeps a reading off the next cycle's start. Each reading's
  // reported reset is t0 + 5 h whatever the period.
  std::vector<Reading> out;
  double start = end - cycles * period_h * H;
  for (int c = 0; c < cycles; ++c) {
    double t0 = start + c * period_h * H;
    for (double t = t0; t < t0 + period_h * H - 1; t += 1800)
      out.push_back({t, 30 * (t - t0) / (period_h * H), t0 + 5 * H});
  }
  return out;
}

TEST(Cadence, DropsAndObservedReset) {
  // The 50 to 48 step isn't reported, while 48 to 10 and 12 to 9 are. Each drop carries the
  // previous reading's time as t_lo and the dropping reading's reported reset, if any.
  auto drops =
      find_drops({{1, 50, 100.0}, {2, 48, 100.0}, {3, 10, 100.0}, {4, 12, {}}, {5, 9, {}}});
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].t, 3);
  EXPECT_EQ(drops[0].t_lo, 2);
  EXPECT_EQ(drops[0].from, 48);
  EXPECT_EQ(drops[0].to, 10);
  EXPECT_EQ(drops[0].reported_resets_at, 100.0);
  EXPECT_EQ(drops[1].t, 5);
  EXPECT_FALSE(drops[1].reported_resets_at);

  // Four refills six hours apart: a steady cadence, the next reset after now.
  auto obs = observed_reset(cadence(6, 5, NOW - H), 5 * H, NOW);
  ASSERT_TRUE(obs);
  EXPECT_DOUBLE_EQ(obs->median_s, 6 * H);
  EXPECT_EQ(obs->intervals, 3);
  EXPECT_DOUBLE_EQ(obs->cv, 0);
  EXPECT_GT(obs->next_reset, NOW);
  EXPECT_LE(obs->next_reset, NOW + 6 * H);
  EXPECT_DOUBLE_EQ(std::fmod(obs->next_reset - (NOW - H), 6 * H), 0);

  // Three drops are too few.
  EXPECT_FALSE(observed_reset(cadence(6, 4, NOW), 5 * H, NOW));
  // Intervals of 5, 5 and 6 hours vary by more than 8 %.
  std::vector<Reading> uneven;
  double t = NOW - 20 * H;
  // Each refill is a 40 % reading followed half an hour later by 0 %.
  for (double gap : {0.0, 5 * H, 5 * H, 6 * H}) {
    t += gap;
    uneven.push_back({t - 1800, 40, {}});
    uneven.push_back({t, 0, {}});
  }
  EXPECT_FALSE(observed_reset(uneven, 5 * H, NOW));
  // A drop that comes more than 3 h after the reading before it is a gap in
  // the data, not a refill.
  std::vector<Reading> gappy;
  // Five drops 6 h apart, each preceded by a reading 4 h earlier.
  for (int k = 0; k < 5; ++k) {
    gappy.push_back({NOW - 30 * H + k * 6 * H - 4 * H, 40, {}});
    gappy.push_back({NOW - 30 * H + k * 6 * H, 0, {}});
  }
  EXPECT_FALSE(observed_reset(gappy, 5 * H, NOW));
}

// ShortWindowRates, trace of case two. 10 % to 28 % across a one-hour gap counts 900 s with gain
// 18. Four 15-minute steps of 3 points follow, so 30 points over 4500 s gives 24 %/h. Projected is
// 40 + 24 x 3 = 112. Calibrated is 40 + 24 x 1.5 = 76, using half the time left. Run-out comes at
// 60 / 24 = 2.5 h, and the safe rate is 60 / 3 = 20.
TEST_F(Forecaster, ShortWindowRates) {
  struct Case {
    const char* name;
    double resets_in_h;
    std::vector<std::pair<double, double>> readings;  // (seconds before now, used)
    double rate, rate_active, active;
    const char* confidence;
    const char* basis;
    Level level;
    std::vector<std::string> reasons, advice;
  } cases[] = {
      {"2 h in, newest reading over an hour old: window average, low confidence",
       3,
       {{2 * H, 10}, {1.5 * H, 30}, {65 * 60, 40}},
       20,
       0,
       0,
       "low",
       "average since window start (only 0m of recent activity)",
       Level::Info,
       {"on pace to hit 100% before reset (projected 100%, calibrated 70.0%)",
        "low-confidence projection (average since window start (only 0m of recent activity))"},
       {}},
      {"active in the last hour: active rate, high confidence",
       3,
       {{2 * H, 10}, {60 * 60, 28}, {45 * 60, 31}, {30 * 60, 34}, {15 * 60, 37}, {0, 40}},
       24,
       24,
       4500,
       "high",
       "active (last 60m)",
       Level::Warn,
       {"on pace to hit 100% before reset (projected 112%, calibrated 76.0%)", UNKNOWN_EXTRA},
       {"run-out in ~2h30m, 30m before reset",
        "slow to ≤20.0%/h (now 24.0%/h) to stay inside the window"}},
      {"active but under 10 minutes, without a window average yet",
       4.75,
       {{300, 1}, {0, 2}},
       12,
       12,
       300,
       "low",
       "active (last 60m)",
       Level::Ok,
       {},
       {}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    const double resets = NOW + c.resets_in_h * H;
    for (auto [ago, used] : c.readings)
      s.add_limit_sample("claude", "5h", NOW - ago, used, resets, "api");
    auto f = forecast_window(s, "claude", "5h", NOW);
    ASSERT_TRUE(f) << c.name;
    EXPECT_NEAR(f->rate, c.rate, 1e-9) << c.name;
    EXPECT_NEAR(f->rate_active, c.rate_active, 1e-9) << c.name;
    // A window average is expected only once at least half an hour of the 5-hour window has
    // passed; 4.75 h to reset means 15 minutes in.
    EXPECT_EQ(f->rate_avg.has_value(), c.resets_in_h <= 4.5) << c.name;
    EXPECT_EQ(f->confidence, c.confidence) << c.name;
    EXPECT_EQ(f->rate_basis, c.basis) << c.name;
    EXPECT_EQ(f->level, c.level) << c.name;
    EXPECT_EQ(f->reasons, c.reasons) << c.name;
    EXPECT_EQ(f->advice, c.advice) << c.name;
    EXPECT_FALSE(f->notify) << c.name;
  }
}

TEST_F(Forecaster, WeeklyWindowUsesWallClockAndRecentPace) {
  struct Case {
    const char* name;
    double history_h;
    bool recent_burst;
    double rate;
    const char* confidence;
    const char* basis;
  } cases[] = {
      {"2 days of history", 48, false, 0.5, "medium", "wall-clock (48h history)"},
      {"3 days of history", 72, false, 0.5, "high", "wall-clock (72h history)"},
      {"3 days and a faster last 90 minutes", 72, true, (6.0 * 6 + 0.625 * 90) / 96, "high",
       "last 90m pace 6.0%/h for the next 6h, then 72h average 0.6%/h"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    const double resets = NOW + 96 * H;
    // One reading every 2 hours rising 1 point each, the newest at now.
    double used = 0;
    // With a burst the steady series stops 2 h ago, so only burst readings lie in the last 90
    // minutes.
    for (double ago = c.history_h; ago >= (c.recent_burst ? 2 : 0); ago -= 2)
      s.add_limit_sample("claude", "7d", NOW - ago * H, used++, resets, "api");
    if (c.recent_burst) {
      used = 35;
      for (double ago : {90.0, 60.0, 30.0, 0.0}) {
        used += ago == 90 ? 1 : 3;
        s.add_limit_sample("claude", "7d", NOW - ago * 60, used, resets, "api");
      }
    }
    auto f = forecast_window(s, "claude", "7d", NOW);
    ASSERT_TRUE(f) << c.name;
    EXPECT_NEAR(f->rate, c.rate, 1e-9) << c.name;
    EXPECT_EQ(f->confidence, c.confidence) << c.name;
    EXPECT_EQ(f->rate_basis, c.basis) << c.name;
    ASSERT_TRUE(f->projected_at_reset);
    EXPECT_NEAR(*f->projected_at_reset, *f->used + c.rate * 96, 1e-9) << c.name;
    EXPECT_NEAR(*f->projected_calibrated, *f->used + c.rate * 48, 1e-9) << c.name;
  }
}

TEST_F(Forecaster, ClassificationByOverage) {
  // A weekly window 10 % elapsed at 40 %, projected between 100 and 160 %:
  // 72 h of history, all of the gain in the current window.
  const double resets = NOW + 151.2 * H;
  auto fill = [&](store::Store& s) {
    // Readings of the previous window stay flat at 50 with a reset 16.8 h ago. The new window
    // began then: 168 - 151.2 = 16.8 h, or 10 % of a week.
    for (double ago = 72; ago > 16.8; ago -= 4)
      s.add_limit_sample("claude", "7d", NOW - ago * H, 50, NOW - 16.8 * H, "api");
    for (double ago : {16.8, 12.0, 8.0, 4.0, 2.0})
      s.add_limit_sample("claude", "7d", NOW - ago * H, 40 * (16.8 - ago) / 16.8, resets, "api");
    s.add_limit_sample("claude", "7d", NOW, 40, resets, "api");
  };
  // 40 points over 72 h of history is about 0.556 %/h. That projects 40 + 0.556 x 151.2 = 124, and
  // over half the time left 40 + 0.556 x 75.6 = 82.
  const std::string on_pace = "on pace to hit 100% before reset (projected 124%, calibrated 82.0%)";
  struct Case {
    const char* name;
    std::optional<bool> extra;
    std::vector<std::string> reasons;
  } cases[] = {
      {"extra usage on",
       true,
       {on_pace, "only 10% of window elapsed: not yet critical",
        "extra usage ON: overrun would consume purchased credits"}},
      {"extra usage off", false, {on_pace}},
      {"extra usage unknown", std::nullopt, {on_pace, UNKNOWN_EXTRA}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    fill(s);
    if (c.extra) s.add_credit("claude", "extra_enabled", NOW - 60, *c.extra ? 1 : 0, "api");
    auto f = forecast_window(s, "claude", "7d", NOW);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->confidence, "high") << c.name;
    EXPECT_EQ(f->level, Level::Warn) << c.name;
    EXPECT_EQ(f->reasons, c.reasons) << c.name;
    EXPECT_FALSE(f->notify) << c.name;
  }
}

// Rising 6 points an hour to 92 with 2 h left projects 104.
TEST_F(Forecaster, CriticalOnlyWhenOverrunIsBilled) {
  // 5h window 3 h in at 92 %, filling fast: past the limit before the reset.
  for (int m = 60; m >= 0; m -= 5) claude("5h", NOW - m * 60, 92 - m / 10.0, NOW + 2 * H);
  st.add_credit("claude", "extra_enabled", NOW - 60, 1, "api");
  st.add_credit("claude", "extra_used", NOW - 60, 250, "api");
  st.add_credit("claude", "extra_limit", NOW - 60, 5000, "api");
  auto on = fc("claude", "5h");
  EXPECT_EQ(on.level, Level::Critical);
  EXPECT_TRUE(on.notify);
  // extra_used 250 and extra_limit 5000 are shown divided by 100.
  EXPECT_EQ(on.overage->detail, "extra usage ON, USD 2.50 used of USD 50.00 (USD 47.50 left)");
  EXPECT_EQ(on.reasons.back(),
            "extra usage ON, USD 2.50 used of USD 50.00 (USD 47.50 left): overrun would consume "
            "purchased credits");

  // Once overrun is blocked the level falls back to Warn, yet the forecast still notifies.
  st.add_credit("claude", "extra_blocked", NOW - 30, 1, "api");
  auto blocked = fc("claude", "5h");
  EXPECT_EQ(blocked.level, Level::Warn);
  EXPECT_EQ(blocked.overage->available, false);
  EXPECT_TRUE(blocked.notify);
}

TEST_F(Forecaster, ExhaustedCodexWindowWithCreditsPastTheLimit) {
  const double resets = NOW + 2 * H;
  const double hit = NOW - 30 * 60;
  put("codex", "5h", NOW - 3 * H, 60, resets);
  put("codex", "5h", NOW - 50 * 60, 90, resets);
  // The first reading at 99.5 % is taken as the moment the limit was hit.
  put("codex", "5h", hit, 99.5, resets);
  put("codex", "5h", NOW - 10 * 60, 100, resets);
  st.add_credit("codex", "has_credits", NOW - 60, 1, "rollout");
  st.add_credit("codex", "balance", hit - 300, 60, "rollout");
  st.add_credit("codex", "balance", hit + 300, 55, "rollout");
  st.add_credit("codex", "balance", hit + 600, 50, "rollout");
  store::TokenRow before{"b", NOW - 2 * H, "codex", {}, {}, 4000, 0, 0, 0, 0};
  store::TokenRow after{"a", NOW - 5 * 60, "codex", {}, {}, 1000, 0, 0, 0, 0};
  st.upsert_tokens({before, after});

  auto f = fc("codex", "5h");
  EXPECT_TRUE(f.exhausted);
  EXPECT_EQ(f.level, Level::Critical);
  EXPECT_TRUE(f.notify);
  ASSERT_TRUE(f.pace);
  EXPECT_TRUE(std::isinf(*f.pace));
  EXPECT_EQ(f.safe_rate, 0.0);
  EXPECT_FALSE(f.exhaust_at);
  EXPECT_EQ(f.hit_at, hit);
  // 60 is the balance last seen before the hit and 50 the newest, so 10 credits went past the
  // limit. Token rows of 4000 before the hit and 1000 after give an overshoot of 1000 / 4000 = 25
  // %.
  EXPECT_EQ(f.credits_past_limit, 10.0);
  EXPECT_EQ(f.overshoot_pct, 25.0);
  ASSERT_EQ(f.reasons.size(), 3u);
  EXPECT_EQ(f.reasons[0],
            "limit reached: further usage is funded by credits until the reset in 2h00m");
  EXPECT_EQ(f.reasons[1], "credits balance 50.00: overrun would consume purchased credits");
  EXPECT_EQ(
      f.reasons[2].rfind("10.0 credits already spent past the limit since it was reached at ", 0),
      0u);

  // Without overage knowledge (a replay), nothing about credits is looked at.
  auto replay = forecast_window(st, "codex", "5h", NOW, ResetMode::Reported, nullptr, false);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->level, Level::Warn);
  EXPECT_EQ(
      replay->reasons,
      std::vector<std::string>{"limit reached: further usage is blocked until the reset in 2h00m"});
  EXPECT_FALSE(replay->credits_past_limit);
}

TEST_F(Forecaster, RollOverAndObservedCadence) {
  // A 5-hour window whose reported reset has passed.
  for (const auto& r : cadence(6, 5, NOW - H)) claude("5h", r.ts, r.used_pct, r.resets_at);
  // A newest reported reset ten minutes in the past marks the window as rolled over.
  claude("5h", NOW - 1800, 28, NOW - 600);
  auto rolled = fc("claude", "5h");
  EXPECT_TRUE(rolled.rolled_over);
  EXPECT_EQ(rolled.used, 0.0);
  EXPECT_FALSE(rolled.resets_at);
  EXPECT_EQ(rolled.level, Level::Ok);
  EXPECT_EQ(rolled.rate, 0.0);
  EXPECT_EQ(rolled.reasons,
            std::vector<std::string>{"window reset since last sample; waiting for fresh data"});

  // Learned from the drops, the cadence (6 h, more than 10 % off 5 h) gives a
  // reset after now in both learning modes.
  for (ResetMode mode : {ResetMode::Observed, ResetMode::Auto}) {
    auto f = fc("claude", "5h", mode);
    EXPECT_FALSE(f.rolled_over) << text(mode);
    EXPECT_EQ(f.reset_source, "observed(6h cadence, n=3)") << text(mode);
    ASSERT_TRUE(f.resets_at) << text(mode);
    EXPECT_GT(*f.resets_at, NOW) << text(mode);
  }
}

TEST_F(Forecaster, AutoModeKeepsReportedResetsNearTheNominalLength) {
  // Six cycles of 5.2 h give five drops and four intervals. That is within 10 % of 5 h, so Auto
  // keeps the reported reset. Observed still uses the cadence, shown rounded to 5h.
  for (const auto& r : cadence(5.2, 6, NOW - H)) claude("5h", r.ts, r.used_pct, r.resets_at);
  claude("5h", NOW, 29, NOW + 4 * H);
  EXPECT_EQ(fc("claude", "5h", ResetMode::Auto).reset_source, "reported");
  EXPECT_EQ(fc("claude", "5h", ResetMode::Auto).resets_at, NOW + 4 * H);
  EXPECT_EQ(fc("claude", "5h", ResetMode::Observed).reset_source, "observed(5h cadence, n=4)");
}

TEST_F(Forecaster, WindowsWithoutLengthOrResetTime) {
  // Codex windows of unusual lengths, one with and one without a reset time.
  put("codex", "60m", NOW - 1800, 10, NOW + 1800);
  put("codex", "60m", NOW, 30, NOW + 1800);
  put("codex", "other/5h", NOW - 600, 50, {});
  put("codex", "other/5h", NOW, 85, {});
  // 10 to 30 across a 1800 s gap counts 900 active seconds, so 80 %/h. Times 0.33 duty that is
  // 26.4 %/h, projected over the 30 minutes to reset.
  auto m60 = fc("codex", "60m");
  EXPECT_FALSE(m60.rate_avg);
  EXPECT_EQ(m60.confidence, "low");
  EXPECT_EQ(m60.rate_basis, "active x 33% duty (short history)");
  EXPECT_NEAR(m60.rate_active, 80, 1e-9);
  EXPECT_NEAR(m60.rate, 80 * 0.33, 1e-9);
  EXPECT_NEAR(*m60.projected_at_reset, 30 + 80 * 0.33 * 0.5, 1e-9);
  // With no reset time nothing is projected. 85 % used gives only an Info "approaching limit", and
  // codex without credit rows reports no credit info.
  auto other = fc("codex", "other/5h");
  EXPECT_FALSE(other.projected_at_reset);
  EXPECT_FALSE(other.safe_rate);
  EXPECT_FALSE(other.exhaust_at);
  EXPECT_FALSE(other.pace);
  EXPECT_EQ(other.level, Level::Info);
  EXPECT_EQ(other.reasons, std::vector<std::string>{"approaching limit"});
  EXPECT_EQ(other.overage->detail, "no credit info seen yet");
}

TEST_F(Forecaster, ReachAndForecastAll) {
  claude("5h", NOW - 8 * 86400, 10, NOW - 8 * 86400 + H);  // beyond the 7-day reach of 5h
  claude("7d", NOW - 10 * 86400, 30, NOW + 86400);         // within the 14-day reach of 7d
  put("codex", "5h", NOW - 15 * 86400, 10, {});            // older than 14 days
  EXPECT_FALSE(forecast_window(st, "claude", "5h", NOW));
  EXPECT_TRUE(forecast_window(st, "claude", "7d", NOW));
  auto all = forecast_all(st, NOW);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].win, "7d");
  // Thirty days on, the 7d reading is past its 14-day reach too.
  EXPECT_TRUE(forecast_all(st, NOW + 30 * 86400).empty());
}

TEST_F(Forecaster, CrossProviderAdviceAndCalibrationQuote) {
  // Claude's 5h window heads past the limit; Codex has room.
  for (int m = 60; m >= 0; m -= 5) claude("5h", NOW - m * 60, 70 - m / 2.5, NOW + 2 * H);
  claude("7d", NOW, 20, NOW + 100 * H);
  put("codex", "5h", NOW, 20, NOW + 3 * H);
  put("codex", "7d", NOW, 30.4, NOW + 90 * H);
  put("codex", "60m", NOW, 95, NOW + 1800);  // only 5h and 7d count as core windows
  extra_usage(false);
  Json cal = {{"claude:5h", {{"n_raw", 25}, {"p_raw", 0.8}, {"p_shr", 0.6}, {"n_shr", 12}}}};
  st.kv_set("calibration", cal);

  auto all = forecast_all(st, NOW);
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> order;
  for (const auto& f : all) order.push_back(f.provider + "/" + f.win);
  // The order is by provider, then by window text, so "60m" sorts before "7d".
  EXPECT_EQ(order, (std::vector<std::string>{"claude/5h", "claude/7d", "codex/5h", "codex/60m",
                                             "codex/7d"}));
  const auto& c5 = all[0];
  EXPECT_EQ(c5.level, Level::Warn);
  EXPECT_EQ(c5.reasons.back(),
            "history: 80% of raw 'will hit the limit' calls on this window came true (n=25), "
            "calibrated calls 60% (n=12)");
  // Codex 7d's 30.4 % is printed rounded to 30 %.
  EXPECT_EQ(c5.advice.back(), "codex has headroom (5h 20%, 7d 30%): shift work there");
  EXPECT_TRUE(all[1].advice.empty()) << "only windows at warn or above get the advice";
  // codex/60m is at warn too, but Claude has no headroom to offer.
  EXPECT_EQ(all[3].level, Level::Warn);
  EXPECT_TRUE(all[3].advice.empty());

  // The brief forms differ from the full ones only in the wall-clock rate.
  auto brief = forecast_all(st, NOW, ResetMode::Reported, 14, true);
  ASSERT_EQ(brief.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    Json a = to_dict(all[i]), b = to_dict(brief[i]);
    a.erase("rate_wall");
    b.erase("rate_wall");
    EXPECT_EQ(a, b) << order[i];
  }

  // Without n_raw >= 20 there is no quote.
  st.kv_set("calibration", Json{{"claude:5h", {{"n_raw", 19}, {"p_raw", 0.8}}}});
  auto again = forecast_window(st, "claude", "5h", NOW);
  for (const auto& r : again->reasons) EXPECT_EQ(r.find("history:"), std::string::npos) << r;
}

TEST_F(Forecaster, BriefForecastDiffersOnlyInWallRate) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> readings;  // (hours before now, used)
    bool week_of_history;
  } cases[] = {
      {"days of history and recent activity",
       {{70, 5}, {50, 60}, {30, 20}, {4, 1}, {2, 30}, {0.9, 40}, {0.5, 48}, {0.1, 55}},
       true},
      {"nothing in the last hour", {{50, 10}, {26, 70}, {3, 12}, {1.5, 30}}, true},
      {"a single old reading", {{100, 33}}, false},
      {"out of reach", {{200, 33}}, false},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    for (auto [ago, used] : c.readings) {
      double ts = NOW - ago * H;
      double resets = ts + (5 - std::fmod(ago, 5)) * H;  // a 5-hour cadence ending after now
      s.add_limit_sample("claude", "5h", ts, used, resets, "api");
    }
    auto full = forecast_window(s, "claude", "5h", NOW);
    auto trimmed = forecast_window_brief(s, "claude", "5h", NOW);
    // Both forms must agree on whether a forecast exists at all, including the 200-hour-old
    // reading, which is past the 5h window's reach.
    ASSERT_EQ(full.has_value(), trimmed.has_value()) << c.name;
    if (!full) continue;
    Json a = to_dict(*full), b = to_dict(*trimmed);
    // The full forecast saw the days of history that the trimmed one skipped.
    if (c.week_of_history) {
      EXPECT_GT(a["rate_wall"].get<double>(), 0) << c.name;
    }
    a.erase("rate_wall");
    b.erase("rate_wall");
    EXPECT_EQ(a, b) << c.name;
  }
}

TEST_F(Forecaster, DictionaryFormKeepsFieldOrder) {
  claude("5h", NOW, 50, NOW + H);
  Json d = to_dict(fc("claude", "5h"));
  std::vector<std::string> keys;
  for (const auto& item : d.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider",
                                            "win",
                                            "now",
                                            "used",
                                            "resets_at",
                                            "reset_source",
                                            "rolled_over",
                                            "last_sample_ts",
                                            "rate",
                                            "rate_active",
                                            "rate_wall",
                                            "rate_avg",
                                            "rate_basis",
                                            "confidence",
                                            "projected_at_reset",
                                            "projected_calibrated",
                                            "notify",
                                            "exhaust_at",
                                            "runway_ratio",
                                            "safe_rate",
                                            "pace",
                                            "level",
                                            "exhausted",
                                            "overage",
                                            "hit_at",
                                            "credits_past_limit",
                                            "overshoot_pct",
                                            "reasons",
                                            "advice"}));
  // With no extra_enabled credit stored, availability is null rather than false. A default-built
  // forecast has no overage object at all.
  EXPECT_EQ(d["overage"]["available"], nullptr);
  EXPECT_EQ(d["hit_at"], nullptr);
  EXPECT_EQ(d["used"], 50.0);
  WindowForecast bare;
  EXPECT_EQ(to_dict(bare)["overage"], nullptr);
}

}  // namespace
}  // namespace quelm::forecast
