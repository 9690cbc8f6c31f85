#include "quelm/guard/guard.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace quelm::guard {
namespace {

using Env = std::map<std::string, std::string>;
const double NOW = 1'750'000'000;

class GuardTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  store::Store st{dir / "q.db"};

  void reading(const std::string& provider, const std::string& win, double age, double used,
               std::optional<double> resets_in, const std::string& source = "api") {
    std::optional<double> resets;
    if (resets_in) resets = NOW + *resets_in;
    st.add_limit_sample(provider, win, NOW - age, used, resets, source);
    st.commit();
  }
  Json decide(const std::string& provider = "claude") { return status(st, provider, NOW); }
};

TEST_F(GuardTest, ThresholdsStalenessAndLiveness) {
  struct Case {
    const char* what;
    const char* provider;
    double age, used;
    std::optional<double> resets_in;
    const char* source;
    const char* decision;
  } cases[] = {
      {"exactly the block threshold", "claude", 10, 95.0, 3600, "api", "block"},
      {"exactly the warn threshold", "claude", 10, 85.0, 3600, "api", "warn"},
      {"just below warn", "claude", 10, 84.9, 3600, "api", "allow"},
      {"1200 s old is live", "claude", 1200, 99, 3600, "api", "block"},
      {"1201 s old is not", "claude", 1201, 99, 3600, "api", "allow"},
      {"lazy Codex reading with its reset ahead", "codex", 4 * 3600, 100, 7200, "rollout", "block"},
      {"lazy but no reset time", "codex", 4 * 3600, 100, std::nullopt, "rollout", "allow"},
      {"reset 120 s ago still counts", "claude", 10, 99, -120, "api", "block"},
      {"reset 121 s ago has passed", "claude", 10, 99, -121, "api", "allow"},
      {"imported readings never count", "claude", 10, 99, 3600, "import", "allow"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s(d / "q.db");
    std::optional<double> resets;
    if (c.resets_in) resets = NOW + *c.resets_in;
    s.add_limit_sample(c.provider, "5h", NOW - c.age, c.used, resets, c.source);
    s.commit();
    EXPECT_EQ(status(s, c.provider, NOW)["decision"], c.decision) << c.what;
  }
}

TEST_F(GuardTest, FutureStampsFallBackToTheOlderReading) {
  reading("claude", "5h", 30, 50, 3600);
  reading("claude", "5h", -121, 99, 3600);  // stamped 121 s ahead: ignored
  Json s = decide();
  EXPECT_EQ(s["decision"], "allow");
  EXPECT_EQ(s["windows"][0]["used"], 50.0);
  reading("claude", "5h", -120, 99, 3600);
  EXPECT_EQ(decide()["decision"], "block");
}

TEST_F(GuardTest, ReasonsNameTheFullestWindowAndTheConsequence) {
  reading("claude", "5h", 10, 97, 3600);
  reading("claude", "7d", 10, 97, 86400);
  Json s = decide();
  EXPECT_EQ(s["win"], "5h");
  EXPECT_EQ(s["reason"],
            "the claude 5h window is at 97% and resets in 1h00m; whether further work would be "
            "billed or refused "
            "is unknown (quelm has not seen your credit or extra-usage setting)");
  st.add_credit("claude", "extra_enabled", NOW - 5, 0.0, "api");
  st.commit();
  EXPECT_EQ(decide()["reason"],
            "the claude 5h window is at 97% and resets in 1h00m; the provider would refuse further "
            "work rather "
            "than bill it (extra usage off)");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "windows", "warn_at", "block_at", "stop",
                                            "overage", "stop_until", "decision", "reason", "win"}));
  testing::TempDir d;
  store::Store w(d / "q.db");
  w.add_limit_sample("codex", "7d", NOW - 10, 88.4, NOW + 7200, "api");
  w.add_credit("codex", "balance", NOW - 10, 12.0, "api");
  w.add_credit("codex", "has_credits", NOW - 10, 1.0, "api");
  Json warn = status(w, "codex", NOW);
  EXPECT_EQ(warn["decision"], "warn");
  EXPECT_EQ(warn["reason"], "the codex 7d window is at 88%, resets in 2h00m");
}

