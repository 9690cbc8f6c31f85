/*
 * Tests CloudClient in two settings. The first is a scripted transport that records every request
 * and a clock the test moves by hand. The second is a live relay process over plain HTTP and over
 * TLS. The scripted tests pin the exact request sequence: a refresh before the first call, reuse
 * of an access token until shortly before it expires, and one refresh and one resend per 401. They
 * also cover forgetting a refused refresh token, device-code login polling and how snapshot kinds
 * map to paths. The relay tests cover sealed uploads, keeping a device id on a second sign-in,
 * ending a session when a rotated token comes back, and a lock file that serialises refreshes
 * across processes.
 */
#include "quelm/sync/client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "quelm/base/error.hpp"
#include "quelm/base/files.hpp"
#include "quelm/sync/crypto.hpp"
#include "relay.hpp"
#include "testing.hpp"

namespace quelm::sync {
namespace {

// Runs f and returns the SyncError it throws; when nothing is thrown it returns an error coded
// "none", so a following check on the code fails readably instead of aborting the test.
SyncError sync_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const SyncError& e) {
    return e;
  }
  return SyncError("no error", "none", false);
}

// check_url either returns the URL with trailing slashes stripped and the scheme's case kept, or
// throws a non-retryable config error; plain http is allowed only for localhost, its subdomains
// and the loopback addresses.
TEST(CloudUrl, OnlyHttpsOrLocalHttp) {
  struct Case {
    const char* url;
    const char* result;  // the checked URL, or the error's message
  } cases[] = {
      {"http://localhost:81/", "http://localhost:81"},
      {"http://[::1]:81", "http://[::1]:81"},
      {"http://dev.localhost", "http://dev.localhost"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"HTTPS://relay.example.com/base/", "HTTPS://relay.example.com/base"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443"},
      {"http://relay.example.com", "the cloud URL must be https (http only for localhost)"},
      {"http://localhost.example.com", "the cloud URL must be https (http only for localhost)"},
      {"http://10.0.0.1", "the cloud URL must be https (http only for localhost)"},
      {"ftp://localhost", "the cloud URL must be https (http only for localhost)"},
      {"file:///etc/passwd", "invalid cloud URL"},
      {"https://", "invalid cloud URL"},
      {"https:///path", "invalid cloud URL"},
      {"relay.example.com", "invalid cloud URL"},
      {"https://user:pw@relay.example.com", "invalid cloud URL"},
      {"https://relay.example.com:port", "invalid cloud URL"},
      {"https://relay.example.com/?x=1", "invalid cloud URL"},
      {"https://relay.example.com/a b", "invalid cloud URL"},
  };
  // Each case passes either through the returned URL or through the thrown message, so one
  // expected string covers both outcomes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      EXPECT_EQ(check_url(c.url), c.result);
    } catch (const SyncError& e) {
      EXPECT_EQ(std::string(e.what()), c.result);
      EXPECT_EQ(e.code, "config");
      EXPECT_FALSE(e.retry);
    }
  }
  // url_host keeps the port and IPv6 brackets and drops the path; it is the key under which
  // refresh tokens are stored, as refresh_token_entry(client.host()) shows below.
  EXPECT_EQ(url_host("https://relay.example.com:8443/base"), "relay.example.com:8443");
  EXPECT_EQ(url_host("http://[::1]:81"), "[::1]:81");
}

// error_answer takes the code from a string "error" field, else "server"; the message comes from
// "message" with newlines turned into spaces, else "server answered N"; in these cases only 429
// and the 5xx statuses are retryable.
TEST(CloudErrors, AnswersBecomeCodesWithRetryFlags) {
  struct Case {
    int status;
    Json payload;
    const char* code;
    const char* message;
    bool retry;
  } cases[] = {
      {413, {{"error", "quota"}, {"message", "too much"}}, "quota", "too much", false},
      {503, nullptr, "server", "server answered 503", true},
      {429, {{"error", "rate_limited"}}, "rate_limited", "server answered 429", true},
      {409,
       {{"error", "stale_seq"}, {"message", "stored seq is 9"}},
       "stale_seq",
       "stored seq is 9",
       false},
      {400, Json::array({"error"}), "server", "server answered 400", false},
      {500, {{"error", 5}, {"message", "x\ny"}}, "server", "x y", true},
  };
  for (const auto& c : cases) {
    // An array payload and a numeric "error" both fall back to the "server" code, yet a string
    // "message" is still used.
    SyncError e = error_answer(c.status, c.payload);
    EXPECT_EQ(e.code, c.code) << c.status;
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.retry, c.retry) << c.status;
    EXPECT_EQ(e.status, c.status);
  }
}

