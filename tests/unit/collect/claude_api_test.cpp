// Claude usage poller: token discovery, the request, renewal through a fake
// `claude`, throttling and back-off, recording, staleness and the sign-in.
#include "quelm/collect/claude_api.hpp"

#include <gtest/gtest.h>

#include "quelm/base/process.hpp"
#include "quelm/base/util.hpp"
#include "testing.hpp"
#include "usage_endpoint.hpp"

namespace quelm::collect::claude_api {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::Reply;

// A usage answer that mixes the shapes the recorder must handle: a numeric and a text percentage,
// a null window, a null reset time, extra credits in EUR, a money exponent under spend, and the
// start of the seven-day window.
const char* FULL_ANSWER = R"({
  "five_hour": {"utilization": 42.0, "resets_at": "2030-06-10T15:00:00+00:00"},
  "seven_day": {"utilization": "17.5", "resets_at": "2030-06-14T00:00:00Z"},
  "seven_day_opus": null,
  "seven_day_sonnet": {"utilization": 3, "resets_at": null},
  "extra_usage": {"is_enabled": true, "monthly_limit": 5000, "used_credits": 1250, "utilization": 25.0,
                  "spend_limit_reached": false, "user_disabled": null, "disabled_reason": "",
                  "currency": "EUR"},
  "spend": {"used": {"exponent": 3, "currency": "USD"}},
  "seven_day_breakdown": {"window_started_at": "2030-06-07T00:00:00Z"}
})";

// find_claude also looks in fixed system folders, which a test cannot empty.
bool real_claude_installed() {
  // Tests that need `claude` to be absent skip that part when a real install exists here, because
  // PATH cannot hide these folders.
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin"})
    if (process::is_executable_file(fs::path(dir) / "claude")) return true;
  return false;
}