TEST_F(GuardTest, StopAllowAndGrantsAcrossAReset) {
  // Stop without live windows: 5 hours, no window.
  Json s = stop(st, "claude", NOW);
  EXPECT_EQ(s["decision"], "block");
  EXPECT_TRUE(s["win"].is_null());
  EXPECT_EQ(s["stop_until"], NOW + 18000);
  EXPECT_EQ(s["reason"],
            "you stopped claude in quelm; it resumes at the window reset in 5h00m or when you "
            "choose Allow anyway");
  EXPECT_EQ(status(st, "claude", NOW + 18000)["decision"], "allow");  // ends by itself

  reading("claude", "5h", 10, 97, 3600);
  reading("claude", "7d", 10, 90, 86400);
  s = allow(st, "claude", NOW);
  EXPECT_EQ(s["decision"], "allow");  // the 7d window at warn level is not the fullest
  EXPECT_FALSE(s["stop"].get<bool>());
  EXPECT_TRUE(s["windows"][0]["allowed"].get<bool>());
  // The next 5-hour window (reset 121 s later than the grant) blocks again.
  st.add_limit_sample("claude", "5h", NOW + 10, 96, NOW + 3600 + 121, "api");
  st.commit();
  EXPECT_EQ(status(st, "claude", NOW + 20)["decision"], "block");

  // A blocking window without a reset time is never granted.
  st.add_limit_sample("codex", "5h", NOW - 10, 99, std::nullopt, "api");
  st.commit();
  EXPECT_EQ(allow(st, "codex", NOW)["decision"], "block");
  Json ev = events(st, 0, {"stop", "allow"});
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["kind"], "stop");
  EXPECT_TRUE(ev[0]["win"].is_null());
  EXPECT_EQ(ev[1]["win"], "5h");
  EXPECT_EQ(ev[1]["used"], 97.0);
}

TEST_F(GuardTest, HookBillingWarningThrottleAndBlockLog) {
  reading("claude", "5h", 10, 99, 3600);
  CheckResult r = check(st, "claude", NOW, 85, 95, Env{{"ANTHROPIC_API_KEY", "sk-x"}});
  EXPECT_EQ(r.status["decision"], "allow");
  EXPECT_EQ(r.status["billing"], "not-quota");
  EXPECT_FALSE(r.message);
  stop(st, "claude", NOW);
  EXPECT_EQ(check(st, "claude", NOW, 85, 95, Env{{"ANTHROPIC_API_KEY", "sk-x"}}).status["decision"],
            "block");
  allow(st, "claude", NOW);

  // Steady 90 %: warn, silence for 600 s, warn again.
  testing::TempDir d;
  store::Store w(d / "q.db");
  w.add_limit_sample("codex", "5h", NOW - 5, 90, NOW + 9000, "api");
  w.commit();
  Env none;
  EXPECT_TRUE(check(w, "codex", NOW, 85, 95, none).message);
  EXPECT_FALSE(check(w, "codex", NOW + 599, 85, 95, none).message);
  auto again = check(w, "codex", NOW + 600, 85, 95, none).message;
  ASSERT_TRUE(again);
  EXPECT_EQ(
      *again,
      "quelm guard: the codex 5h window is at 90%, resets in 2h20m. It blocks new steps at 95%.");
  // Blocks: a message every time, one event per window per 600 s.
  w.add_limit_sample("codex", "5h", NOW + 700, 96, NOW + 9000, "api");
  w.commit();
  for (double t : {NOW + 700, NOW + 800, NOW + 1299, NOW + 1300}) {
    auto b = check(w, "codex", t, 85, 95, none);
    ASSERT_TRUE(b.message);
    EXPECT_EQ(b.message->rfind("quelm guard: the codex 5h window is at 96% and resets in", 0), 0u)
        << *b.message;
  }
  EXPECT_EQ(events(w, 0, {"block"}).size(), 2u);
  EXPECT_EQ(events(w, 0, {"warn"}).size(), 2u);
  Json seen = *w.kv_get("guard_seen");
  EXPECT_EQ(seen["codex"]["warn"], 85.0);
  EXPECT_EQ(seen["codex"]["warned"], NOW + 600);
}

TEST_F(GuardTest, MalformedStateFailsStatusButStopAndAllowRepairIt) {
  reading("claude", "5h", 10, 50, 3600);
  st.kv_set("guard_state", Json::array({1, 2}));
  st.commit();
  EXPECT_THROW(decide(), std::runtime_error);
  EXPECT_EQ(allow(st, "claude", NOW)["decision"], "allow");
  st.kv_set("guard_state", Json{{"claude", {{"stop", {{"until", "soon"}}}}}});
  st.commit();
  EXPECT_THROW(decide(), std::runtime_error);
  EXPECT_EQ(stop(st, "claude", NOW)["decision"], "block");
}

TEST(GuardCoverage, MostBasicGapFirst) {
  Json live = Json{{"windows", Json::array({Json::object()})}};
  Json none = Json{{"windows", Json::array()}};
  Json installed = Json{{"installed", true}};
  EXPECT_EQ(coverage(live, Json{{"installed", false}}, 5.0), "hook_not_installed");
  EXPECT_EQ(coverage(live, installed, std::nullopt), "hook_not_confirmed");
  EXPECT_EQ(coverage(none, installed, 5.0), "no_fresh_data");
  EXPECT_EQ(coverage(live, installed, 5.0), "active");
}

}  // namespace
}  // namespace quelm::guard