// A transport that answers from a script and records every request.
struct Script {
  struct Step {
    int status;
    std::string body;
  };
  // Answers are consumed front first, one per request.
  std::deque<Step> answers;
  // Every request is recorded before any answer or error, so even offline calls show up in
  // paths().
  std::vector<CloudRequest> seen;
  // When set, every request throws a retryable network error, as a refused connection would.
  bool offline = false;

  Transport transport() {
    return [this](const CloudRequest& r) -> CloudAnswer {
      seen.push_back(r);
      if (offline) throw SyncError("network: connection refused", "network", true);
      // Running out of script answers yields a 500, so an unexpected extra request fails visibly
      // instead of hanging.
      if (answers.empty()) return {500, R"({"error":"script_ended"})"};
      Step s = answers.front();
      answers.pop_front();
      return {s.status, s.body};
    };
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // Cuts each URL at "/v1" to drop scheme and host; every recorded URL must contain "/v1", or
    // find gives npos and substr throws.
    for (const auto& r : seen) out.push_back(r.method + " " + r.url.substr(r.url.find("/v1")));
    return out;
  }
};

// Returns the first header with exactly this name, or "" when there is none, so checking that
// Authorization is absent compares against "".
std::string header(const CloudRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// Each instance owns a temporary directory for the secrets file and the lock; the transport and
// clock lambdas capture this pointers, so an instance must stay where it was built.
struct ScriptedClient {
  testing::TempDir dir;
  std::shared_ptr<FileStore> secrets = std::make_shared<FileStore>(dir / "secrets.json");
  Script script;
  double clock = 1000;
  std::unique_ptr<CloudClient> client;

  ScriptedClient() {
    CloudClient::Options o;
    o.transport = script.transport();
    o.clock = [this] { return clock; };
    o.lock_path = dir / "sync.lock";
    client = std::make_unique<CloudClient>("https://relay.example.com/", secrets, o);
  }
  // Reads the refresh token under the host's entry; the tests write that same entry directly by
  // its literal name.
  std::optional<std::string> stored() {
    return secrets->get(refresh_token_entry("relay.example.com"));
  }
};

// A refresh answer giving access token at1, the rotated refresh token rt2 and a 900 s lifetime.
const char* TOKENS = R"({"access_token":"at1","refresh_token":"rt2","expires_in":900})";

TEST(CloudClient, A401RefreshesOnceAndResendsOnce) {
  ScriptedClient c;
  c.secrets->set("refresh_token@relay.example.com", "rt1");
  // Trace: no access token yet, so refresh with rt1; the 401 leads to one refresh with the rotated
  // rt2 and one resend with at2; rt3 from the second refresh ends up stored.
  c.script.answers = {{200, TOKENS},
                      {401, R"({"error":"invalid_token"})"},
                      {200, R"({"access_token":"at2","refresh_token":"rt3","expires_in":900})"},
                      {200, R"({"devices":[{"id":"a"}]})"}};
  EXPECT_EQ(c.client->devices(), Json::parse(R"([{"id":"a"}])"));
  EXPECT_EQ(c.script.paths(),
            (std::vector<std::string>{"POST /v1/auth/refresh", "GET /v1/me/devices",
                                      "POST /v1/auth/refresh", "GET /v1/me/devices"}));
  EXPECT_EQ(header(c.script.seen[1], "Authorization"), "Bearer at1");
  EXPECT_EQ(header(c.script.seen[3], "Authorization"), "Bearer at2");
  EXPECT_EQ(c.stored(), "rt3");
  EXPECT_EQ(*json::parse(*c.script.seen[0].body), Json({{"refresh_token", "rt1"}}));
  EXPECT_EQ(*json::parse(*c.script.seen[2].body), Json({{"refresh_token", "rt2"}}));

  // Again two 401s: the second is raised, after exactly one more refresh.
  c.script.seen.clear();
  // Even an empty 401 body triggers the refresh; the second 401 is raised with the code from its
  // body, and no third refresh follows.
  c.script.answers = {{401, ""},
                      {200, R"({"access_token":"at3","refresh_token":"rt4"})"},
                      {401, R"({"error":"invalid_token","message":"no"})"}};
  SyncError e = sync_error([&] { c.client->devices(); });
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.code, "invalid_token");
  EXPECT_EQ(c.script.paths(),
            (std::vector<std::string>{"GET /v1/me/devices", "POST /v1/auth/refresh",
                                      "GET /v1/me/devices"}));
}

