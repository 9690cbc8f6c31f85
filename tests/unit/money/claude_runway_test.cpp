/*
 * Tests claude_runway and claude_horizon, which turn a Claude usage-window forecast, stored token
 * spend, extra-usage credit records and the account's money settings into money figures. The
 * ClaudeMoney and WeeklyHorizon fixtures supply a store st, time constants such as W, H, DAY and
 * WEEK, and helpers spend and extra that write rows into that store. forecast_for builds the
 * WindowForecast inputs. Each test fills the store, calls the function, and checks numbers, absent
 * results, JSON member order and the text of horizon_lines. The last test checks that all_lines
 * keeps kappa and history in runway_cache.json and when it reads afresh.
 */
#include "quelm/money/claude_runway.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "claude_money.hpp"
#include "quelm/money/runway.hpp"

namespace quelm::money {
namespace {

using namespace testing::claude_money;

using testing::forecast_for;

// Shorthand for reading a numeric member of a result as an optional double.
std::optional<double> at(const Json& m, const char* key) { return json::number(json::get(m, key)); }

TEST_F(ClaudeMoney, RunwayOfOneWindow) {
  // Now is two days into the week that starts at W; the reset is at W + WEEK, 120 hours later.
  const double now = W + 2 * DAY, reset = W + WEEK;
  spend(W + H, 40);
  spend(W - 1000, 10);  // inside the week only when the reported start is used
  // With exp 2 below, a limit of 5000 and 1000 used in minor units leave a cap of 40 in currency
  // units.
  extra(1, 5000, 1000);
  st.kv_set("claude_money", {{"currency", "EUR"}, {"exp", 2}});
  // 20 % used, projected to 130 % raw and 115 % calibrated at the reset, rising at 2 % per hour.
  auto f = forecast_for("claude", "7d")
               .at(now)
               .used(20)
               .resets_at(reset)
               .projected(130, 115)
               .rate(2.0)
               .build();

  auto r = claude_runway(st, f, now);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["win"], "7d");
  EXPECT_EQ((*r)["currency"], "EUR");
  // The 40 spent over 20 % used gives 2 per percent. The overshoot is 130 - 100 = 30 % raw and 15
  // % calibrated, costing 60 and 30.
  EXPECT_DOUBLE_EQ(*at(*r, "window_cost"), 40);
  EXPECT_DOUBLE_EQ(*at(*r, "per_pct"), 2);
  EXPECT_DOUBLE_EQ(*at(*r, "over_raw_pct"), 30);
  EXPECT_DOUBLE_EQ(*at(*r, "over_cal_pct"), 15);
  EXPECT_DOUBLE_EQ(*at(*r, "extra_raw"), 60);
  EXPECT_DOUBLE_EQ(*at(*r, "extra_cal"), 30);
  EXPECT_EQ((*r)["enabled"], true);
  EXPECT_EQ((*r)["calibrated"], false);
  // Without cost reports kappa stays 1 and the result is not calibrated.
  EXPECT_DOUBLE_EQ(*at(*r, "kappa"), 1.0);
  EXPECT_DOUBLE_EQ(*at(*r, "cap_left"), 40);
  // 100 % is reached after 40 h at 2 %/h, the 40 of cap (20 %) 10 h later.
  EXPECT_DOUBLE_EQ(*at(*r, "cap_exhaust"), now + 50 * H);

  // A reported weekly start counts only within an hour of reset - 7 days.
  st.kv_set("claude_7d_window_start", W - 1800);
  // W - 1800 is within an hour of W, so the spend at W - 1000 falls inside the week: 40 + 10 = 50.
  // W - 7200 is two hours off and is ignored.
  EXPECT_DOUBLE_EQ(*at(*claude_runway(st, f, now), "window_cost"), 50);
  st.kv_set("claude_7d_window_start", W - 7200);
  EXPECT_DOUBLE_EQ(*at(*claude_runway(st, f, now), "window_cost"), 40);

  // The cap would last past the reset; extra usage blocked.
  f.rate = 0.5;
  extra(1, 5000, 1000, 1, W + 1);
  r = claude_runway(st, f, now);
  EXPECT_TRUE((*r)["cap_exhaust"].is_null());
  EXPECT_EQ((*r)["enabled"], false);