// Each test gets its own HOME, its own data directory and a PATH that finds the fake `claude`
// first. The usage URL points at a local endpoint, and each call of the fake is logged to
// calls.jsonl.
class ClaudeApiTest : public ::testing::Test {
 protected:
  testing::TempDir t;
  testing::UsageEndpoint endpoint;
  // ANTHROPIC_API_KEY is set to a marker, and QUELM_FAKE_LOG_ENV makes the fake record it, so the
  // renewal test can show that the variable is removed from the child's environment.
  EnvGuard env{{"HOME", (t / "home").string()},
               {"QUELM_HOME", (t / "data").string()},
               {"XDG_DATA_HOME", std::nullopt},
               {"PATH", testing::fakes_dir() + ":/usr/bin:/bin"},
               {"QUELM_CLAUDE_BIN", std::nullopt},
               {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
               {"ANTHROPIC_API_KEY", "sk-must-not-reach-the-renewal"},
               {"QUELM_CLAUDE_USAGE_URL", endpoint.url()},
               {"QUELM_FAKE_LOG", (t / "calls.jsonl").string()},
               {"QUELM_FAKE_LOG_ENV", "ANTHROPIC_API_KEY"},
               {"QUELM_FAKE_CLAUDE_RENEW", std::nullopt},
               {"QUELM_FAKE_CLAUDE_LOGIN", std::nullopt},
               {"QUELM_FAKE_CLAUDE_TOKEN", std::nullopt},
               {"QUELM_FAKE_CLAUDE_VERSION_EXIT", std::nullopt}};
  // Taken once per test. Every poll gets its time passed in, so throttling and back-off can be
  // traced as exact sums.
  double now = util::now();
  std::unique_ptr<store::Store> st;

  void SetUp() override {
    fs::create_directories(t / "data");
    st = std::make_unique<store::Store>(t / "data" / "quelm.db");
    // By default every request is answered successfully with the full answer. Tests that need
    // failures replace this.
    endpoint.answer(Reply{200, FULL_ANSWER, {}});
  }

  fs::path creds_file() const { return t / "home" / ".claude" / ".credentials.json"; }
  void write_creds(const std::string& token, double expires_s,
                   const std::string& refresh = "refresh-1") {
    // expiresAt is written in milliseconds, so the expiry in seconds is multiplied by 1000.
    Json oauth = {
        {"accessToken", token}, {"expiresAt", expires_s * 1000}, {"refreshToken", refresh}};
    testing::write_file(creds_file(), Json{{"claudeAiOauth", oauth}}.dump());
  }

  // Calls of the fake `claude` with the given first argument.
  std::vector<Json> calls(const std::string& first) const {
    std::vector<Json> out;
    // Keeps only calls of the fake `claude` whose argv starts with the given word, such as "-p"
    // for renewals or "auth" for sign-ins.
    for (Json& j : testing::recorded_calls(t / "calls.jsonl"))
      if (j["tool"] == "claude" && !j["argv"].empty() && j["argv"][0] == first) out.push_back(j);
    return out;
  }

  // A missing key reads as -1, so an absent value fails the comparison instead of throwing.
  double kv_num(const std::string& key) { return st->kv_get(key).value_or(Json(-1)).get<double>(); }
};

TEST_F(ClaudeApiTest, TokenDiscovery) {
  struct Case {
    const char* name;
    std::optional<std::string> env_token;
    std::optional<std::string> file;
    std::string want;  // the token, or the error message
  };
  // An expiry one minute in the past, in milliseconds.
  const std::string past = std::to_string((now - 60) * 1000);
  const std::vector<Case> cases = {
      {"env token wins, the file is not read", "env-tok", "not json", "env-tok"},
      {"no credentials anywhere", std::nullopt, std::nullopt,
       "no Claude OAuth credentials found (OS credential store, ~/.claude/.credentials.json, or "
       "CLAUDE_CODE_OAUTH_TOKEN)"},
      {"empty env token is ignored", "", std::nullopt,
       "no Claude OAuth credentials found (OS credential store, ~/.claude/.credentials.json, or "
       "CLAUDE_CODE_OAUTH_TOKEN)"},
      {"file is not JSON", std::nullopt, "{oops", "unrecognised Claude credential format"},
      {"file is a list", std::nullopt, "[1]", "unrecognised Claude credential format"},
      {"member missing", std::nullopt, "{}", "unrecognised Claude credential format"},
      {"member null", std::nullopt, R"({"claudeAiOauth": null})",
       "unrecognised Claude credential format"},
      {"no access token", std::nullopt, R"({"claudeAiOauth": {"refreshToken": "r"}})",
       "signed out of Claude"},
      {"empty access token", std::nullopt, R"({"claudeAiOauth": {"accessToken": ""}})",
       "signed out of Claude"},
      {"expired a minute ago", std::nullopt,
       R"({"claudeAiOauth": {"accessToken": "a", "expiresAt": )" + past + "}}",
       "Claude sign-in expired"},
      {"expiry at the epoch", std::nullopt,
       R"({"claudeAiOauth": {"accessToken": "a", "expiresAt": 0}})", "Claude sign-in expired"},
      {"expiry far in the future", std::nullopt,
       R"({"claudeAiOauth": {"accessToken": "a", "expiresAt": 4e15}})", "a"},
      {"no expiry", std::nullopt, R"({"claudeAiOauth": {"accessToken": "a"}})", "a"},
      {"expiry that is no number", std::nullopt,
       R"({"claudeAiOauth": {"accessToken": "a", "expiresAt": "soon"}})", "a"},
  };
  for (const auto& c : cases) {
    // Each case sets or clears the environment token and rewrites or removes the credentials file,
    // so no case sees the state of an earlier one.
    EnvGuard g({{"CLAUDE_CODE_OAUTH_TOKEN", c.env_token}});
    fs::remove(creds_file());
    if (c.file) testing::write_file(creds_file(), *c.file);
    // get_token returns the token or throws. Either outcome is compared with want, and every error
    // here must be flagged as an auth error.
    try {
      EXPECT_EQ(get_token(now), c.want) << c.name;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.what(), c.want) << c.name;
      EXPECT_TRUE(e.auth) << c.name;
    }
  }
}