TEST(CloudClient, AccessTokenIsReusedUntilItsExpiry) {
  ScriptedClient c;
  c.secrets->set("refresh_token@relay.example.com", "rt1");
  // The first answer sets a 100 s lifetime; the second refresh answer has no expires_in, and the
  // non-JSON and empty bodies test how payloads are read.
  c.script.answers = {{200, R"({"access_token":"a","refresh_token":"r","expires_in":100})"},
                      {200, "{}"},
                      {200, "not json"},
                      {200, R"({"access_token":"b","refresh_token":"s"})"},
                      {200, ""}};
  // The first request refreshes first and then returns the empty object.
  EXPECT_EQ(c.client->request("GET", "/v1/x"), Json::object());
  c.clock += 69;                                             // expires at 100 - 30 = 70 seconds
  EXPECT_TRUE(c.client->request("GET", "/v1/x").is_null());  // no JSON: no payload
  // At 70 s the token counts as expired: 69 s reused it, 70 s sends a new refresh before the
  // request.
  c.clock += 1;
  EXPECT_TRUE(c.client->request("GET", "/v1/x").is_null());
  EXPECT_EQ(c.script.paths(),
            (std::vector<std::string>{"POST /v1/auth/refresh", "GET /v1/x", "GET /v1/x",
                                      "POST /v1/auth/refresh", "GET /v1/x"}));
}

TEST(CloudClient, ARefusedRefreshTokenIsForgotten) {
  // Both 400 and 401 from the refresh call sign the client out the same way.
  for (int status : {400, 401}) {
    ScriptedClient c;
    c.secrets->set("refresh_token@relay.example.com", "rt1");
    c.secrets->set("data_key@relay.example.com", "key stays");
    ASSERT_TRUE(c.client->signed_in());
    c.script.answers = {{status, R"({"error":"invalid_grant"})"}};
    SyncError e = sync_error([&] { c.client->request("GET", "/v1/me/devices"); });
    EXPECT_EQ(e.code, "signed_out");
    EXPECT_STREQ(e.what(), "the cloud session ended; run `quelm sync login`");
    EXPECT_FALSE(e.retry);
    EXPECT_FALSE(c.client->signed_in());
    EXPECT_FALSE(c.stored());
    // Only the refresh token is dropped; the data key in the same store survives.
    EXPECT_EQ(c.secrets->get("data_key@relay.example.com"), "key stays");
    // Without a token nothing is sent.
    c.script.seen.clear();
    EXPECT_EQ(sync_error([&] { c.client->request("GET", "/v1/me/devices"); }).code, "signed_out");
    EXPECT_TRUE(c.script.seen.empty());
  }
  // A 5xx from the refresh is a retryable server error and leaves the refresh token in place.
  ScriptedClient c;  // a failing server keeps the token
  c.secrets->set("refresh_token@relay.example.com", "rt1");
  c.script.answers = {{503, ""}};
  SyncError e = sync_error([&] { c.client->request("GET", "/v1/x"); });
  EXPECT_EQ(e.code, "server");
  EXPECT_TRUE(e.retry);
  EXPECT_EQ(c.stored(), "rt1");
}

