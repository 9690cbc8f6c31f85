/*
 * Tests the quota guard that a hook consults before each step: status turns the newest limit
 * samples into allow, warn or block, stop and allow let the user override that, and check adds
 * billing detection, warning throttling and event logging. Each test fills a throwaway store with
 * samples and credit rows, then checks the decision, the reason text, the JSON record and what is
 * kept under guard_state, guard_events and guard_seen.
 */
#include "quelm/guard/guard.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "testing.hpp"

namespace quelm::guard {
namespace {

using Env = std::map<std::string, std::string>;
// A fixed clock so sample ages and reset countdowns are exact.
const double NOW = 1'750'000'000;

class GuardTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  store::Store st{dir / "q.db"};

  // Stamps the sample age seconds before NOW, with its reset relative to NOW, and commits so the
  // next read sees it; a negative age stamps it in the future.
  void reading(const std::string& provider, const std::string& win, double age, double used,
               std::optional<double> resets_in, const std::string& source = "api") {
    std::optional<double> resets;
    if (resets_in) resets = NOW + *resets_in;
    st.add_limit_sample(provider, win, NOW - age, used, resets, source);
    st.commit();
  }
  GuardStatus decide(const std::string& provider = "claude") { return status(st, provider, NOW); }
};

// Bounds: 95 blocks and 85 warns exactly at the value, a sample up to 1200 s old is live, a reset
// up to 120 s past still counts, a four-hour-old rollout sample counts while its reset lies ahead,
// and imported samples never count.
TEST_F(GuardTest, ThresholdsStalenessAndLiveness) {
  struct Case {
    const char* what;
    const char* provider;
    double age, used;
    std::optional<double> resets_in;
    const char* source;
    Decision decision;
  } cases[] = {
      {"exactly the block threshold", "claude", 10, 95.0, 3600, "api", Decision::Block},
      {"exactly the warn threshold", "claude", 10, 85.0, 3600, "api", Decision::Warn},
      {"just below warn", "claude", 10, 84.9, 3600, "api", Decision::Allow},
      {"1200 s old is live", "claude", 1200, 99, 3600, "api", Decision::Block},
      {"1201 s old is not", "claude", 1201, 99, 3600, "api", Decision::Allow},
      {"lazy Codex reading with its reset ahead", "codex", 4 * 3600, 100, 7200, "rollout",
       Decision::Block},
      {"lazy but no reset time", "codex", 4 * 3600, 100, std::nullopt, "rollout", Decision::Allow},
      {"reset 120 s ago still counts", "claude", 10, 99, -120, "api", Decision::Block},
      {"reset 121 s ago has passed", "claude", 10, 99, -121, "api", Decision::Allow},
      {"imported readings never count", "claude", 10, 99, 3600, "import", Decision::Allow},
  };
  // Each case gets its own store so no earlier sample leaks in.
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s(d / "q.db");
    std::optional<double> resets;
    if (c.resets_in) resets = NOW + *c.resets_in;
    s.add_limit_sample(c.provider, "5h", NOW - c.age, c.used, resets, c.source);
    s.commit();
    EXPECT_EQ(status(s, c.provider, NOW).decision, c.decision) << c.what;
  }
}

TEST_F(GuardTest, FutureStampsFallBackToTheOlderReading) {
  reading("claude", "5h", 30, 50, 3600);
  // Only stamps up to 120 s ahead are read, so the older 50% sample decides.
  reading("claude", "5h", -121, 99, 3600);  // stamped 121 s ahead: ignored
  GuardStatus s = decide();
  EXPECT_EQ(s.decision, Decision::Allow);
  EXPECT_EQ(s.windows[0].used, 50.0);
  reading("claude", "5h", -120, 99, 3600);
  EXPECT_EQ(decide().decision, Decision::Block);
}