TEST_F(ClaudeApiTest, FetchSendsTheHeaders) {
  Json usage = fetch("tok-1");
  EXPECT_EQ(usage["five_hour"]["utilization"], 42.0);
  {
    EnvGuard g({{"QUELM_FAKE_CLAUDE_VERSION_EXIT", "1"}});
    // The fake `claude --version` fails here, so the user-agent falls back to the fixed version.
    fetch("tok-2");
  }
  auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/api/oauth/usage");
  EXPECT_EQ(seen[0]["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen[0]["anthropic-beta"], "oauth-2025-04-20");
  EXPECT_EQ(seen[0]["user-agent"], "claude-code/2.1.3");
  EXPECT_EQ(seen[0]["content-type"], "application/json");
  EXPECT_EQ(seen[1]["user-agent"], "claude-code/2.1.0") << "fallback when `claude --version` fails";
}

TEST_F(ClaudeApiTest, FetchFailures) {
  struct Case {
    const char* name;
    Reply reply;
    // A message ending in ": " marks a prefix check, because network and parse errors append
    // details that vary.
    std::string msg;  // exact, or a prefix when it ends with ": "
    bool auth;
    int code;
    double retry_after;
  };
  // A 429 takes Retry-After as seconds, including fractions. A date in Retry-After gives 0. Only
  // 401 and 403 count as auth errors. A 302 is reported, not followed.
  const std::vector<Case> cases = {
      {"401", {401, "{}", {}}, "HTTP 401", true, 401, 0},
      {"403", {403, "{}", {}}, "HTTP 403", true, 403, 0},
      {"429 seconds", {429, "{}", {{"Retry-After", "120"}}}, "HTTP 429", false, 429, 120},
      {"429 fraction", {429, "{}", {{"Retry-After", "1.5"}}}, "HTTP 429", false, 429, 1.5},
      {"429 date",
       {429, "{}", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       "HTTP 429",
       false,
       429,
       0},
      {"500", {500, "oops", {}}, "HTTP 500", false, 500, 0},
      {"redirect is not followed",
       {302, "", {{"Location", "http://127.0.0.1:9/elsewhere"}}},
       "HTTP 302",
       false,
       302,
       0},
      {"html body", {200, "<html>hi</html>", {}}, "network/parse error: ", false, 0, 0},
      {"JSON that is not an object", {200, "[1, 2]", {}}, "network/parse error: ", false, 0, 0},
      {"null", {200, "null", {}}, "network/parse error: ", false, 0, 0},
  };
  for (const auto& c : cases) {
    endpoint.answer(c.reply);
    size_t before = endpoint.requests().size();
    try {
      fetch("tok");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ApiError& e) {
      std::string msg = e.what();
      if (c.msg.size() > 2 && c.msg.substr(c.msg.size() - 2) == ": ")
        EXPECT_EQ(msg.rfind(c.msg, 0), 0u) << c.name << ": " << msg;
      else
        EXPECT_EQ(msg, c.msg) << c.name;
      EXPECT_EQ(e.auth, c.auth) << c.name;
      EXPECT_EQ(e.code, c.code) << c.name;
      EXPECT_EQ(e.retry_after, c.retry_after) << c.name;
    }
    // Exactly one request per case: a failure is neither retried nor redirected.
    EXPECT_EQ(endpoint.requests().size(), before + 1) << c.name;
  }
}

// Every transport failure is reported under the network/parse prefix and never as an auth error. A
// one-second timeout keeps the silent port case short.
TEST_F(ClaudeApiTest, FetchNetworkFailures) {
  testing::SilentPort silent;
  struct Case {
    const char* name;
    std::string url;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"nobody listening", "http://127.0.0.1:1/api/oauth/usage", "network/parse error: "},
      {"server never answers", silent.url(), "timed out"},
      {"plain http to another host is refused", "http://example.invalid/api/oauth/usage",
       "https is required"},
      {"not an address", "::::", "network/parse error: "},
  };
  for (const auto& c : cases) {
    EnvGuard g({{"QUELM_CLAUDE_USAGE_URL", c.url}});
    try {
      fetch("tok", 1.0);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ApiError& e) {
      std::string msg = e.what();
      EXPECT_EQ(msg.rfind("network/parse error: ", 0), 0u) << c.name << ": " << msg;
      EXPECT_NE(msg.find(c.contains), std::string::npos) << c.name << ": " << msg;
      EXPECT_FALSE(e.auth) << c.name;
    }
  }
}

TEST_F(ClaudeApiTest, PollRecordsTheAnswerAndThrottles) {
  write_creds("tok-1", now + 3600);
  // A successful poll stores one sample per window, the extra-credit values, the money format and
  // the start of the seven-day window. It also sets the success time and the next allowed poll,
  // 180 s later.
  EXPECT_EQ(poll(*st, now), "claude api: ok");

  auto five = st->limit_samples("claude", "5h");
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0].ts, now);
  EXPECT_EQ(five[0].used_pct, 42.0);
  EXPECT_EQ(five[0].resets_at, util::parse_iso(std::string_view("2030-06-10T15:00:00+00:00")));
  auto week = st->limit_samples("claude", "7d");
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0].used_pct, 17.5) << "a percentage sent as text";
  auto sonnet = st->limit_samples("claude", "7d_sonnet");
  ASSERT_EQ(sonnet.size(), 1u);
  EXPECT_EQ(sonnet[0].resets_at, std::nullopt);
  EXPECT_TRUE(st->limit_samples("claude", "7d_opus").empty()) << "null window";

  std::map<std::string, double> credits = {{"extra_enabled", 1},
                                           {"extra_limit", 5000},
                                           {"extra_used", 1250},
                                           {"extra_util", 25},
                                           {"extra_blocked", 0}};
  for (const auto& [key, value] : credits) {
    auto c = st->latest_credit("claude", key);
    ASSERT_TRUE(c) << key;
    EXPECT_EQ(c->second, value) << key;
  }
  // The currency comes from extra_usage and the exponent from spend.used.
  EXPECT_EQ(st->kv_get("claude_money"), (Json{{"currency", "EUR"}, {"exp", 3}}));
  EXPECT_EQ(st->kv_get("claude_7d_window_start"),
            Json(*util::parse_iso(std::string_view("2030-06-07T00:00:00Z"))));
  EXPECT_EQ(kv_num("claude_api_ok"), now);
  EXPECT_EQ(kv_num("claude_api_next_ok"), now + 180);
  EXPECT_EQ(kv_num("claude_api_backoff"), 180);

  // The next poll is allowed at now+180. At now+10.5 that leaves 169.5 s, shown as 169s.
  EXPECT_EQ(poll(*st, now + 10.5), "claude api: throttled, next in 169s");
  EXPECT_EQ(endpoint.requests().size(), 1u);
  // A forced poll ignores the throttle and sets a new next time: now+20+180 = now+200.
  EXPECT_EQ(poll(*st, now + 20, true), "claude api: ok");
  EXPECT_EQ(kv_num("claude_api_next_ok"), now + 200) << "a forced poll still sets the next time";
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