  struct Absent {
    const char* name;
    forecast::WindowForecast f;
  } absent[] = {
      {"used 4 %",
       forecast_for("claude", "7d").at(now).used(4).resets_at(reset).projected(130, 115).rate(2)},
      {"no projection", forecast_for("claude", "7d")
                            .at(now)
                            .used(20)
                            .resets_at(reset)
                            .projected(std::nullopt, std::nullopt)},
      {"no reset",
       forecast_for("claude", "7d").at(now).used(20).resets_at(std::nullopt).projected(130, 115)},
      {"no nominal length",
       forecast_for("claude", "60m").at(now).used(20).resets_at(reset).projected(130, 115)},
      {"no tokens in the window", forecast_for("claude", "5h")
                                      .at(W + 3 * DAY)
                                      .used(20)
                                      .resets_at(W + 3 * DAY + H)
                                      .projected(130, 115)},
  };
  // Each case lacks one input. The window is under 5 % used, has no projection or no reset, or has
  // a name with no nominal length. In the last case, the 5-hour window ending at W + 3 DAY + H
  // contains none of the spend at W + H.
  for (const auto& a : absent) EXPECT_FALSE(claude_runway(st, a.f, now)) << a.name;
  auto codex = f;
  codex.provider = "codex";
  // Only Claude forecasts that have not rolled over give a runway.
  EXPECT_FALSE(claude_runway(st, codex, now));
  auto rolled = f;
  rolled.rolled_over = true;
  EXPECT_FALSE(claude_runway(st, rolled, now));
}

TEST_F(ClaudeMoney, CapLeftInTheAccountsCurrencyUnits) {
  const double now = W + 2 * DAY;
  auto f = forecast_for("claude", "7d")
               .at(now)
               .used(20)
               .resets_at(W + WEEK)
               .projected(130, 115)
               .rate(2.0)
               .build();
  struct Case {
    int exp;
    double limit, used;
  } cases[] = {{0, 50, 10}, {2, 5000, 1000}, {3, 50000, 10000}};
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    store::TokenRow r{"x", W + H, "claude", std::nullopt, "opus", 0, 1600000, 0, 0, 0};
    s.upsert_tokens({r});
    s.kv_set("claude_money", {{"currency", "USD"}, {"exp", c.exp}});
    // Each store gets its own enabled flag, limit and used record, so no case sees another's
    // credit.
    s.add_credit("claude", "extra_enabled", W, 1, "api");
    s.add_credit("claude", "extra_limit", W, c.limit, "api");
    s.add_credit("claude", "extra_used", W, c.used, "api");
    auto rw = claude_runway(s, f, now);
    ASSERT_TRUE(rw) << c.exp;
    EXPECT_DOUBLE_EQ(*at(*rw, "cap_left"), 40) << c.exp;
  }
}

// --------------------------------------------------------- the horizon ---

