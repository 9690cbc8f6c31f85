/*
 * Tests the alert pipeline. evaluate turns window forecasts and stored credit, spend and reset
 * data into Alert values. dispatch picks the alerts that are due, records their state in the store
 * under "alert:<key>", and posts banners through the fake notify-send, which logs each call to a
 * JSONL file. Policy is kept in the store and changed through update_policy, which answers with an
 * ok/error JSON object rather than throwing. The outlook, reset and waste sources are global
 * setters, so each test that installs one removes it again.
 */
#include "quelm/forecast/alerts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "forecasts.hpp"
#include "quelm/base/util.hpp"
#include "quelm/cli/commands.hpp"
#include "quelm/collect/codex_api.hpp"
#include "testing.hpp"

namespace quelm::forecast::alerts {
namespace {

using testing::forecast_for;

// Each test starts from this time, and the window steps below are offsets in hours of H seconds.
constexpr double T0 = 1750000000;
constexpr double H = 3600;

// Keeps the order of the alerts, so results compare as string lists.
std::vector<std::string> keys(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts) out.push_back(a.key);
  return out;
}

class Alerts : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The fakes come first on PATH so they shadow the real programs, and QUELM_FAKE_LOG tells them
  // where to append their calls.
  testing::EnvGuard env{{"PATH", testing::fakes_dir() + ":" + std::getenv("PATH")},
                        {"QUELM_FAKE_LOG", (dir / "calls.jsonl").string()},
                        {"QUELM_FAKE_LOG_ENV", std::nullopt}};
  // dir is declared first, so it already exists when env and st build their paths from it.
  store::Store st{dir / "quelm.db"};

  // Notifications posted so far, as the fake notify-send recorded them.
  std::vector<Json> notifications() { return testing::recorded_calls(dir / "calls.jsonl"); }

  // Evaluates and dispatches one forecast; the keys that fired.
  std::vector<std::string> run(const std::vector<forecast::WindowForecast>& fs, double now) {
    // evaluate reads the stored state to build alerts, and dispatch updates that state and posts
    // the banners. The keys returned are those dispatch reports as fired.
    return keys(dispatch(st, evaluate(st, fs, now), now));
  }
};

TEST_F(Alerts, WindowAlertRepeatsByPolicy) {
  const std::vector<std::string> fired = {"win:claude:5h"};
  const std::vector<std::string> none = {};
  struct Step {
    double at_h;
    Level level;
    double used;
    std::vector<std::string> expect;
  } steps[] = {
      {0, Level::Warn, 80, fired},        // new
      {1, Level::Warn, 82, none},         // a small rise
      {1.5, Level::Warn, 85, fired},      // risen 5 points, 30 min after the last showing
      {1.6, Level::Warn, 91, none},       // risen, but within the minimum gap
      {4.4, Level::Warn, 89, none},       // under 5 points above 1.5's showing, under 3 h
      {4.5, Level::Warn, 89, fired},      // 3 h after the last showing
      {4.6, Level::Critical, 89, fired},  // escalation shows at once
      {4.7, Level::Warn, 89, none},       // a lower level is no escalation
  };
  // The steps share one store in order, so each depends on the earlier ones. The showing at 1.5
  // (85) is the reference for 4.4, which is 4 points up and 2.9 h later, and for 4.5, which is 3 h
  // later. A rise at 1.6 only 0.1 h (6 min) later stays quiet.
  for (const auto& s : steps)
    EXPECT_EQ(
        run({forecast_for("claude", "5h").level(s.level).used(s.used).notify()}, T0 + s.at_h * H),
        s.expect)
        << s.at_h;
  // The stored level stays critical after 4.7, because only a showing rewrites the state.
  auto state = st.kv_get("alert:win:claude:5h");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["level"], "critical");
}

TEST_F(Alerts, ClearedWindowLosesStateAndFiresOnReturn) {
  EXPECT_EQ(run({forecast_for("codex", "7d").level(Level::Warn).used(90).notify()}, T0).size(), 1u);
  // A forecast built without notify() clears the stored state. The next notifying forecast, one
  // minute later, therefore fires as new.
  EXPECT_TRUE(run({forecast_for("codex", "7d").level(Level::Warn).used(90)}, T0 + 60).empty());
  EXPECT_FALSE(st.kv_get("alert:win:codex:7d"));
  EXPECT_EQ(
      run({forecast_for("codex", "7d").level(Level::Warn).used(90).notify()}, T0 + 120).size(), 1u);
}