TEST_F(ClaudeApiTest, BackOffAfterTooManyRequests) {
  write_creds("tok-1", now + 86400);
  struct Step {
    Reply reply;
    std::string want;
    double backoff;
  };
  const Reply busy{429, "{}", {}};
  // Each forced 429 doubles the back-off from the 180 s base: 360, 720, 1440, then a cap of 1800.
  // A success resets it to 180. A Retry-After of 900 is taken as given, and 5000 is cut to the
  // 1800 cap.
  const std::vector<Step> steps = {
      {busy, "claude api: 429, backing off 360s", 360},
      {busy, "claude api: 429, backing off 720s", 720},
      {busy, "claude api: 429, backing off 1440s", 1440},
      {busy, "claude api: 429, backing off 1800s", 1800},
      {busy, "claude api: 429, backing off 1800s", 1800},
      {{200, FULL_ANSWER, {}}, "claude api: ok", 180},
      {{429, "{}", {{"Retry-After", "900"}}}, "claude api: 429, backing off 900s", 900},
      {{429, "{}", {{"Retry-After", "5000"}}}, "claude api: 429, backing off 1800s", 1800},
  };
  double at = now;
  for (const auto& s : steps) {
    endpoint.answer(s.reply);
    at += 10;
    EXPECT_EQ(poll(*st, at, true), s.want);
    EXPECT_EQ(kv_num("claude_api_backoff"), s.backoff) << s.want;
    EXPECT_EQ(kv_num("claude_api_next_ok"), at + s.backoff) << s.want;
  }
  // The last step set the next time to at+1800, so at+1 leaves 1799 s.
  EXPECT_EQ(poll(*st, at + 1), "claude api: throttled, next in 1799s");

  endpoint.answer(Reply{500, "", {}});
  // A non-429 failure sets the next time only the 180 s base ahead, and stores the error with its
  // time and its auth flag.
  EXPECT_EQ(poll(*st, at + 2, true), "claude api: HTTP 500");
  EXPECT_EQ(kv_num("claude_api_next_ok"), at + 2 + 180);
  Json err = *st->kv_get("claude_api_error");
  EXPECT_EQ(err, (Json{{"ts", at + 2}, {"msg", "HTTP 500"}, {"auth", false}}));
}