TEST_F(GuardTest, ReasonsNameTheFullestWindowAndTheConsequence) {
  // Both windows sit at 97%; the reason names 5h, and its reset 3600 s away reads as 1h00m.
  reading("claude", "5h", 10, 97, 3600);
  reading("claude", "7d", 10, 97, 86400);
  Json s = decide().to_json();
  EXPECT_EQ(s["win"], "5h");
  EXPECT_EQ(s["reason"],
            "the claude 5h window is at 97% and resets in 1h00m; whether further work would be "
            "billed or refused "
            "is unknown (quelm has not seen your credit or extra-usage setting)");
  // A zero extra_enabled credit turns the unknown consequence into a refusal.
  st.add_credit("claude", "extra_enabled", NOW - 5, 0.0, "api");
  st.commit();
  EXPECT_EQ(decide().reason,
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
  GuardStatus warn = status(w, "codex", NOW);
  EXPECT_EQ(warn.decision, Decision::Warn);
  // At warn level the reason has no consequence clause, and 88.4% rounds to 88%.
  EXPECT_EQ(warn.reason, "the codex 7d window is at 88%, resets in 2h00m");
}

TEST_F(GuardTest, StopAllowAndGrantsAcrossAReset) {
  // Stop without live windows: 5 hours, no window.
  GuardStatus s = stop(st, "claude", NOW);
  EXPECT_EQ(s.decision, Decision::Block);
  EXPECT_FALSE(s.win);
  // With no live window the stop lasts 18000 s, and it has ended at NOW + 18000.
  EXPECT_EQ(s.stop_until, NOW + 18000);
  EXPECT_EQ(s.reason,
            "you stopped claude in quelm; it resumes at the window reset in 5h00m or when you "
            "choose Allow anyway");
  EXPECT_EQ(status(st, "claude", NOW + 18000).decision, Decision::Allow);  // ends by itself

  reading("claude", "5h", 10, 97, 3600);
  reading("claude", "7d", 10, 90, 86400);
  // Allow grants the blocking 5h window, and the decision follows that window, so the 7d window at
  // 90% does not turn it into a warning.
  s = allow(st, "claude", NOW);
  EXPECT_EQ(s.decision, Decision::Allow);  // the 7d window at warn level is not the fullest
  EXPECT_FALSE(s.stop);
  EXPECT_TRUE(s.windows[0].allowed);
  // The next 5-hour window (reset 121 s later than the grant) blocks again.
  st.add_limit_sample("claude", "5h", NOW + 10, 96, NOW + 3600 + 121, "api");
  st.commit();
  EXPECT_EQ(status(st, "claude", NOW + 20).decision, Decision::Block);

  // A blocking window without a reset time is never granted.
  st.add_limit_sample("codex", "5h", NOW - 10, 99, std::nullopt, "api");
  st.commit();
  EXPECT_EQ(allow(st, "codex", NOW).decision, Decision::Block);
  // The stop, the grant for claude and the refused codex allow; the stop names no window, while
  // the grant records its window and use.
  Json ev = events(st, 0, {"stop", "allow"});
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["kind"], "stop");
  EXPECT_TRUE(ev[0]["win"].is_null());
  EXPECT_EQ(ev[1]["win"], "5h");
  EXPECT_EQ(ev[1]["used"], 97.0);
}

TEST_F(GuardTest, HookBillingWarningThrottleAndBlockLog) {
  reading("claude", "5h", 10, 99, 3600);
  // A non-empty API key takes Claude off quota billing, so even 99% is allowed, marked not-quota,
  // with no message.
  CheckResult r = check(st, "claude", NOW, 85, 95, Env{{"ANTHROPIC_API_KEY", "sk-x"}});
  EXPECT_EQ(r.status.decision, Decision::Allow);
  EXPECT_EQ(r.status.to_json()["billing"], "not-quota");
  EXPECT_FALSE(r.message);
  stop(st, "claude", NOW);
  // A manual stop still blocks then.
  EXPECT_EQ(check(st, "claude", NOW, 85, 95, Env{{"ANTHROPIC_API_KEY", "sk-x"}}).status.decision,
            Decision::Block);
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
  // The reset is 9000 s ahead; at NOW + 600, 8400 s remain, shown as 2h20m.
  EXPECT_EQ(
      *again,
      "quelm guard: the codex 5h window is at 90%, resets in 2h20m. It blocks new steps at 95%.");
  // Blocks: a message every time, one event per window per 600 s.
  w.add_limit_sample("codex", "5h", NOW + 700, 96, NOW + 9000, "api");
  w.commit();
  // A message comes on every call, but block events are logged only at NOW + 700 and NOW + 1300,
  // since NOW + 1299 is 599 s after the first; warn events came at NOW and NOW + 600.
  for (double t : {NOW + 700, NOW + 800, NOW + 1299, NOW + 1300}) {
    auto b = check(w, "codex", t, 85, 95, none);
    ASSERT_TRUE(b.message);
    EXPECT_EQ(b.message->rfind("quelm guard: the codex 5h window is at 96% and resets in", 0), 0u)
        << *b.message;
  }
  EXPECT_EQ(events(w, 0, {"block"}).size(), 2u);
  EXPECT_EQ(events(w, 0, {"warn"}).size(), 2u);
  Json seen = *w.kv_get("guard_seen");
  // The seen record keeps the warn threshold crossed and the time of the last warning.
  EXPECT_EQ(seen["codex"]["warn"], 85.0);
  EXPECT_EQ(seen["codex"]["warned"], NOW + 600);
}