TEST_F(Alerts, WindowAlertText) {
  auto f = forecast_for("claude", "7d")
               .level(Level::Warn)
               .used(87.6)
               .notify()
               .resets_at(T0 + 2 * H + 5 * 60)
               .build();
  f.reasons = {"history: often runs out", "burning fast"};
  f.advice = {"slow down"};
  // The Ok forecast yields no alert, which is why only one alert comes back.
  auto a = evaluate(st, {f, forecast_for("claude", "5h").level(Level::Ok).used(10)}, T0);
  ASSERT_EQ(a.size(), 1u);
  // 87.6 is shown rounded to 88%, and a reset 2 h 5 min ahead reads as 2h05m. The body puts the
  // non-history reasons first, then the advice, then the history reasons.
  EXPECT_EQ(a[0].title, "claude 7d: 88% used, resets in 2h05m");
  EXPECT_EQ(a[0].body, "burning fast\nslow down\nhistory: often runs out");
  EXPECT_EQ(a[0].value, 87.6);
  // evaluate builds the body without reordering or consuming the forecast's own lists.
  EXPECT_TRUE(f.advice.size() == 1 && f.reasons.size() == 2);

  // The outlook line goes between the advice and the history reasons, with amounts rounded to
  // whole units and given thousands separators: 1234.4 becomes 1,234 and 2100.6 becomes 2,101.
  set_outlook_source([](store::Store&, double) {
    return std::optional<ExtraUsageOutlook>(
        ExtraUsageOutlook{true, "EUR", 1234.4, 800, 2100.6, 500});
  });
  a = evaluate(st, {f}, T0);
  set_outlook_source(nullptr);
  EXPECT_EQ(a[0].body,
            "burning fast\nslow down\nexpected extra usage until the weekly reset ≈ EUR 1,234 "
            "(800-2,101) vs 500 cap left\nhistory: often runs out");
}

TEST_F(Alerts, MutedAndBelowBannerLevelAreRecordedButNotPosted) {
  // A mute entry is a key prefix, so "win:codex" covers "win:codex:5h".
  ASSERT_TRUE(json::truthy(update_policy(st, Json{{"mute", {"win:codex"}}})["ok"]));
  auto fired = run({forecast_for("codex", "5h").level(Level::Warn).used(90).notify(),
                    forecast_for("claude", "5h").level(Level::Warn).used(90).notify()},
                   T0);
  // A muted alert still counts as fired and keeps its state; it just isn't posted.
  EXPECT_EQ(fired, (std::vector<std::string>{"win:codex:5h", "win:claude:5h"}));
  EXPECT_TRUE(st.kv_get("alert:win:codex:5h"));
  auto posted = notifications();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0]["argv"].dump().find("claude 5h"), std::string::npos);

  // With the banner minimum at critical, a warn alert fires and is recorded but not posted.
  ASSERT_TRUE(json::truthy(update_policy(st, Json{{"banner_min_level", "critical"}})["ok"]));
  EXPECT_EQ(run({forecast_for("claude", "7d").level(Level::Warn).used(90).notify()}, T0).size(),
            1u);
  EXPECT_EQ(notifications().size(), 1u);
  // The fourth argument false turns posting off, so even a critical alert adds no notification.
  dispatch(st,
           evaluate(st, {forecast_for("claude", "7d").level(Level::Critical).used(99).notify()},
                    T0 + 60),
           T0 + 60, false);
  EXPECT_EQ(notifications().size(), 1u);  // notify off
}

TEST(AlertState, StoredLevelIsReadAsWrittenOrFails) {
  const Alert a{"win:claude:5h", Level::Warn, "title", "body", std::nullopt, 90.0};
  const Json& pol = DEFAULT_POLICY();
  // The same level and value 60 s after the last showing is not due. A stored "info" is below the
  // alert's warn, so the alert counts as an escalation and is due.
  EXPECT_FALSE(due(a, Json{{"level", "warn"}, {"ts", T0}, {"value", 90.0}}, pol, T0 + 60));
  EXPECT_TRUE(due(a, Json{{"level", "info"}, {"ts", T0}, {"value", 90.0}}, pol, T0 + 60));
  EXPECT_TRUE(due(a, Json{{"level", 2}, {"ts", T0}, {"value", 90.0}}, pol, T0 + 60))
      << "a level that is not text counts as no state";
  // Only this program writes the state, always with a level's text.
  EXPECT_THROW(due(a, Json{{"level", "block"}, {"ts", T0}}, pol, T0 + 60), std::invalid_argument);
}