TEST_F(ClaudeApiTest, ExpiredSignInIsRenewedThroughClaudeCode) {
  // An expired token makes the poll renew it first, by running `claude -p` with a short fixed
  // prompt. The renewed credentials are then used for the request.
  write_creds("old-token", now - 60);
  EXPECT_EQ(poll(*st, now), "claude api: ok");
  auto runs = calls("-p");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], (Json{"-p", "Reply OK.", "--model", "haiku", "--tools", "",
                                   "--no-session-persistence", "--output-format", "json"}));
  // The API key marker must not reach the renewal process, so the logged environment shows it as
  // null.
  EXPECT_EQ(runs[0]["env"]["ANTHROPIC_API_KEY"], nullptr);
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), fs::canonical(t / "data"));
  EXPECT_EQ(endpoint.requests().back()["authorization"], "Bearer renewed-token");
  // A successful renewal is recorded, and the next one is allowed 180 s later.
  EXPECT_EQ(st->kv_get("claude_refresh"), (Json{{"ts", now}, {"ok", true}}));
  EXPECT_EQ(kv_num("claude_refresh_next_ok"), now + 180);
}

TEST_F(ClaudeApiTest, FailedRenewalIsReportedEvenWhenThrottled) {
  write_creds("old-token", now - 60);
  // Polling is throttled until now+100, yet the failed renewal is still reported and stored as an
  // auth error. A failed renewal blocks the next renewal attempt for an hour.
  st->kv_set("claude_api_next_ok", now + 100);
  EnvGuard g({{"QUELM_FAKE_CLAUDE_RENEW", "fail"}});
  EXPECT_EQ(poll(*st, now), "claude api: Claude sign-in expired");
  EXPECT_EQ(st->kv_get("claude_api_error"),
            (Json{{"ts", now}, {"msg", "Claude sign-in expired"}, {"auth", true}}));
  EXPECT_EQ(st->kv_get("claude_refresh"), (Json{{"ts", now}, {"ok", false}}));
  EXPECT_EQ(kv_num("claude_refresh_next_ok"), now + 3600);
  EXPECT_TRUE(needs_login(*st));

  // Within the hour no new renewal is tried.
  EXPECT_EQ(poll(*st, now + 600), "claude api: Claude sign-in expired");
  EXPECT_EQ(calls("-p").size(), 1u);
  EXPECT_TRUE(endpoint.requests().empty());
}

// A 401 for a token that has not expired triggers one renewal, then a retry with the renewed
// token, so the endpoint sees exactly two requests.
TEST_F(ClaudeApiTest, RejectedTokenIsRenewedOnce) {
  write_creds("old-token", now + 3600);
  endpoint.answer([](const std::string& auth) {
    return auth == "Bearer renewed-token" ? Reply{200, FULL_ANSWER, {}} : Reply{401, "{}", {}};
  });
  EXPECT_EQ(poll(*st, now), "claude api: ok");
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_FALSE(needs_login(*st));

  // A renewal that leaves the same token counts as failed: the 401 stands.
  write_creds("old-token", now + 3600);
  EnvGuard g({{"QUELM_FAKE_CLAUDE_RENEW", "same"}});
  // The 401 then throttles like any other non-429 failure: now+200+180 = now+380.
  EXPECT_EQ(poll(*st, now + 200, true), "claude api: HTTP 401");
  EXPECT_EQ(st->kv_get("claude_refresh"), (Json{{"ts", now + 200}, {"ok", false}}));
  EXPECT_TRUE(needs_login(*st));
  EXPECT_EQ(kv_num("claude_api_next_ok"), now + 380);
}

