// Codex app-server client against the scripted fake `codex`: the
// conversation, parsing, polling, loading and redeeming.
#include "quelm/collect/codex_api.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "quelm/base/util.hpp"
#include "testing.hpp"

namespace quelm::collect::codex_api {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// Builds an app-server-style rate-limits object with camelCase keys. The 300-minute primary window
// takes the given percent, the 10080-minute secondary is at 10 %, and the credits balance is given
// as text. The poll tests read these back as the "5h" and "7d" windows and a balance of 12.5.
Json rate_limits(double primary_pct) {
  return Json{
      {"limitId", "codex"},
      {"primary",
       {{"usedPercent", primary_pct}, {"windowDurationMins", 300}, {"resetsAt", 4102444800}}},
      {"secondary", {{"usedPercent", 10}, {"windowDurationMins", 10080}, {"resetsAt", 4103000000}}},
      {"credits", {{"hasCredits", true}, {"unlimited", false}, {"balance", "12.5"}}}};
}

// Builds one credit entry with a fixed grantedAt. `expires` may be a number or null. With the
// default empty title, parse fills in "Limit reset", as the "late" credit in ParseCredits shows.
Json credit(const std::string& id, const Json& expires, const std::string& status = "available",
            const std::string& title = "") {
  return Json{{"id", id},
              {"title", title},
              {"status", status},
              {"grantedAt", 1700000000},
              {"expiresAt", expires}};
}

// Each test gets its own temp dir, a PATH limited to that dir's bin plus the system dirs, and a
// fake `codex` whose script file and call log live in the temp dir.
class CodexApiTest : public ::testing::Test {
 protected:
  // Declared before `env` because members are initialised in declaration order, and `env`'s
  // initialiser builds its paths from `t`.
  testing::TempDir t;
  EnvGuard env{{"PATH", (t / "bin").string() + ":/usr/bin:/bin"},
               {"QUELM_CODEX_BIN", testing::fakes_dir() + "/codex"},
               {"QUELM_FAKE_CODEX_SCRIPT", (t / "script.json").string()},
               {"QUELM_FAKE_LOG", (t / "calls.jsonl").string()},
               {"QUELM_FAKE_LOG_ENV", std::nullopt}};
  // Captured once so throttle, spacing and expiry arithmetic in the tests compares exact values.
  double now = util::now();
  std::unique_ptr<store::Store> st;

  void SetUp() override {
    // The PATH entry must exist: PollTriesEveryCandidate places a `codex` symlink here.
    fs::create_directories(t / "bin");
    st = std::make_unique<store::Store>(t / "quelm.db");
  }

  // The plan is keyed by method name, and each value says how the fake answers: result, error,
  // lines, huge, exit, silent or omit. Rewriting it between calls changes only what later
  // conversations get.
  void script(const Json& s) const { testing::write_file(t / "script.json", s.dump()); }
  // Shortcut for a plan where the default method, account/rateLimits/read, answers with `result`.
  Json read_answer(const Json& result) const {
    return Json{{"account/rateLimits/read", {{"result", result}}}};
  }