TEST(CloudClient, LoginPollsWithSlowDownAndStoresTheTokens) {
  ScriptedClient c;
  // The start answer gives no interval, so polling begins at 5 s; pending keeps the interval and
  // each slow_down adds 5 s: 5, 5, then 10, then 15 before the granting poll.
  c.script.answers = {
      {200, R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://v"})"},
      {400, R"({"error":"authorization_pending"})"},
      {400, R"({"error":"slow_down"})"},
      {400, R"({"error":"slow_down"})"},
      {200, R"({"access_token":"at","refresh_token":"rt","device_id":"dev12345"})"}};
  std::vector<double> sleeps;
  Json shown;
  Json answer = c.client->login(
      "my laptop", std::nullopt, [&](const Json& code) { shown = code; },
      [&](double s) {
        sleeps.push_back(s);
        c.clock += s;
      });
  EXPECT_EQ(shown["user_code"], "ABCD-EFGH");
  EXPECT_EQ(sleeps, (std::vector<double>{5, 5, 10, 15}));
  EXPECT_EQ(answer["device_id"], "dev12345");
  EXPECT_EQ(c.stored(), "rt");
  Json start = *json::parse(*c.script.seen[0].body);
  // Without a device id the start body still carries a null device_id.
  EXPECT_EQ(start, Json({{"name", "my laptop"}, {"platform", "Linux"}, {"device_id", nullptr}}));
  EXPECT_EQ(*json::parse(*c.script.seen[1].body), Json({{"device_code", "dc"}}));
  // Login requests carry the fixed JSON and agent headers but no Authorization.
  for (const auto& r : c.script.seen) {
    EXPECT_EQ(header(r, "Accept"), "application/json");
    EXPECT_EQ(header(r, "User-Agent"), "quelm-sync/1");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Authorization"), "");
  }
}

TEST(CloudClient, LoginEndsOnRefusalExpiryOrDeadline) {
  struct Case {
    std::vector<Script::Step> polls;
    std::optional<double> limit;
    const char* code;
    bool retry;
  } cases[] = {
      {{{400, R"({"error":"access_denied"})"}}, std::nullopt, "access_denied", false},
      {{{400, R"({"error":"expired_token","message":"gone"})"}},
       std::nullopt,
       "expired_token",
       false},
      {{{500, ""}}, std::nullopt, "server", true},
      {{{400, R"({"error":"authorization_pending"})"},
        {400, R"({"error":"authorization_pending"})"}},
       7.0,
       "expired_token",
       false},
  };
  for (const auto& k : cases) {
    ScriptedClient c;
    // The interval of 0.2 s is raised to the 1 s floor, and the 60 s expiry is longer than the 7 s
    // limit, so in the last case the limit ends the login first.
    c.script.answers = {{200, R"({"device_code":"dc","interval":0.2,"expires_in":60})"}};
    for (const auto& p : k.polls) c.script.answers.push_back(p);
    int polls = 0;
    SyncError e = sync_error([&] {
      c.client->login(
          "n", std::string("dev12345"), nullptr,
          [&](double s) {
            EXPECT_EQ(s, 1.0);  // at least one second between polls
            // Each 1 s sleep moves the clock 4 s, so two polls put it at 8 s, past the 7 s limit,
            // and no third poll is made.
            c.clock += s * 4;
            ++polls;
          },
          k.limit);
    });
    EXPECT_EQ(e.code, k.code);
    EXPECT_EQ(e.retry, k.retry);
    // No case of a failed login leaves a refresh token behind.
    EXPECT_FALSE(c.stored());
    if (k.limit) {
      EXPECT_EQ(polls, 2);  // 8 s after two polls is past the 7 s limit
    }
  }
  ScriptedClient c;
  // A refusal of the start request itself surfaces with the server's code and message.
  c.script.answers = {{403, R"({"error":"forbidden","message":"no sign-ups"})"}};
  SyncError e = sync_error([&] { c.client->login("n", std::nullopt, nullptr, [](double) {}); });
  EXPECT_EQ(e.code, "forbidden");
  EXPECT_STREQ(e.what(), "no sign-ups");
}

TEST(CloudClient, LogoutForgetsTheTokenEvenOffline) {
  ScriptedClient c;
  c.secrets->set("refresh_token@relay.example.com", "rt1");
  c.secrets->set("data_key@relay.example.com", "k");
  // Offline, logout's single recorded refresh attempt fails, yet the token is still forgotten and
  // the data key kept.
  c.script.offline = true;
  c.client->logout();
  EXPECT_FALSE(c.client->signed_in());
  EXPECT_EQ(c.secrets->get("data_key@relay.example.com"), "k");
  EXPECT_EQ(c.script.paths(), (std::vector<std::string>{"POST /v1/auth/refresh"}));
  SyncError e = sync_error([&] { c.client->request("GET", "/v1/x"); });
  EXPECT_EQ(e.code, "signed_out");
}

TEST(CloudClient, SnapshotPathsKeepTheKindWhole) {
  ScriptedClient c;
  c.secrets->set("refresh_token@relay.example.com", "rt1");
  // One refresh, then four requests, each answered with an empty object.
  c.script.answers = {{200, TOKENS}, {200, "{}"}, {200, "{}"}, {200, "{}"}, {200, "{}"}};
  std::string key(32, 'k');
  c.client->put_snapshot("dev12345",
                         crypto::seal(key, "dev12345", "series:claude:5h:24h", 1, 2.5, 1, "{}"));
  c.client->put_snapshot("dev12345",
                         crypto::seal(key, "dev12345", "rollup:day:2026-03-01", 1, 2.5, 1, "{}"));
  Json alert = crypto::seal(key, "dev12345", "alert", 7, 2.5, 1, "{}");
  c.client->post_alert("dev12345", alert, "warn", "codex");
  c.client->remove_device("a/../b");
  // Plain kinds, colons included, become the last path segment; rollup:day:DATE goes to
  // rollup/DATE; alerts are posted to /alert; the device id is percent-encoded so its slashes and
  // dots stay one segment.
  EXPECT_EQ(c.script.paths(),
            (std::vector<std::string>{
                "POST /v1/auth/refresh", "PUT /v1/sync/dev12345/series:claude:5h:24h",
                "PUT /v1/sync/dev12345/rollup/2026-03-01", "POST /v1/sync/dev12345/alert",
                "DELETE /v1/me/devices/a%2F..%2Fb"}));
  // Index 3 is the alert post, after the refresh and the two puts; its body is the sealed envelope
  // plus level and provider.
  Json posted = *json::parse(*c.script.seen[3].body);
  EXPECT_EQ(posted["level"], "warn");
  EXPECT_EQ(posted["provider"], "codex");
  posted.erase("level");
  posted.erase("provider");
  EXPECT_EQ(posted, alert);
}

TEST(CloudClient, NoAnswerIsANetworkError) {
  testing::TempDir dir;
  CloudClient::Options o;
  o.lock_path = dir / "sync.lock";
  auto secrets = std::make_shared<FileStore>(dir / "s.json");
  // A loopback port with nothing listening.
  CloudClient client("http://127.0.0.1:9", secrets, o);
  secrets->set(refresh_token_entry(client.host()), "rt");
  SyncError e = sync_error([&] { client.request("GET", "/v1/me/devices"); });
  EXPECT_EQ(e.code, "network");
  EXPECT_TRUE(e.retry);
  // rfind from position 0 checks that the message starts with "network: ".
  EXPECT_EQ(std::string(e.what()).rfind("network: ", 0), 0U) << e.what();
  EXPECT_EQ(secrets->get(refresh_token_entry(client.host())), "rt");
}

// ---- against the relay ------------------------------------------------------

struct RelayClient {
  testing::TempDir dir;
  std::shared_ptr<FileStore> secrets = std::make_shared<FileStore>(dir / "secrets.json");
  std::unique_ptr<CloudClient> client;

  RelayClient(const testing::Relay& relay, bool tls) {
    CloudClient::Options o;
    o.lock_path = dir / "sync.lock";
    // With TLS the client is pointed at the relay's certificate file so that the connection can be
    // verified.
    if (tls) o.ca_file = relay.cert().string();
    client = std::make_unique<CloudClient>(relay.url(), secrets, o);
  }
  // Signs in, approving the code at the relay as its owner.
  Json login(const testing::Relay& relay, const std::string& name = "laptop") {
    return client->login(
        name, std::nullopt,
        [&](const Json& code) { relay.approve(code["user_code"].get<std::string>()); },
        [](double s) { ::usleep(static_cast<useconds_t>(s * 1e6)); }, 30.0);
  }
};

class AgainstRelay : public ::testing::TestWithParam<bool> {};

TEST_P(AgainstRelay, SignInUploadAndSignOut) {
  bool tls = GetParam();
  testing::Relay relay({.tls = tls, .access_ttl = 900, .interval = 1});
  ASSERT_EQ(relay.url().rfind(tls ? "https://localhost:" : "http://127.0.0.1:", 0), 0U);
  RelayClient rc(relay, tls);
  Json answer = rc.login(relay);
  std::string device = answer["device_id"];
  EXPECT_TRUE(rc.client->signed_in());

  std::string key = crypto::new_key();
  rc.client->put_snapshot(device, crypto::seal(key, device, "status", 100, 1.5, 1, "{\"a\":1}"));
  rc.client->put_snapshot(device,
                          crypto::seal(key, device, "rollup:day:2026-03-01", 5, 1.5, 1, "{}"));
  // A second status sealed with 100 again is refused as stale, the relay reporting the seq it
  // already stores.
  SyncError stale = sync_error([&] {
    rc.client->put_snapshot(device, crypto::seal(key, device, "status", 100, 2.5, 1, "{}"));
  });
  EXPECT_EQ(stale.code, "stale_seq");
  EXPECT_STREQ(stale.what(), "stored seq is 100");
  EXPECT_FALSE(stale.retry);
  SyncError bad_kind = sync_error([&] {
    // The relay rejects the kind "secrets" outright.
    rc.client->put_snapshot(device, crypto::seal(key, device, "secrets", 1, 2.5, 1, "{}"));
  });
  EXPECT_EQ(bad_kind.code, "invalid_kind");
  SyncError other_device = sync_error([&] {
    // Uploading under another device's id is refused with 403.
    rc.client->put_snapshot("someoneelse1",
                            crypto::seal(key, "someoneelse1", "status", 1, 2.5, 1, "{}"));
  });
  EXPECT_EQ(other_device.status, 403);
  rc.client->post_alert(device, crypto::seal(key, device, "alert", 1000, 1.5, 1, "{}"), "warn",
                        "claude");

  // What the relay stored opens with the key: it was never changed on the way.
  Json stored = rc.client->request("GET", "/v1/sync/" + device + "/status");
  // Opening what the relay returns with the local key must give back the exact plaintext uploaded.
  EXPECT_EQ(crypto::open_envelope(key, stored), "{\"a\":1}");

  Json devices = rc.client->devices();
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0]["id"], device);
  EXPECT_EQ(devices[0]["name"], "laptop");
  EXPECT_EQ(devices[0]["current"], true);
  Json pairing = rc.client->pairing_start();
  EXPECT_EQ(rc.client->pairing_status(pairing["pairing_id"])["state"], "waiting");
  EXPECT_EQ(rc.client->delete_cloud_data()["deleted"], 3);
  EXPECT_EQ(rc.client->reset_pairing()["pairings_removed"], 1);

  // A second sign-in with the previous id keeps the device.
  RelayClient again(relay, tls);
  // A client with empty secrets signs in again passing the earlier device id and gets that same id
  // back.
  Json second = again.client->login(
      "laptop renamed", device,
      [&](const Json& code) { relay.approve(code["user_code"].get<std::string>()); },
      [](double s) { ::usleep(static_cast<useconds_t>(s * 1e6)); }, 30.0);
  EXPECT_EQ(second["device_id"], device);

  // Logout ends only this client's session; the second client's devices call below still works and
  // shows the new name.
  rc.client->logout();
  EXPECT_FALSE(rc.client->signed_in());
  EXPECT_EQ(relay.count("SELECT COUNT(*) FROM sessions WHERE ended = 1"), 1);
  EXPECT_EQ(again.client->devices()[0]["name"], "laptop renamed");
}