TEST_F(Alerts, PolicyChecksAndStoredFallback) {
  struct Case {
    Json change;
    std::string error;
  } cases[] = {
      {{{"step_pct", 0.5}}, "step_pct must be between 1 and 50"},
      {{{"renotify_warn_h", true}}, "renotify_warn_h must be a number"},
      {{{"min_gap_min", "5"}}, "min_gap_min must be a number"},
      {{{"loud", 1}}, "Unknown setting: loud"},
      {{{"banner_min_level", "ok"}}, "banner_min_level must be one of info, warn, critical"},
      {{{"banner_min_level", "Warn"}}, "banner_min_level must be one of info, warn, critical"},
      {{{"banner_min_level", 2}}, "banner_min_level must be one of info, warn, critical"},
      {{{"mute", {""}}}, "mute must be a list of alert-key prefixes"},
      {{{"mute", "win:"}}, "mute must be a list of alert-key prefixes"},
      {{{"step_pct", 10}, {"bogus", 1}}, "Unknown setting: bogus"},
  };
  for (const auto& c : cases) {
    // Any bad entry refuses the whole change, including the valid step_pct of 10 next to "bogus",
    // so nothing reaches KV_POLICY.
    EXPECT_EQ(update_policy(st, c.change), (Json{{"ok", false}, {"error", c.error}})) << c.change;
  }
  EXPECT_FALSE(st.kv_get(KV_POLICY));
  EXPECT_EQ(policy(st), DEFAULT_POLICY());

  Json ok = update_policy(st, Json{{"step_pct", 10}, {"renotify_info_h", 168}});
  ASSERT_TRUE(json::truthy(ok["ok"]));
  // Numbers are stored as floats, so 10 comes back as 10.0.
  EXPECT_EQ(ok["policy"]["step_pct"], 10.0);
  EXPECT_TRUE(ok["policy"]["step_pct"].is_number_float());
  EXPECT_EQ(policy(st)["renotify_info_h"], 168.0);

  // Invalid stored values fall back one by one.
  st.kv_set(KV_POLICY, Json{{"step_pct", 99}, {"min_gap_min", 10}, {"mute", 3}, {"x", 1}});
  // step_pct 99 lies outside 1 to 50 and falls back to 5.0; the valid min_gap_min is kept; mute 3
  // becomes an empty list; the unknown key x is dropped.
  Json p = policy(st);
  EXPECT_EQ(p["step_pct"], 5.0);
  EXPECT_EQ(p["min_gap_min"], 10.0);
  EXPECT_EQ(p["mute"], Json::array());
  EXPECT_FALSE(p.contains("x"));
}

TEST_F(Alerts, ClaudeSpendRiseFromBaseline) {
  st.kv_set("claude_money", Json{{"currency", "EUR"}, {"exp", 2}});
  st.add_credit("claude", "extra_used", T0, 120000, "api");
  // The first reading only sets a baseline and raises nothing.
  EXPECT_TRUE(evaluate(st, {}, T0).empty());  // baseline only
  st.add_credit("claude", "extra_used", T0 + 60, 123456, "api");
  auto a = evaluate(st, {}, T0 + 60);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].key, "spend:claude:" + std::to_string(static_cast<long long>(T0 + 60)));
  EXPECT_EQ(a[0].level, Level::Critical);
  // With exp 2, the raw amounts are divided by 100, so 120000 becomes 1,200.00 and 123456 becomes
  // 1,234.56. The key ends with the new reading's whole-second time.
  EXPECT_EQ(a[0].title, "Claude extra-usage spend rose EUR 1,200.00 → 1,234.56");
  EXPECT_EQ(a[0].body, "You are now spending purchased credits.");
  EXPECT_TRUE(evaluate(st, {}, T0 + 120).empty());  // unchanged
}