TEST_F(WeeklyHorizon, SimulatesTheRestOfTheWeek) {
  // A limit of 5030 with 1000 used leaves a cap of 40.3 of a full 50.3.
  extra(1, 5030, 1000);
  auto h = claude_horizon(st, weekly(), now);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->currency, "USD");
  EXPECT_DOUBLE_EQ(h->per7, 0.5);
  EXPECT_FALSE(h->per5);
  EXPECT_DOUBLE_EQ(h->adapt_raw, 40.0 / 24);
  // adapt moves adapt_raw halfway toward 1: 40/24 becomes 1 + 0.5 * (40/24 - 1), about 1.333.
  EXPECT_DOUBLE_EQ(h->adapt, 1 + 0.5 * (40.0 / 24 - 1));
  EXPECT_DOUBLE_EQ(h->weeks_of_history, 1.0);
  EXPECT_DOUBLE_EQ(h->reset, reset);
  EXPECT_TRUE(h->enabled);
  EXPECT_DOUBLE_EQ(*h->cap_left, 40.3);
  EXPECT_DOUBLE_EQ(*h->cap_full, 50.3);
  EXPECT_FALSE(h->month_rolls);
  EXPECT_DOUBLE_EQ(h->quota7_left_usd, 10);
  EXPECT_FALSE(h->calibrated);

  // Typical: 2/3 per hour for 120 hours; the 10 of quota last 15 hours, the
  // 40.3 of cap 61 hours more.
  const WeekResult& ty = h->typical().week;
  EXPECT_NEAR(ty.credit, 70, 1e-9);
  EXPECT_NEAR(ty.quota, 10, 1e-9);
  // 10 of quota at 2/3 per hour lasts 15 hours. 40.3 of cap then needs 60.45 hours, reported as
  // the whole hour 61, so the cap hit comes 76 hours after now.
  EXPECT_EQ(ty.first_credit, now + 15 * H);
  EXPECT_EQ(ty.weekly_out, now + 15 * H);
  EXPECT_EQ(ty.cap_hit, now + 76 * H);
  EXPECT_EQ(h->typical().now_window_credit, 0);
  // Lighter: 7/15 per hour, 56 in all; heavier: 26/30 per hour, 104.
  EXPECT_NEAR(h->lighter().week.credit, 46, 1e-9);
  EXPECT_EQ(h->lighter().week.weekly_out, now + 22 * H);
  EXPECT_NEAR(h->heavier().week.credit, 94, 1e-9);
  EXPECT_EQ(h->heavier().week.weekly_out, now + 12 * H);

  // The JSON form: every member in its order, absent ones as null, the
  // scenarios in the order lighter, typical, heavier.
  const Json j = h->to_json();
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"currency", "per7", "per5", "adapt_raw", "adapt",
                                            "weeks_of_history", "reset", "enabled", "cap_left",
                                            "cap_full", "month_rolls", "quota7_left_usd",
                                            "scenarios", "calibrated"}));
  EXPECT_TRUE(j["per5"].is_null());
  EXPECT_EQ(j["cap_left"], 40.3);
  EXPECT_EQ(j["enabled"], true);
  std::vector<std::string> names;
  for (const auto& item : j["scenarios"].items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{"lighter", "typical", "heavier"}));
  // Each scenario serializes its members in a fixed order, with counts as integers and money as
  // doubles.
  EXPECT_EQ(j["scenarios"]["typical"].dump(), Json({{"credit", ty.credit},
                                                    {"blocked", 0.0},
                                                    {"quota", ty.quota},
                                                    {"first_credit", now + 15 * H},
                                                    {"cap_hit", now + 76 * H},
                                                    {"weekly_out", now + 15 * H},
                                                    {"windows_5h_capped", 0},
                                                    {"now_window_credit", 0.0}})
                                                  .dump());

  // Amounts are rounded to whole units and times shown as weekday and clock time. The line names
  // the expected cost, the lighter and heavier range, the first credit and when the cap runs out.
  EXPECT_EQ(horizon_lines(h),
            std::vector<std::string>{
                "  $ claude until the weekly reset (Mon 00:00): expected extra usage ≈ USD 70 "
                "(lighter 46 – heavier 94); credits start ≈ Wed 15:00; the 40 cap runs out ≈ "
                "Sat 04:00"});
}

TEST_F(WeeklyHorizon, ExtraUsageOffRefusesDemandIncludingTheLiveFiveHourWindow) {
  // The enabled flag 0 turns extra usage off, so demand past the limits is counted as blocked
  // instead of credit.
  extra(0, 5030, 1000);
  // The 5-hour window: 90 % used, calibrated to 130 % at its reset in 2 h,
  // and $9 of tokens in it: 0.1 per percent.
  auto fs = weekly();
  fs.push_back(forecast_for("claude", "5h")
                   .at(now)
                   .used(90)
                   .resets_at(now + 2 * H)
                   .projected(170, 130)
                   .rate(20));
  auto h = claude_horizon(st, fs, now);
  ASSERT_TRUE(h);
  EXPECT_DOUBLE_EQ(*h->per5, 0.1);
  const WeekResult& ty = h->typical().week;
  // The live window serves 1 of its demand of 4 by 00:30; the other 3 are
  // refused, and so is all demand once the 9 left of the week are used.
  EXPECT_EQ(ty.first_credit, now + 1800);
  EXPECT_DOUBLE_EQ(h->typical().now_window_credit, 0);
  EXPECT_DOUBLE_EQ(ty.credit, 0);
  // 3 refused in the live window, plus 118 hours outside its remaining 2 at 2/3 per hour, less the
  // 9 still covered by the weekly quota.
  EXPECT_NEAR(ty.blocked, 3 + 118 * 2.0 / 3 - 9, 1e-9);
  // The weekly quota runs out 16 hours after now.
  EXPECT_EQ(ty.weekly_out, now + 16 * H);
  EXPECT_EQ(horizon_lines(h),
            std::vector<std::string>{
                "  $ claude until the weekly reset (Mon 00:00): extra usage OFF/blocked, so about "
                "USD 73 of typical demand would be refused once a limit is hit"});
}