  // Messages the fake app-servers received, in order.
  std::vector<Json> received() const {
    std::vector<Json> out;
    // Only log entries with a "message" are protocol messages; each also carries the "pid" of the
    // fake that received it.
    for (Json& j : testing::recorded_calls(t / "calls.jsonl"))
      if (j.contains("message")) out.push_back(j);
    return out;
  }
  // Every conversation opens with one initialize request, so this counts the app-servers launched.
  size_t conversations() const {
    size_t n = 0;
    for (const Json& m : received())
      if (m["message"].is_object() && m["message"].value("method", "") == "initialize") ++n;
    return n;
  }
  // Every app-server started so far has been reaped.
  void expect_all_reaped(const std::string& what) const {
    for (const Json& m : received()) {
      pid_t pid = m["pid"].get<int>();
      // Cleared first so the ESRCH check reflects this kill call alone.
      errno = 0;
      // Signal 0 only tests whether the process exists. An unwaited zombie still exists, so this
      // passes only once the client has waited on its child.
      EXPECT_EQ(::kill(pid, 0), -1) << what << ": app-server " << pid << " still exists";
      EXPECT_EQ(errno, ESRCH) << what;
    }
  }
};

// Each rpc call is a whole conversation: initialize (id 1), the initialized notification, then the
// request (id 2). That gives 2 × 3 = 6 messages over the two calls.
TEST_F(CodexApiTest, ConversationLines) {
  script(read_answer({{"fine", true}}));
  EXPECT_EQ(rpc(testing::fakes_dir() + "/codex"), (Json{{"fine", true}}));
  script({{"some/method", {{"result", {{"ok", 1}}}}}});
  EXPECT_EQ(rpc(testing::fakes_dir() + "/codex", "some/method", Json{{"a", "b"}}),
            (Json{{"ok", 1}}));

  auto msgs = received();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0]["message"],
            (Json{{"id", 1},
                  {"method", "initialize"},
                  {"params",
                   {{"clientInfo", {{"name", "quelm"}, {"title", "quelm"}, {"version", "0"}}}}}}));
  EXPECT_EQ(msgs[1]["message"], (Json{{"method", "initialized"}}));
  // Called with only the binary, rpc sends account/rateLimits/read with no "params" key at all.
  EXPECT_EQ(msgs[2]["message"], (Json{{"id", 2}, {"method", "account/rateLimits/read"}}));
  // msgs[5] is the third message of the second conversation; params are passed through unchanged.
  EXPECT_EQ(msgs[5]["message"],
            (Json{{"id", 2}, {"method", "some/method"}, {"params", {{"a", "b"}}}}));
  expect_all_reaped("answered");
}

TEST_F(CodexApiTest, ConversationOutcomes) {
  // 300 characters, so the "long error is cut" case shows errors are truncated to their first 120.
  const std::string long_msg(300, 'e');
  struct Case {
    const char* name;
    Json plan;
    double timeout;
    // Compared against the result's dump on success, or against e.what() on a CodexError, so one
    // column covers both outcomes.
    std::string want;  // the result as JSON text, or the error message
  };
  const std::vector<Case> cases = {
      {"error answer",
       {{"error", {{"code", 1}, {"message", "not logged in"}}}},
       25,
       "not logged in"},
      {"error without a message", {{"error", {{"code", 1}}}}, 25, "error"},
      {"long error is cut", {{"error", {{"message", long_msg}}}}, 25, std::string(120, 'e')},
      {"neither result nor error", {{"omit", true}}, 25, "{}"},
      {"null result", {{"result", nullptr}}, 25, "{}"},
      {"noise before the answer",
       {{"lines",
         {"not json", "[1, 2]", "\"text\"", "{\"method\": \"x\", \"id\": 2}",
          "{\"id\": 1, \"result\": {}}", "{\"id\": \"2\", \"result\": {\"wrong\": true}}",
          "{\"method\": \"account/updated\", \"params\": {}}",
          "{\"id\": 3, \"error\": {\"message\": \"other\"}}"}},
        {"huge", 5 * 1024 * 1024},
        {"result", {{"right", true}}}},
       25,
       "{\"right\":true}"},
      {"output ends first", {{"exit", true}}, 25, "no response (timeout or not logged in)"},
      {"silence until the time-out",
       {{"silent", true}},
       1,
       "no response (timeout or not logged in)"},
  };
  // Each case replaces the whole script, and every case, the time-out included, must leave no
  // app-server behind.
  for (const auto& c : cases) {
    script({{"account/rateLimits/read", c.plan}});
    try {
      Json r =
          rpc(testing::fakes_dir() + "/codex", "account/rateLimits/read", std::nullopt, c.timeout);
      EXPECT_EQ(r.dump(), c.want) << c.name;
    } catch (const CodexError& e) {
      EXPECT_EQ(e.what(), c.want) << c.name;
    }
    expect_all_reaped(c.name);
  }
  try {
    // A path that does not exist must fail at start-up. rfind(…, 0) tests for the prefix only,
    // since the rest of the message varies.
    rpc(t / "no-such-codex");
    ADD_FAILURE() << "started a missing program";
  } catch (const CodexError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot start codex: ", 0), 0u) << e.what();
  }
}