TEST_F(ClaudeApiTest, EnvironmentTokenIsNeverRenewed) {
  testing::write_file(creds_file(), "not json at all");
  // The credentials file is unreadable, yet the environment token is used. Its 401 leads to no
  // renewal and no renewal record.
  EnvGuard g({{"CLAUDE_CODE_OAUTH_TOKEN", "env-token"}});
  endpoint.answer(Reply{401, "{}", {}});
  EXPECT_EQ(poll(*st, now), "claude api: HTTP 401");
  EXPECT_EQ(endpoint.requests()[0]["authorization"], "Bearer env-token");
  EXPECT_TRUE(calls("-p").empty());
  EXPECT_FALSE(st->kv_get("claude_refresh"));
}

TEST_F(ClaudeApiTest, RenewalFailures) {
  struct Case {
    const char* mode;
    double timeout;
  };
  // Each fake failure mode (exit failure, an error result, unparsable output, an unchanged token,
  // a hang past a one-second timeout) is a failed renewal. Each is recorded with the next attempt
  // an hour away.
  for (const Case& c : {Case{"fail", 30}, Case{"is_error", 30}, Case{"garbage", 30},
                        Case{"same", 30}, Case{"hang", 1}}) {
    write_creds("old-token", now + 3600);
    // Clearing the renewal time lets each case try again at the same now.
    st->kv_del("claude_refresh_next_ok");
    EnvGuard g({{"QUELM_FAKE_CLAUDE_RENEW", c.mode}});
    EXPECT_FALSE(refresh_with_claude(*st, now, std::string("old-token"), c.timeout)) << c.mode;
    EXPECT_EQ(st->kv_get("claude_refresh"), (Json{{"ts", now}, {"ok", false}})) << c.mode;
    EXPECT_EQ(kv_num("claude_refresh_next_ok"), now + 3600) << c.mode;
  }

  // No attempt at all (nothing stored) without a refresh token or a `claude`.
  st->kv_del("claude_refresh_next_ok");
  st->kv_del("claude_refresh");
  // Without a refresh token, and without any `claude` on PATH, no renewal is attempted. Both
  // return false, and no renewal record is written.
  write_creds("old-token", now - 60, "");
  EXPECT_FALSE(refresh_with_claude(*st, now));
  write_creds("old-token", now - 60);
  if (!real_claude_installed()) {
    EnvGuard g({{"PATH", "/nonexistent"}});
    EXPECT_FALSE(refresh_with_claude(*st, now));
  }
  EXPECT_FALSE(st->kv_get("claude_refresh"));
}