TEST_F(WeeklyHorizon, LiveFiveHourWindowBillsWithExtraUsageOn) {
  extra(1, 5030, 1000);
  auto fs = weekly();
  fs.push_back(forecast_for("claude", "5h")
                   .at(now)
                   .used(90)
                   .resets_at(now + 2 * H)
                   .projected(170, 130)
                   .rate(20));
  auto h = claude_horizon(st, fs, now);
  ASSERT_TRUE(h);
  // The three scenarios scale demand by 0.7, 1 and 1.3. The live window's demand is 4 * scale, of
  // which 1 is covered, and that 1 is used up after 2 h / (4 * scale).
  for (const auto& [r, scale] :
       {std::pair{&h->lighter(), 0.7}, {&h->typical(), 1.0}, {&h->heavier(), 1.3}}) {
    EXPECT_NEAR(r->now_window_credit, 4 * scale - 1, 1e-9) << scale;
    EXPECT_NEAR(*r->week.first_credit, now + 1 / (4 * scale) * 2 * H, 1e-6) << scale;
  }
  // Typical: 3 carried in, 1/3 more in the hour the week's 9 run out (14th
  // hour after 02:00), then 2/3 per hour: 40.3 is passed 56 hours later.
  const WeekResult& ty = h->typical().week;
  EXPECT_NEAR(ty.credit, 3 + 118 * 2.0 / 3 - 9, 1e-9);
  // With the 3 carried in, the cap of 40.3 is passed 72 hours after now.
  EXPECT_EQ(ty.cap_hit, now + 72 * H);
  EXPECT_EQ(ty.windows_5h_capped, 0) << "10 per window, 10/3 of demand";
  EXPECT_EQ(horizon_lines(h)[0],
            "  $ claude until the weekly reset (Mon 00:00): expected extra usage ≈ USD 73 "
            "(lighter 48 – heavier 97); credits start ≈ Wed 00:30; the 40 cap runs out ≈ Sat 00:00"
            "; USD 3 of it is the current 5-hour window running out");
}

TEST_F(WeeklyHorizon, MonthBoundaryInsideTheWeek) {
  // Now on Saturday the 28th, the reset on Wednesday the 2nd.
  testing::TempDir d;
  store::Store s{d / "quelm.db"};
  // Fixed instants for the Saturday and the Wednesday named above, so the month boundary lies
  // between them.
  const double sat = 1751068800, wed = 1751414400;
  // Hourly rows from two weeks to one week before the reset form the week of history.
  for (double t = wed - 2 * WEEK; t < wed - WEEK; t += H) {
    store::TokenRow r{
        "h" + std::to_string(t), t, "claude", std::nullopt, "opus", 0, 20000, 0, 0, 0};
    s.upsert_tokens({r});
  }
  store::TokenRow now_row{"now", sat - H, "claude", std::nullopt, "opus", 0, 400000, 0, 0, 0};
  s.upsert_tokens({now_row});
  std::vector<forecast::WindowForecast> fs{
      forecast_for("claude", "7d").at(sat).used(50).resets_at(wed).projected(90, 70).rate(1)};
  auto h = claude_horizon(s, fs, sat);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->month_rolls);
  EXPECT_NE(
      horizon_lines(h)[0].find("; the monthly cap resets at the month boundary inside this period"),
      std::string::npos);
  fs[0].resets_at = 1751241600;  // Monday the 30th: no boundary before the reset
  EXPECT_FALSE(claude_horizon(s, fs, sat)->month_rolls);
}