// Only object entries with status "available" are kept, so the redeemed credit and "junk" drop
// out. They are ordered by expiry, soonest first, with a null expiry last: soon (500), late
// (1000), none. The count comes from availableCount, 3.0 read as 3.
TEST_F(CodexApiTest, ParseCredits) {
  Json result = {{"rateLimitResetCredits",
                  {{"credits",
                    {credit("late", 1000), credit("none", nullptr), credit("used", 100, "redeemed"),
                     "junk", credit("soon", 500, "available", "Weekly reset")}},
                   {"availableCount", 3.0}}}};
  auto r = parse(result);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 3);
  std::vector<std::string> ids;
  for (const auto& c : r->credits) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"soon", "late", "none"}));
  EXPECT_EQ(r->credits[0].title, "Weekly reset");
  EXPECT_EQ(r->credits[1].title, "Limit reset");
  EXPECT_EQ(r->credits[1].granted_at, 1700000000);
  EXPECT_EQ(r->credits[2].expires_at, std::nullopt);
  // parse sees only the answer, so the reading has no time yet.
  EXPECT_EQ(r->ts, std::nullopt);

  // A missing key, a null value or a non-object answer all give no reading.
  EXPECT_FALSE(parse(Json::object()));
  EXPECT_FALSE(parse(Json{{"rateLimitResetCredits", nullptr}}));
  EXPECT_FALSE(parse(Json::array()));
  auto counted = parse(
      Json{{"rateLimitResetCredits", {{"credits", {credit("a", 9)}}, {"availableCount", "2"}}}});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->count, 1) << "a count that is not a number: the listed credits";
  // A credits value that is not an array reads as an empty list with a count of 0.
  auto empty = parse(Json{{"rateLimitResetCredits", {{"credits", "nope"}}}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0);
}

// One poll stores both windows, the balance and the reset-credit reading, stamped with `now` and
// sorted so c2 (one hour) comes before c1 (two hours).
TEST_F(CodexApiTest, PollRecordsReadingAndRateLimits) {
  Json result = {
      {"rateLimits", rate_limits(80)},
      {"rateLimitResetCredits",
       {{"credits", {credit("c1", now + 7200), credit("c2", now + 3600)}}, {"availableCount", 2}}}};
  script(read_answer(result));
  EXPECT_EQ(poll(*st, now), "codex api: ok (2 resets available)");

  auto five = st->limit_samples("codex", "5h");
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0].used_pct, 80);
  EXPECT_EQ(st->limit_samples("codex", "7d").size(), 1u);
  EXPECT_EQ(st->latest_credit("codex", "balance")->second, 12.5);
  Json stored = *st->kv_get("codex_reset_credits");
  EXPECT_EQ(stored["count"], 2);
  EXPECT_EQ(stored["ts"], now);
  EXPECT_EQ(stored["credits"][0]["id"], "c2");
  // The next allowed poll is set 60 s ahead; see the spacing test for the 75 % threshold.
  EXPECT_EQ(st->kv_get("codex_api_next_ok"), Json(now + 60)) << "80 % used: busy spacing";

  // 60 − 30.9 = 29.1 s remain, reported in whole seconds. No app-server is started, as the count
  // of one conversation confirms.
  EXPECT_EQ(poll(*st, now + 30.9), "codex api: throttled, next in 29s");
  EXPECT_EQ(conversations(), 1u);
  expect_all_reaped("poll");
}

// Readings of 75 % or more space polls 60 s apart, and lower ones 300 s: 74.9 → 300, 75 → 60, 100
// → 60, 0 → 300. Each case gets its own store so no earlier reading leaks in.
TEST_F(CodexApiTest, PollSpacingFollowsTheNewestReading) {
  struct Case {
    double pct;
    double want;
  };
  for (const Case& c : {Case{75, 60}, Case{74.9, 300}, Case{100, 60}, Case{0, 300}}) {
    testing::TempDir d;
    store::Store s(d / "q.db");
    // An old window that has since reset does not make polling busy.
    s.add_limit_sample("codex", "other/5h", now - 86400, 99, now - 3600, "rollout");
    script(read_answer({{"rateLimits", rate_limits(c.pct)},
                        {"rateLimitResetCredits", {{"credits", Json::array()}}}}));
    EXPECT_EQ(poll(s, now), "codex api: ok (0 resets available)");
    EXPECT_EQ(s.kv_get("codex_api_next_ok"), Json(now + c.want)) << c.pct;
  }
}