INSTANTIATE_TEST_SUITE_P(Transport, AgainstRelay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Tls" : "PlainHttp";
                         });

TEST(CloudClientRelay, ARefusedSignInIsAccessDenied) {
  testing::Relay relay;
  RelayClient rc(relay, false);
  SyncError e = sync_error([&] {
    rc.client->login(
        "n", std::nullopt,
        [&](const Json& code) { relay.deny(code["user_code"].get<std::string>()); },
        [](double s) { ::usleep(static_cast<useconds_t>(s * 1e6)); }, 30.0);
  });
  EXPECT_EQ(e.code, "access_denied");
  EXPECT_FALSE(rc.client->signed_in());
}

// A rotated refresh token presented again ends the whole session at the
// relay; the client then shows itself signed out.
TEST(CloudClientRelay, ReusedRefreshTokenEndsTheSession) {
  testing::Relay relay;
  RelayClient rc(relay, false);
  rc.login(relay);
  // The refresh token that login stored.
  std::string first = *rc.secrets->get(refresh_token_entry(rc.client->host()));

  // A second client sharing both the secrets and the lock path behaves like another process on the
  // same machine.
  RelayClient other(relay, false);  // a second process sharing the secrets
  other.secrets = rc.secrets;
  CloudClient::Options o;
  o.lock_path = rc.dir / "sync.lock";
  other.client = std::make_unique<CloudClient>(relay.url(), rc.secrets, o);
  // The new client has no access token, so this call refreshes and rotates the stored token.
  other.client->devices();  // rotates
  std::string second = *rc.secrets->get(refresh_token_entry(rc.client->host()));
  EXPECT_NE(first, second);

  // Presenting the already-used token ends the whole session at the relay, so the client signs
  // out.
  rc.secrets->set(refresh_token_entry(rc.client->host()), first);  // an old copy comes back
  RelayClient third(relay, false);
  third.client = std::make_unique<CloudClient>(relay.url(), rc.secrets, o);
  EXPECT_EQ(sync_error([&] { third.client->devices(); }).code, "signed_out");
  EXPECT_FALSE(third.client->signed_in());
  // The newest token died with the session.
  rc.secrets->set(refresh_token_entry(rc.client->host()), second);
  // The newest token was part of the ended session and is refused as well; only one session is
  // ended.
  EXPECT_EQ(sync_error([&] { third.client->devices(); }).code, "signed_out");
  EXPECT_EQ(relay.count("SELECT COUNT(*) FROM sessions WHERE ended = 1"), 1);
}