TEST_F(WeeklyHorizon, AbsentWithoutItsInputs) {
  EXPECT_TRUE(claude_horizon(st, weekly(), now));
  struct Case {
    const char* name;
    std::vector<forecast::WindowForecast> fs;
  } cases[] = {
      {"no weekly window",
       {forecast_for("claude", "5h").at(now).used(50).resets_at(now + H).projected(90, 70)}},
      {"weekly window under 5 %", weekly(4)},
      {"no reset",
       {forecast_for("claude", "7d")
            .at(now)
            .used(50)
            .resets_at(std::nullopt)
            .projected(std::nullopt, std::nullopt)}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(claude_horizon(st, c.fs, now)) << c.name;
    // horizon_lines of an absent horizon yields no lines.
    EXPECT_TRUE(horizon_lines(claude_horizon(st, c.fs, now)).empty()) << c.name;
  }
  auto rolled = weekly();
  rolled[0].rolled_over = true;
  EXPECT_FALSE(claude_horizon(st, rolled, now));

  // No tokens this week; no history; history of zero tokens only.
  testing::TempDir d1, d2, d3;
  store::Store no_week{d1 / "quelm.db"}, no_history{d2 / "quelm.db"}, zero{d3 / "quelm.db"};
  // no_week has only a row before W, no_history only one after W, and zero's history row holds
  // zero tokens.
  no_week.upsert_tokens({{"a", W - H, "claude", std::nullopt, "opus", 0, 100, 0, 0, 0}});
  no_history.upsert_tokens({{"a", W + H, "claude", std::nullopt, "opus", 0, 100, 0, 0, 0}});
  zero.upsert_tokens({{"a", W + H, "claude", std::nullopt, "opus", 0, 100, 0, 0, 0},
                      {"b", W - H, "claude", std::nullopt, "opus", 0, 0, 0, 0, 0}});
  EXPECT_FALSE(claude_horizon(no_week, weekly(), now));
  EXPECT_FALSE(claude_horizon(no_history, weekly(), now));
  EXPECT_FALSE(claude_horizon(zero, weekly(), now));
}

TEST_F(WeeklyHorizon, RefreshesReuseKappaAndHistoryForHalfAnHour) {
  extra(1, 5030, 1000);
  const auto fs = weekly();
  // Two sessions this week that will calibrate kappa to 2 once they report.
  for (const char* s : {"s1", "s2"}) spend(now - 3 * H, 0.75, s);
  // A default Kappa stands for list prices, for comparing against the kept kappa.
  const Kappa list_prices;
  auto fresh = [&](double t) { return horizon_lines(claude_horizon(st, fs, t)); };
  auto at_list_prices = [&](double t) {
    return horizon_lines(claude_horizon(st, fs, t, &list_prices));
  };

  // all_lines is the path under test: its first call writes runway_cache.json and matches a fresh
  // horizon.
  const auto first = all_lines(st, fs, now);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], fresh(now)[0]);
  EXPECT_TRUE(std::filesystem::exists(dir / "runway_cache.json"));

  // These reports recalibrate kappa for a fresh computation, but the lines a minute later still
  // use the kappa kept in the cache.
  for (const char* s : {"s1", "s2"}) st.add_cost_sample(now - 2 * H, s, 1.5);
  ASSERT_NE(fresh(now + 60), at_list_prices(now + 60)) << "the reports change kappa";
  EXPECT_EQ(all_lines(st, fs, now + 60)[0], at_list_prices(now + 60)[0]) << "kept kappa";
  // The kept count of history events is trusted while the Claude events keep
  // the revision it was read at; under any other revision it is counted
  // again. A wrong count shows which happened.
  auto miscount = [&](const Json& rev) {
    Json j = *json::parse(testing::read_file(dir / "runway_cache.json"));
    ASSERT_TRUE(j["tokens_rev"].is_string());
    // Raising the kept event count by one makes any result built from the cache differ from a
    // fresh one.
    j["events"] = j["events"].get<int64_t>() + 1;
    if (!rev.is_null()) j["tokens_rev"] = rev;
    testing::write_file(dir / "runway_cache.json", json::dump(j));
  };
  // A null revision leaves tokens_rev as it was, so the wrong count is used.
  miscount(nullptr);
  EXPECT_EQ(all_lines(st, fs, now + 120)[0], at_list_prices(now + 120)[0]) << "same revision";
  miscount("12345");
  EXPECT_EQ(all_lines(st, fs, now + 180)[0], fresh(now + 180)[0]) << "another revision";
  // 1800 seconds after the cache was written it is no longer used.
  EXPECT_EQ(all_lines(st, fs, now + 1800)[0], fresh(now + 1800)[0]) << "half an hour later";

  // Kept anew at now + 1800: an event written into the history weeks, another
  // time zone or an unreadable file each make the next refresh read afresh.
  spend(W - 2 * H, 30);
  EXPECT_EQ(all_lines(st, fs, now + 1900)[0], fresh(now + 1900)[0]);
  {
    Tz other("XST+10");
    EXPECT_EQ(all_lines(st, fs, now + 1950)[0], fresh(now + 1950)[0]);
  }
  // A truncated JSON file cannot be read, so the lines are computed afresh and the cache is
  // rewritten.
  testing::write_file(dir / "runway_cache.json", "{\"week_start\": ");
  EXPECT_EQ(all_lines(st, fs, now + 2000)[0], fresh(now + 2000)[0]);
  EXPECT_TRUE(json::parse(testing::read_file(dir / "runway_cache.json"))) << "written anew";
}

}  // namespace
}  // namespace quelm::money