TEST_F(CodexApiTest, PollFailuresBackOffForAnHour) {
  script(read_answer({{"rateLimits", rate_limits(10)}}));
  // An answer with rate limits but no rateLimitResetCredits counts as a failure. It stores no
  // credit reading and pushes the next poll an hour out.
  EXPECT_EQ(poll(*st, now), "codex api: this codex build does not report limit resets");
  EXPECT_EQ(st->kv_get("codex_api_next_ok"), Json(now + 3600));
  EXPECT_FALSE(st->kv_get("codex_reset_credits"));
  // 3600 − 600 = 3000 s remain, and no conversation is started.
  EXPECT_EQ(poll(*st, now + 600), "codex api: throttled, next in 3000s");
  EXPECT_EQ(conversations(), 1u);
  // The third argument forces a poll through the throttle, so a second conversation runs.
  EXPECT_EQ(poll(*st, now + 600, true), "codex api: this codex build does not report limit resets");
  EXPECT_EQ(conversations(), 2u);

  script({{"account/rateLimits/read", {{"error", {{"message", "unauthorized"}}}}}});
  // An error answer's message becomes the status text.
  EXPECT_EQ(poll(*st, now + 700, true), "codex api: unauthorized");

  EnvGuard none({{"QUELM_CODEX_BIN", std::nullopt}});
  // With QUELM_CODEX_BIN unset, the binary is searched for. PATH still includes /usr/bin, so a
  // real installation would be found and the expected message could not appear.
  if (!candidates().empty()) GTEST_SKIP() << "a real codex is installed";
  EXPECT_EQ(poll(*st, now + 800, true), "codex api: no codex binary found (set QUELM_CODEX_BIN)");
}

// poll moves past a candidate that errors and uses the next one. That gives two conversations, and
// a count of 1 taken from the listed credit since no availableCount is sent.
TEST_F(CodexApiTest, PollTriesEveryCandidate) {
  // The first candidate answers with an error, the one on PATH with credits.
  testing::write_file(t / "bad.json",
                      Json{{"account/rateLimits/read", {{"error", {{"message", "old"}}}}}}.dump());
  // The wrapper overrides the script path for the fake only, so the first candidate reads bad.json
  // while the PATH one reads script.json.
  testing::write_file(t / "first-codex", "#!/bin/sh\nQUELM_FAKE_CODEX_SCRIPT='" +
                                             (t / "bad.json").string() + "' exec '" +
                                             testing::fakes_dir() + "/codex' \"$@\"\n");
  ::chmod((t / "first-codex").c_str(), 0755);
  fs::create_symlink(testing::fakes_dir() + "/codex", t / "bin" / "codex");
  script(read_answer({{"rateLimitResetCredits", {{"credits", {credit("c1", now + 60)}}}}}));
  EnvGuard g({{"QUELM_CODEX_BIN", (t / "first-codex").string()}});
  EXPECT_EQ(poll(*st, now), "codex api: ok (1 resets available)");
  EXPECT_EQ(conversations(), 2u);
}