TEST_F(GuardTest, MalformedStateFailsStatusButStopAndAllowRepairIt) {
  reading("claude", "5h", 10, 50, 3600);
  // A guard_state that is not an object, or one whose until is not a number, makes status throw;
  // allow and stop overwrite it and succeed.
  st.kv_set("guard_state", Json::array({1, 2}));
  st.commit();
  EXPECT_THROW(decide(), std::runtime_error);
  EXPECT_EQ(allow(st, "claude", NOW).decision, Decision::Allow);
  st.kv_set("guard_state", Json{{"claude", {{"stop", {{"until", "soon"}}}}}});
  st.commit();
  EXPECT_THROW(decide(), std::runtime_error);
  EXPECT_EQ(stop(st, "claude", NOW).decision, Decision::Block);
}

// Claude is quota-billed unless ANTHROPIC_API_KEY is non-empty or CLAUDE_CODE_USE_FOUNDRY is set;
// an empty key counts as absent, and Codex ignores these variables.
TEST(QuotaBilled, ClaudeBillingVariables) {
  EXPECT_TRUE(quota_billed("claude", Env{}));
  EXPECT_TRUE(quota_billed("claude", Env{{"ANTHROPIC_API_KEY", ""}}));
  EXPECT_FALSE(quota_billed("claude", Env{{"ANTHROPIC_API_KEY", "sk"}}));
  EXPECT_FALSE(quota_billed("claude", Env{{"CLAUDE_CODE_USE_FOUNDRY", "1"}}));
  EXPECT_TRUE(quota_billed("codex", Env{{"ANTHROPIC_API_KEY", "sk"}}));
}

TEST_F(GuardTest, StatusRecordText) {
  reading("claude", "5h", 10, 97, 3600);
  reading("claude", "7d", 50, 40.5, 3 * 86400);
  // With a live 5h window the stop lasts until its reset, NOW + 3600 = 1750003600, not five hours;
  // floats print with a decimal point, and each window has its own level, so 40.5% is ok.
  EXPECT_EQ(json::dump(stop(st, "claude", NOW).to_json()),
            R"({"provider": "claude", "windows": [{"win": "5h", "used": 97.0, "resets_at": )"
            R"(1750003600.0, "age": 10.0, "allowed": false, "level": "block"}, {"win": "7d", )"
            R"("used": 40.5, "resets_at": 1750259200.0, "age": 50.0, "allowed": false, "level": )"
            R"("ok"}], "warn_at": 85.0, "block_at": 95.0, "stop": true, "overage": )"
            R"({"available": null, "detail": "extra usage unknown: run `quelm poll-claude` or )"
            R"(check Settings > Usage on claude.ai"}, "stop_until": 1750003600.0, "decision": )"
            R"("block", "reason": "you stopped claude in quelm; it resumes at the window reset )"
            R"(in 1h00m or when you choose Allow anyway", "win": "5h"})");
  allow(st, "claude", NOW);
  // A provider with no samples gives no windows, nulls for stop_until, reason and win, and its own
  // no-credit detail.
  CheckResult r = check(st, "codex", NOW, 85, 95, Env{});
  EXPECT_EQ(json::dump(r.status.to_json()),
            R"({"provider": "codex", "windows": [], "warn_at": 85.0, "block_at": 95.0, )"
            R"("stop": false, "overage": {"available": null, "detail": "no credit info seen )"
            R"(yet"}, "stop_until": null, "decision": "allow", "reason": null, "win": null})");
  reading("codex", "5h", 10, 99, 3600);
  EXPECT_EQ(
      json::dump(check(st, "codex", NOW, 85, 95, Env{}).status.to_json()["windows"][0]["level"]),
      R"("block")");
  st.add_limit_sample("claude", "5h", NOW - 5, 99, NOW + 9000, "api");
  st.commit();
  // ANTHROPIC_AUTH_TOKEN also takes Claude off quota: allowed, no window named, and a billing key
  // added last.
  Json billed =
      check(st, "claude", NOW, 85, 95, Env{{"ANTHROPIC_AUTH_TOKEN", "t"}}).status.to_json();
  EXPECT_EQ(json::dump(billed["decision"]) + json::dump(billed["win"]), R"("allow"null)");
  EXPECT_EQ((--billed.end()).key(), "billing");
  EXPECT_EQ(billed["billing"], "not-quota");
}