TEST_F(ClaudeApiTest, RecordToleratesOddShapes) {
  struct Case {
    const char* body;
    std::vector<std::string> windows;  // windows recorded
    std::optional<Json> money;
  };
  // Values of the wrong type, null windows and unparsable numbers are skipped, not fatal. A reset
  // time that is not a date keeps the sample. When the currency is missing or not text, the money
  // format falls back to USD. When decimal_places is out of range, the exponent falls back to 2.
  const std::vector<Case> cases = {
      {R"({"five_hour": null, "seven_day": [], "seven_day_opus": "x", "extra_usage": "x"})",
       {},
       std::nullopt},
      {R"({"five_hour": {"utilization": "abc"}, "seven_day": {"utilization": true},
           "seven_day_sonnet": {"utilization": null}})",
       {},
       std::nullopt},
      {R"({"five_hour": {"utilization": 5, "resets_at": "not a date"}, "extra_usage": {},
           "spend": {"used": {"exponent": 3}}})",
       {"5h"},
       Json{{"currency", "USD"}, {"exp", 3}}},
      {R"({"extra_usage": {"decimal_places": 0, "currency": "JPY", "monthly_limit": null}})",
       {},
       Json{{"currency", "JPY"}, {"exp", 0}}},
      {R"({"extra_usage": {"decimal_places": 1e300, "currency": 5}, "seven_day_breakdown": null})",
       {},
       Json{{"currency", "USD"}, {"exp", 2}}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s(d / "q.db");
    record(s, Json::parse(c.body), now);
    std::vector<std::string> got;
    for (const auto& [p, w] : s.windows()) got.push_back(w);
    EXPECT_EQ(got, c.windows) << c.body;
    EXPECT_EQ(s.kv_get("claude_money"), c.money) << c.body;
  }
  // Nulls inside extra_usage record only the two flags.
  testing::TempDir d;
  store::Store s(d / "q.db");
  record(
      s,
      Json::parse(
          R"({"extra_usage": {"is_enabled": null, "used_credits": null, "user_disabled": true}})"),
      now);
  // A null is_enabled is stored as 0, and user_disabled true is stored as a blocked value of 1.
  EXPECT_EQ(s.latest_credit("claude", "extra_enabled")->second, 0.0);
  EXPECT_EQ(s.latest_credit("claude", "extra_blocked")->second, 1.0);
  EXPECT_FALSE(s.latest_credit("claude", "extra_used"));
}

TEST_F(ClaudeApiTest, StalenessAndSignInNeeded) {
  const std::string not_polling = "the collector is not polling Claude (`--poll-claude`)";
  struct Case {
    const char* name;
    std::optional<double> ok_ago;
    std::optional<std::pair<double, bool>> error_ago_auth;
    std::optional<double> reading_ago;  // a status-line reading
    std::optional<std::string> line;
    bool login;
  };
  // Readings up to 1800 s old count as fresh, so 1801 s reads as stale "30m". An auth error is
  // shown only if it is newer than the last success, and only then is a sign-in needed. A recent
  // status-line reading keeps the numbers fresh without clearing that need. An error that is not
  // an auth error still names its message but asks for no sign-in.
  const std::vector<Case> cases = {
      {"never polled", std::nullopt, std::nullopt, 4000, std::nullopt, false},
      {"fresh", 1799, std::nullopt, std::nullopt, std::nullopt, false},
      {"stale, no failure", 1801, std::nullopt, std::nullopt,
       "claude: usage numbers are STALE (last reading 30m ago): " + not_polling, false},
      {"failure after the success", 7200, std::make_pair(60.0, true), std::nullopt,
       "claude: usage numbers are STALE (last reading 2h00m ago): signed out of Claude", true},
      {"failure before the success", 7200, std::make_pair(9000.0, true), std::nullopt,
       "claude: usage numbers are STALE (last reading 2h00m ago): " + not_polling, false},
      {"status line keeps it fresh", 7200, std::make_pair(60.0, true), 100, std::nullopt, true},
      {"never a reading", std::nullopt, std::make_pair(60.0, false), std::nullopt,
       "claude: usage numbers are STALE (no reading yet): signed out of Claude", false},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s(d / "q.db");
    if (c.ok_ago) s.kv_set("claude_api_ok", now - *c.ok_ago);
    if (c.error_ago_auth)
      s.kv_set("claude_api_error", Json{{"ts", now - c.error_ago_auth->first},
                                        {"msg", "signed out of Claude"},
                                        {"auth", c.error_ago_auth->second}});
    if (c.reading_ago)
      s.add_limit_sample("claude", "5h", now - *c.reading_ago, 10, std::nullopt, "statusline");
    EXPECT_EQ(summary_line(s, now), c.line) << c.name;
    EXPECT_EQ(needs_login(s), c.login) << c.name;
  }

  // Without the kv entry the newest api reading is the last success.
  testing::TempDir d;
  store::Store s(d / "q.db");
  s.add_limit_sample("claude", "5h", now - 50, 10, std::nullopt, "statusline");
  // Without claude_api_ok, only samples from the api source count as the last success; status-line
  // samples are ignored.
  EXPECT_EQ(last_ok(s), std::nullopt);
  s.add_limit_sample("claude", "7d", now - 100, 10, std::nullopt, "api");
  EXPECT_EQ(last_ok(s), now - 100);
}