// Twenty processes that each need a refresh at the same moment: the lock
// file serialises them, each reads the token its predecessor stored, so
// every token is rotated exactly once, none is presented twice and the
// session stays alive.
TEST(CloudClientRelay, TwentyProcessesRefreshingAtOnce) {
  testing::Relay relay;
  RelayClient rc(relay, false);
  rc.login(relay);
  constexpr int N = 20;
  std::vector<std::unique_ptr<process::Child>> probes;
  // Each probe is a separate process given the relay URL, the secrets file and the lock path, and
  // it prints the device count it reads.
  for (int i = 0; i < N; ++i) {
    process::Child::Spawn spec;
    spec.argv = {QUELM_SYNC_PROBE, relay.url(), rc.secrets->path().string(),
                 (rc.dir / "sync.lock").string()};
    spec.pipe_stdin = false;
    spec.merge_stderr = true;
    probes.push_back(std::make_unique<process::Child>(spec));
  }
  for (auto& p : probes) {
    std::string out = *files::read_at_most(p->stdout_fd(), 1 << 16);
    EXPECT_EQ(process::exit_status_of(p->wait()), 0) << out;
    EXPECT_EQ(out, "devices 1\n");
  }
  EXPECT_EQ(relay.count("SELECT COUNT(*) FROM sessions WHERE ended = 1"), 0);
  // One token from login plus one per probe; each token except the newest was presented exactly
  // once.
  EXPECT_EQ(relay.count("SELECT COUNT(*) FROM refresh_tokens"), N + 1);
  EXPECT_EQ(relay.count("SELECT COUNT(*) FROM refresh_tokens WHERE used IS NOT NULL"), N);
  EXPECT_TRUE(rc.client->signed_in());
  CloudClient::Options o;
  o.lock_path = rc.dir / "sync.lock";
  // A fresh client reads the stored token, which must be the newest, still valid one.
  rc.client = std::make_unique<CloudClient>(relay.url(), rc.secrets, o);
  EXPECT_EQ(rc.client->devices().size(), 1U);  // the stored token is the live one
}

}  // namespace
}  // namespace quelm::sync