// The most basic gap wins: hook missing, then hook unconfirmed, then no live window, else active.
TEST(GuardCoverage, MostBasicGapFirst) {
  GuardStatus live, none;
  live.windows.push_back(WindowStatus{});
  Json installed = Json{{"installed", true}};
  EXPECT_EQ(coverage(live, Json{{"installed", false}}, 5.0), "hook_not_installed");
  EXPECT_EQ(coverage(live, installed, std::nullopt), "hook_not_confirmed");
  EXPECT_EQ(coverage(none, installed, 5.0), "no_fresh_data");
  EXPECT_EQ(coverage(live, installed, 5.0), "active");
}

// Another process in the middle of a long write (an ingestion pass) holds the
// write lock: the hook still answers at once, from what it can read, with the
// same decision and message, and leaves its bookkeeping for a later call.
TEST_F(GuardTest, AHeldWriteLockNeitherDelaysNorChangesTheAnswer) {
  struct Case {
    double used;
    Decision decision;
    const char* message;
  } cases[] = {{97, Decision::Block, "Stop here and tell the user"},
               {90, Decision::Warn, "It blocks new steps at 95%"}};
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s(d / "q.db");
    s.add_limit_sample("claude", "5h", NOW - 10, c.used, NOW + 3600, "api");
    s.commit();
    // A second connection opens a write transaction and writes, holding the write lock until its
    // commit below.
    store::Db other((d / "q.db").string(), store::Db::Mode::ReadWriteCreate);
    other.begin_write();
    other.exec("INSERT INTO kv (key, value) VALUES ('held', '1')");
    auto t0 = std::chrono::steady_clock::now();
    CheckResult r = check(s, "claude", NOW, WARN_AT, BLOCK_AT, Env{});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The check answers from what it can read, within 3 s, without waiting out the lock.
    EXPECT_LT(waited, 3.0) << c.used;
    EXPECT_EQ(r.status.decision, c.decision) << c.used;
    ASSERT_TRUE(r.message) << c.used;
    EXPECT_NE(r.message->find(c.message), std::string::npos) << *r.message;
    EXPECT_FALSE(s.conn().in_transaction());
    other.commit();
    // Nothing was recorded while the lock was held: no event and no guard_seen entry.
    EXPECT_EQ(s.kv_get("guard_events", Json::array()).size(), 0u) << c.used;
    EXPECT_FALSE(s.kv_get("guard_seen")) << c.used;
    // Once the lock is free the next call keeps the books as usual.
    check(s, "claude", NOW + 1, WARN_AT, BLOCK_AT, Env{});
    EXPECT_EQ(s.kv_get("guard_events", Json::array()).size(), 1u) << c.used;
    EXPECT_TRUE(s.kv_get("guard_seen")) << c.used;
  }
}

}  // namespace
}  // namespace quelm::guard