TEST_F(Alerts, CodexBalanceFloor) {
  auto balance = [&](double ts, double v) { st.add_credit("codex", "balance", ts, v, "api"); };
  auto floor = [&] { return (*st.kv_get("credit_floor:codex"))["floor"].get<double>(); };

  balance(T0, 100);
  EXPECT_TRUE(evaluate(st, {}, T0).empty());
  EXPECT_EQ(floor(), 100);

  // A top-up must hold its value for 30 minutes; a rise that keeps changing never lands.
  balance(T0 + 1000, 150);
  evaluate(st, {}, T0 + 1000);
  balance(T0 + 2000, 160);
  evaluate(st, {}, T0 + 2000);
  balance(T0 + 3000, 170);
  evaluate(st, {}, T0 + 3000);
  EXPECT_EQ(floor(), 100);
  balance(T0 + 4000, 170);
  evaluate(st, {}, T0 + 4000);
  EXPECT_EQ(floor(), 100);
  // 170 was first seen at T0+3000, so at T0+4800 it has held for 1800 s and becomes the floor. At
  // T0+4000, only 1000 s had passed.
  balance(T0 + 4800, 170);
  EXPECT_TRUE(evaluate(st, {}, T0 + 4800).empty());
  EXPECT_EQ(floor(), 170);

  // A fall with every window below the limit moves the floor quietly.
  st.add_limit_sample("codex", "5h", T0 + 5000, 60, T0 + 9000, "api");
  balance(T0 + 5400, 160);
  EXPECT_TRUE(evaluate(st, {}, T0 + 5400).empty());
  EXPECT_EQ(floor(), 160);

  // The same fall with a window at its limit and its reset ahead alerts.
  st.add_limit_sample("codex", "5h", T0 + 5500, 100, T0 + 9000, "api");
  balance(T0 + 6000, 150.5);
  auto a = evaluate(st, {}, T0 + 6000);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].key, "spend:codex:" + std::to_string(static_cast<long long>(T0 + 6000)));
  EXPECT_EQ(a[0].title, "Codex credit balance fell 160.00 → 150.50");
  EXPECT_EQ(floor(), 150.5);
}

TEST_F(Alerts, ResetExpiryReminder) {
  st.kv_set("codex_reset_credits", Json{{"count", 2},
                                        {"credits",
                                         {{{"id", "r-soon"},
                                           {"title", "Free reset"},
                                           {"granted_at", T0 - H},
                                           {"expires_at", T0 + 3 * H}},
                                          {{"id", "r-later"},
                                           {"title", "Other"},
                                           {"granted_at", T0 - H},
                                           {"expires_at", T0 + 6.5 * H}}}},
                                        {"ts", T0}});
  const auto codex = forecast_for("codex", "5h").level(Level::Ok).used(42.4).build();
  // The reminders come through the source the program installs for them.
  EXPECT_TRUE(evaluate(st, {codex}, T0).empty()) << "no source, no reminder";
  cli::install_sources();
  struct Uninstall {
    ~Uninstall() {
      set_outlook_source(nullptr);
      set_reset_source(nullptr);
    }
  } uninstall;
  // Only r-soon, 3 h from expiry, gives a reminder; r-later, at 6.5 h, does not. 42.4 is shown as
  // 42%.
  auto a = evaluate(st, {codex}, T0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].key, "reset:codex:r-soon");
  EXPECT_EQ(a[0].level, Level::Warn);
  EXPECT_EQ(a[0].title, "Codex limit reset expires in 3h00m");
  EXPECT_EQ(a[0].body, "Free reset expires " + collect::codex_api::fmt_expiry(T0 + 3 * H) +
                           ". Codex now: 5h 42% used. Redeem it in Codex while it still restores "
                           "quota.");
  // The reminder shows at once, stays quiet an hour later, and is shown again at T0+2H with one
  // hour left.
  EXPECT_EQ(keys(dispatch(st, a, T0)), keys(a));
  EXPECT_EQ(keys(dispatch(st, evaluate(st, {codex}, T0 + H), T0 + H)), std::vector<std::string>{});
  EXPECT_EQ(dispatch(st, evaluate(st, {codex}, T0 + 2 * H), T0 + 2 * H).size(), 1u);
}

TEST_F(Alerts, WasteSourceErrorsYieldNone) {
  set_waste_source([](store::Store&, double) -> std::vector<WasteItem> {
    return {{"turn-1", "Expensive prompt", "re-sent 200k tokens"}};
  });
  auto a = evaluate(st, {forecast_for("claude", "5h").level(Level::Warn).used(90).notify()}, T0);
  // The waste item becomes an Info alert keyed "waste:codex:" plus its id, with its own cooldown.
  ASSERT_EQ(keys(a), (std::vector<std::string>{"win:claude:5h", "waste:codex:turn-1"}));
  EXPECT_EQ(a[1].level, Level::Info);
  EXPECT_EQ(a[1].cooldown, WASTE_COOLDOWN_S);

  set_waste_source(
      [](store::Store&, double) -> std::vector<WasteItem> { throw std::runtime_error("broken"); });
  // A waste source that throws drops only its own alerts, and the window alert still comes
  // through.
  EXPECT_EQ(
      keys(evaluate(st, {forecast_for("claude", "5h").level(Level::Warn).used(90).notify()}, T0)),
      (std::vector<std::string>{"win:claude:5h"}));
  set_waste_source(nullptr);
}

}  // namespace
}  // namespace quelm::forecast::alerts