TEST_F(ClaudeApiTest, Consent) {
  // Consent is unset until a boolean is stored. set_consent commits at once, so a second Store on
  // the same file sees it.
  EXPECT_EQ(consent(*st), std::nullopt);
  st->kv_set("claude_poll_consent", "yes");
  EXPECT_EQ(consent(*st), std::nullopt) << "only a boolean counts";
  set_consent(*st, false);
  store::Store other(t / "data" / "quelm.db");
  EXPECT_EQ(consent(other), false) << "committed";
}

TEST_F(ClaudeApiTest, SignInThroughTheSharedLogin) {
  // Success: the fake signs in (new credentials), the forced poll succeeds.
  Json snap = LOGIN.start();
  EXPECT_EQ(snap, (Json{{"state", "running"}, {"msg", "Finish signing in in your browser."}}));
  ASSERT_TRUE(LOGIN.wait_settled(60));
  EXPECT_EQ(LOGIN.snapshot(), (Json{{"state", "done"}, {"msg", "Signed in."}}));
  auto logins = calls("auth");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["argv"], (Json{"auth", "login", "--claudeai"}));
  EXPECT_NE(testing::read_file(t / "data" / "connect.log").find("Login successful"),
            std::string::npos);
  {
    store::Store s(t / "data" / "quelm.db");
    EXPECT_TRUE(s.kv_get("claude_api_ok"));
  }

  // Signed in, but the endpoint still refuses.
  endpoint.answer(Reply{401, "{}", {}});
  // The sign-in itself succeeds, but the endpoint refuses and renewal fails, so the final state is
  // failed with a retry message.
  EnvGuard g({{"QUELM_FAKE_CLAUDE_RENEW", "fail"}});
  LOGIN.start();
  ASSERT_TRUE(LOGIN.wait_settled(60));
  EXPECT_EQ(
      LOGIN.snapshot(),
      (Json{{"state", "failed"},
            {"msg", "Signed in, but the usage check still failed; it retries automatically."}}));

  // Claude Code missing.
  if (real_claude_installed()) return;
  // With no `claude` found, start fails at once and the snapshot says it is not installed.
  EnvGuard none({{"PATH", "/nonexistent"}});
  snap = LOGIN.start();
  EXPECT_EQ(snap["state"], "failed");
  EXPECT_NE(snap["msg"].get<std::string>().find("not installed"), std::string::npos);
}

TEST_F(ClaudeApiTest, SignInEndings) {
  int checks = 0;
  // The check callback counts its calls. A count of 0 at the end shows that no usage check
  // followed either failed sign-in.
  agents::Login login([&] { return ++checks > 0; }, 2.0);
  EXPECT_EQ(login.snapshot(), (Json{{"state", "idle"}, {"msg", ""}}));

  {
    EnvGuard g({{"QUELM_FAKE_CLAUDE_LOGIN", "hang"}});
    EXPECT_EQ(login.start()["state"], "running");
    // A second start while one is running returns the running state without starting another
    // process.
    EXPECT_EQ(login.start()["state"], "running") << "a second start while one runs";
    ASSERT_TRUE(login.wait_settled(30));
  }
  // The hanging fake never finishes, so the sign-in ends as timed out.
  EXPECT_EQ(login.snapshot(), (Json{{"state", "failed"}, {"msg", "Sign-in timed out."}}));
  EXPECT_EQ(calls("auth").size(), 1u) << "only one process was started";

  {
    EnvGuard g({{"QUELM_FAKE_CLAUDE_LOGIN", "fail"}});
    login.start();
    ASSERT_TRUE(login.wait_settled(30));
  }
  EXPECT_EQ(login.snapshot(), (Json{{"state", "failed"}, {"msg", "Sign-in was not completed."}}));
  EXPECT_EQ(checks, 0) << "no usage check after a failed sign-in";
}

}  // namespace
}  // namespace quelm::collect::claude_api