TEST_F(CodexApiTest, LoadDropsExpiredCredits) {
  const double t0 = 1767225600;  // 2026-01-01 00:00 UTC
  st->kv_set(
      "codex_reset_credits",
      Json{{"count", 3},
           {"credits",
            {{{"id", "a"}, {"title", "A"}, {"granted_at", nullptr}, {"expires_at", t0 + 30}},
             {{"id", "b"}, {"title", "B"}, {"granted_at", nullptr}, {"expires_at", t0 + 3 * 3600}},
             {{"id", "c"}, {"title", "C"}, {"granted_at", nullptr}, {"expires_at", nullptr}}}},
           {"ts", t0}});
  auto at_start = load(*st, t0);
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->count, 3);
  auto ids = [](const std::vector<Credit>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.id);
    return out;
  };
  // With the default horizon, a (30 s) and b (3 h) are both expiring; the credit with no expiry
  // never is. A 3600 s horizon keeps only a.
  EXPECT_EQ(ids(expiring(at_start, t0)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(expiring(at_start, t0, 3600)), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(expiring(std::nullopt, t0).empty());

  // At t0 + 60, a (expiring at t0 + 30) is dropped and the count drops by one, 3 → 2. The
  // null-expiry credit is kept.
  auto later = load(*st, t0 + 60);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->count, 2);
  EXPECT_EQ(ids(later->credits), (std::vector<std::string>{"b", "c"}));
  // ts stays the stored reading's time, not the load time.
  EXPECT_EQ(later->ts, t0);

  {
    EnvGuard tz({{"TZ", "UTC"}});
    // tzset makes the new TZ take effect for local-time formatting. It is called again after the
    // block so later formatting follows whatever TZ is then in force.
    tzset();
    // b expires at t0 + 3 h, which is 03:00, and that is 3 h − 60 s = 2h59m away.
    EXPECT_EQ(summary_line(later, t0 + 60),
              "Codex limit resets: 2 available, next expires Jan 1 03:00 (in 2h59m)");
    EXPECT_EQ(status_line(*st, t0 + 60), summary_line(later, t0 + 60));
    EXPECT_EQ(fmt_expiry(1741185000), "Mar 5 14:30");
  }
  tzset();
  // count, credits, ts. The only credit has no expiry, so no "next expires" part is added.
  Reading only_open{1, {later->credits[1]}, t0};
  EXPECT_EQ(summary_line(only_open, t0), "Codex limit resets: 1 available");
  // An empty reading says "none available", while no reading gives no line at all.
  EXPECT_EQ(summary_line(Reading{}, t0), "Codex limit resets: none available");
  EXPECT_EQ(summary_line(std::nullopt, t0), std::nullopt);
  // A zero time and no time both print as "never".
  EXPECT_EQ(fmt_expiry(0.0), "never");
  EXPECT_EQ(fmt_expiry(std::nullopt), "never");

  // Everything expired, count never below zero; a stored count missing or odd.
  st->kv_set(
      "codex_reset_credits",
      Json{{"count", 1},
           {"credits", {{{"id", "a"}, {"expires_at", t0}}, {{"id", "b"}, {"expires_at", t0}}}}});
  // Both credits expire at t0, so 1 − 2 is clamped to 0.
  EXPECT_EQ(load(*st, t0)->count, 0);
  // With no stored count, the count is taken from the surviving entries, and the non-object 7 is
  // not one of them.
  st->kv_set("codex_reset_credits", Json{{"credits", {{{"id", "a"}, {"expires_at", nullptr}}, 7}}});
  EXPECT_EQ(load(*st, t0)->count, 1);
  st->kv_set("codex_reset_credits", "garbage");
  EXPECT_FALSE(load(*st, t0));
}

// A pending record holding the credit, the time and a fresh key is stored before the request. The
// same key is reused for the same credit within the hour, which lets a repeated request count as
// the same attempt.
TEST_F(CodexApiTest, RedeemKeepsItsKeyForAnHour) {
  auto sent_keys = [&] {
    std::vector<std::string> keys;
    for (const Json& m : received())
      if (m["message"].is_object() &&
          m["message"].value("method", "") == "account/rateLimitResetCredit/consume")
        keys.push_back(m["message"]["params"]["idempotencyKey"]);
    return keys;
  };
  // The answer is lost (error); a retry ten minutes later repeats the attempt.
  script(
      {{"account/rateLimitResetCredit/consume", {{"error", {{"message", "timed out upstream"}}}}}});
  EXPECT_THROW(redeem(*st, std::string("c1"), now), CodexError);
  Json pending = *st->kv_get("codex_redeem_pending");
  EXPECT_EQ(pending["credit_id"], "c1");
  EXPECT_EQ(pending["ts"], now);
  const std::string key = pending["key"];
  // 36 characters with a '-' at 8 and a '4' at 14: the layout of a version-4 UUID string.
  ASSERT_EQ(key.size(), 36u);
  EXPECT_EQ(key[8], '-');
  EXPECT_EQ(key[14], '4');
  // Ten minutes later, the same credit reuses the pending key.
  EXPECT_THROW(redeem(*st, std::string("c1"), now + 600), CodexError);
  // 61 minutes is past the hour, so a new key is made.
  EXPECT_THROW(redeem(*st, std::string("c1"), now + 61 * 60), CodexError);
  // A different credit gets a new key even though the last attempt is only a minute old.
  EXPECT_THROW(redeem(*st, std::string("c2"), now + 62 * 60), CodexError);
  auto keys = sent_keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], key);
  EXPECT_EQ(keys[1], key) << "within the hour: the same attempt";
  EXPECT_NE(keys[2], key) << "after 61 minutes: a new attempt";
  EXPECT_NE(keys[3], keys[2]) << "another credit: a new attempt";

  // An unknown outcome is an error that quotes the raw result, and it leaves the pending record in
  // place.
  script({{"account/rateLimitResetCredit/consume", {{"result", {{"outcome", "bogus"}}}}}});
  try {
    redeem(*st, std::string("c2"), now + 63 * 60);
    ADD_FAILURE() << "unexpected outcome accepted";
  } catch (const CodexError& e) {
    EXPECT_STREQ(e.what(), "unexpected response from codex: {\"outcome\":\"bogus\"}");
  }
  EXPECT_TRUE(st->kv_get("codex_redeem_pending"));

  script({{"account/rateLimitResetCredit/consume", {{"result", {{"outcome", "reset"}}}}}});
  // Two minutes after keys[3] was made for c2, the same key is sent. A known outcome is returned
  // and clears the pending record.
  EXPECT_EQ(redeem(*st, std::string("c2"), now + 64 * 60), "reset");
  EXPECT_EQ(sent_keys().back(), keys[3]);
  EXPECT_FALSE(st->kv_get("codex_redeem_pending"));
  EXPECT_EQ(received().back()["message"]["params"]["creditId"], "c2");
  expect_all_reaped("redeem");
}

// redeem_soonest reads the limits, consumes the available credit that expires soonest ("soon" at
// +500 s), then reads again, and it reports the credit's title.
TEST_F(CodexApiTest, DashboardRedeemsTheSoonestCredit) {
  Json read = {{"result",
                {{"rateLimitResetCredits",
                  {{"credits",
                    {credit("late", now + 1000), credit("none", nullptr),
                     credit("soon", now + 500, "available", "Soon reset")}}}}}}};
  script({{"account/rateLimits/read", read},
          {"account/rateLimitResetCredit/consume", {{"result", {{"outcome", "reset"}}}}}});
  EXPECT_EQ(redeem_soonest(*st),
            (Json{{"ok", true},
                  {"outcome", "reset"},
                  {"message", "Reset done: the Codex 5-hour and weekly windows were reset."},
                  {"credit", "Soon reset"}}));
  std::vector<std::string> methods;
  std::string credit_sent;
  for (const Json& m : received()) {
    // Only id 2 messages are requests; filtering on them yields one method per conversation, in
    // order.
    if (!m["message"].is_object() || !m["message"].contains("id") || m["message"]["id"] != 2)
      continue;
    methods.push_back(m["message"]["method"]);
    if (m["message"]["method"] == "account/rateLimitResetCredit/consume")
      credit_sent = m["message"]["params"]["creditId"];
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"account/rateLimits/read",
                                               "account/rateLimitResetCredit/consume",
                                               "account/rateLimits/read"}));
  EXPECT_EQ(credit_sent, "soon");

  script({{"account/rateLimits/read", read},
          {"account/rateLimitResetCredit/consume", {{"result", {{"outcome", "noCredit"}}}}}});
  // The "noCredit" outcome is a refusal, not an error: ok is false and a fixed message explains
  // it.
  Json refused = redeem_soonest(*st);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"], "No reset credit is available on this account.");

  script({{"account/rateLimits/read", read},
          {"account/rateLimitResetCredit/consume", {{"error", {{"message", "boom"}}}}}});
  // The consume error is wrapped with retry advice, which rests on the key reuse shown in
  // RedeemKeepsItsKeyForAnHour.
  EXPECT_EQ(redeem_soonest(*st), (Json{{"error",
                                        "redeem failed: boom. It may or may not have gone through; "
                                        "trying again within an hour is "
                                        "safe (same attempt)."}}));

  script(read_answer({{"rateLimitResetCredits", {{"credits", Json::array()}}}}));
  // An empty credit list gives an error before any consume request is sent.
  EXPECT_EQ(redeem_soonest(*st), (Json{{"error", "no limit reset available to redeem"}}));
  testing::TempDir d;
  store::Store fresh(d / "q.db");
  script(read_answer(Json::object()));
  // A fresh store together with an answer that lacks rateLimitResetCredits yields the "not
  // readable" error.
  EXPECT_EQ(redeem_soonest(fresh),
            (Json{{"error", "limit resets not readable (run `quelm poll-codex`)"}}));
}

}  // namespace
}  // namespace quelm::collect::codex_api
