/*
 * Tests the dashboard HTTP server end to end over real sockets. Each server listens on port 0 and
 * runs on its own thread. It answers GET through a route function and POST through an ActionMap of
 * exact paths and regex patterns, and it opens the database at the path it is given. The tests
 * cover the Host allowlist and the headers on every answer, the order of POST checks and the body
 * limits, regex groups and body handling, UI preference filtering, a missing database and shutdown
 * while a request is running. A final test checks how log text is grouped into entries.
 */
#include "quelm/dashboard/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm::dashboard::server {
namespace {

using testing::http_raw;
using testing::http_request;

// last_body and last_groups keep what the most recent pattern action received, so a test can
// inspect them after the HTTP round trip.
class ServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::EnvGuard env{{"QUELM_HOME", dir.path().string()}};
  Json last_body;
  std::string last_groups;

  // The exact guard action always answers ok. The five pattern keys share one recorder, whose
  // "ok": false reply still reaches the client with status 200.
  ActionMap actions() {
    ActionMap m;
    m.exact["/api/guard/codex/allow"] = Action{[](const Json&) { return Json{{"ok", true}}; }};
    m.exact["/api/prefs"] =
        Action{[](const Json& b) { return dashboard::api::set_ui_prefs(b); }, true};
    auto record = [this](const Regex::Groups& g, const Json& body) {
      last_body = body;
      last_groups.clear();
      // A group that did not match is written as "-" so positions stay visible, as in
      // "/api/queue/settings|settings|-|-|".
      for (auto& x : g) last_groups += x.value_or("-") + "|";
      return Json{{"ok", false}, {"error", "bad session"}};
    };
    for (const char* p : {"open", "web", "reply", "compact", "queue"}) m.patterns[p] = record;
    return m;
  }

  // Two test-only paths, one that throws and one that returns NaN and infinity, exercise the error
  // and number-cleaning paths. Every other path goes to the real API route.
  static Json route(store::Store& st, const std::string& path, const dashboard::api::Query& q) {
    if (path == "/api/boom") throw std::runtime_error("kaboom");
    if (path == "/api/nan") return Json{{"x", std::nan("")}, {"y", {1.5, INFINITY}}};
    return dashboard::api::route(st, path, q);
  }

  std::unique_ptr<Server> srv;
  std::thread runner;

  // Opening and closing a Store first makes sure the database file exists. Without it, API calls
  // answer DatabaseError, as ApiNeedsTheDatabase shows.
  void start(ActionMap m) {
    { store::Store st(dir / "quelm.db"); }
    srv = std::make_unique<Server>(0, std::move(m), route, dir / "quelm.db");
    runner = std::thread([this] { srv->run(); });
  }
  // stop() must come before join(), because run() only returns after a stop and the join would
  // otherwise block forever.
  void TearDown() override {
    if (srv) srv->stop();
    if (runner.joinable()) runner.join();
  }
  // Defaults to a loopback Host so only tests that pass another host reach the Host check.
  testing::HttpAnswer get(const std::string& target, const std::string& host = "127.0.0.1") {
    return http_raw(srv->port(), http_request("GET", target, host));
  }
  testing::HttpAnswer post(const std::string& target, const std::string& body = "{}",
                           const std::string& extra = "Content-Type: application/json\r\n",
                           const std::string& host = "127.0.0.1") {
    return http_raw(srv->port(), http_request("POST", target, host, extra, body));
  }
};

// Loopback names pass with or without a port. An empty Host, another 127.x address, a look-alike
// suffix and a different IPv6 address all get 403.
TEST_F(ServerTest, HostCheckAndHeadersOnEveryAnswer) {
  start(actions());
  for (const char* ok : {"localhost:8765", "127.0.0.1", "[::1]:8765", "localhost"})
    EXPECT_EQ(get("/api/prefs", ok).status, 200) << ok;
  for (const char* bad :
       {"evil.example", "127.0.0.2", "localhost.evil.example:8765", "[::2]", ""}) {
    auto a = get("/api/prefs", bad);
    EXPECT_EQ(a.status, 403) << bad;
    EXPECT_EQ(a.body, "forbidden host") << bad;
    EXPECT_EQ(a.headers["content-type"], "text/plain");
  }
  // Covers 200, 404, 500, a refused POST and a foreign-host 403, so the headers below are checked
  // on success and on error paths alike.
  for (const auto& a : {get("/api/prefs"), get("/api/nothing"), get("/api/boom"), post("/api/x"),
                        get("/x", "e.com")}) {
    EXPECT_EQ(a.headers.at("cache-control"), "no-store");
    EXPECT_EQ(a.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.headers.at("content-security-policy"), CSP);
    EXPECT_EQ(a.headers.at("server"), "quelm");
    EXPECT_EQ(a.headers.at("content-length"), std::to_string(a.body.size()));
    // rfind(prefix, 0) tests whether the name starts with the prefix, so any CORS header fails the
    // test.
    for (auto& [k, v] : a.headers) EXPECT_EQ(k.rfind("access-control-", 0), std::string::npos) << k;
  }
}

// The exception text "kaboom" never reaches the client, only the error kind does. NaN and
// infinity, which JSON cannot carry, are sent as null.
TEST_F(ServerTest, GetAnswersNotFoundErrorsAndCleansNumbers) {
  start(actions());
  auto nf = get("/api/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "not found");
  auto boom = get("/api/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"error": "InternalError"})");
  EXPECT_EQ(boom.headers["content-type"], "application/json");
  auto nan = get("/api/nan");
  EXPECT_EQ(nan.status, 200);
  EXPECT_EQ(nan.body, R"({"x": null, "y": [1.5, null]})");
}

// A non-JSON or missing Content-Type gets 403 "forbidden". A charset parameter is accepted, and so
// is an empty body.
TEST_F(ServerTest, PostChecksInOrder) {
  start(actions());
  EXPECT_EQ(post("/api/guard/codex/allow", "{}", "Content-Type: text/plain\r\n").status, 403);
  EXPECT_EQ(post("/api/guard/codex/allow", "{}", "").body, "forbidden");
  auto ok = post("/api/guard/codex/allow", "", "Content-Type: application/json; charset=utf-8\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok": true})");
  auto foreign =
      post("/api/guard/codex/allow", "{}",
           "Content-Type: application/json\r\nOrigin: http://127.0.0.1:8765\r\n", "localhost:8765");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(
      post("/api/guard/codex/allow", "{}",
           "Content-Type: application/json\r\nOrigin: http://localhost:8765\r\n", "localhost:8765")
          .status,
      200);
  // Unknown paths answer 404 before the media type is looked at.
  EXPECT_EQ(post("/api/nothing", "{}", "Content-Type: text/plain\r\n").status, 404);
  // A ten-digit queue id and a 35-character session id match no pattern, while the two-digit id
  // and the 36-character ids below do.
  EXPECT_EQ(post("/api/queue/1234567890/cancel").status, 404);
  EXPECT_EQ(post("/api/thread/codex/" + std::string(35, 'a') + "/compact").status, 404);
}

// Limits are checked on the declared Content-Length, so the server answers before reading any body
// bytes.
TEST_F(ServerTest, OversizedBodiesAreRefusedBeforeTheyAreSent) {
  start(actions());
  // Only the headers are sent: the answer must come without the body.
  auto headers_only = [&](const std::string& path, size_t length) {
    return http_raw(srv->port(),
                    "POST " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(length) + "\r\n\r\n",
                    5);
  };
  // 65537 is one byte over 64 KiB. The guard action refuses a far smaller 5000, so the limit
  // depends on the path.
  auto q = headers_only("/api/queue/add", 65537);
  EXPECT_EQ(q.status, 413);
  EXPECT_EQ(q.body, "too large");
  EXPECT_EQ(headers_only("/api/guard/codex/allow", 5000).status, 413);
  // About 60 KB fits under the queue limit and passes.
  EXPECT_EQ(post("/api/queue/add", "{\"a\": \"" + std::string(60000, 'x') + "\"}").status, 200);
  auto bad_length = http_raw(srv->port(),
                             "POST /api/prefs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nContent-Length: 12abc\r\n\r\n",
                             5);
  // A malformed length must not be read as a number, for example as 12.
  EXPECT_NE(bad_length.status, 200);
}

// The first group is always the whole path. A JSON body that is not an object, such as [1,2],
// reaches the action as an empty object, and unparseable JSON on /api/prefs gives 500.
TEST_F(ServerTest, PatternActionsGetGroupsAndBodyMaps) {
  start(actions());
  auto a = post("/api/open/claude/" + std::string(36, '-'));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok": false, "error": "bad session"})");
  EXPECT_EQ(last_groups,
            "/api/open/claude/" + std::string(36, '-') + "|claude|" + std::string(36, '-') + "|");
  post("/api/thread/codex/0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee/send", "[1,2]");
  EXPECT_EQ(last_body, Json::object());
  post("/api/thread/codex/0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee/send", R"({"text": "hi"})");
  EXPECT_EQ(last_body, (Json{{"text", "hi"}}));
  post("/api/queue/12/conditions", "{}");
  EXPECT_EQ(last_groups, "/api/queue/12/conditions|12/conditions|12|conditions|");
  post("/api/queue/settings", "{}");
  EXPECT_EQ(last_groups, "/api/queue/settings|settings|-|-|");
  EXPECT_EQ(post("/api/prefs", "{not json").status, 500);
}

// An empty ActionMap leaves no POST target, exact or pattern.
TEST_F(ServerTest, WithoutActionsEveryPostIsNotFound) {
  start(ActionMap{});
  EXPECT_EQ(post("/api/guard/codex/allow").status, 404);
  EXPECT_EQ(post("/api/open/claude/" + std::string(36, '-')).status, 404);
}

// The stored file is filtered on read, so the unknown theme "pink" is dropped. A POST merges only
// allowed keys and values into what is stored and writes the result back, and a broken file reads
// as {}.
TEST_F(ServerTest, UiPreferencesKeepOnlyAllowedValues) {
  testing::write_file(dir / "ui.json", R"({"theme": "pink", "range": "7d"})");
  start(actions());
  EXPECT_EQ(get("/api/prefs").body, R"({"range": "7d"})");
  EXPECT_EQ(post("/api/prefs", R"({"theme": "dark", "x": 1, "cardView": "nope"})").body,
            R"({"range": "7d", "theme": "dark"})");
  EXPECT_EQ(*json::parse(testing::read_file(dir / "ui.json")),
            (Json{{"range", "7d"}, {"theme", "dark"}}));
  testing::write_file(dir / "ui.json", "[broken");
  EXPECT_EQ(get("/api/prefs").body, "{}");
}

// This test skips start(), so missing.db is never created and every API GET fails with
// DatabaseError.
TEST_F(ServerTest, ApiNeedsTheDatabase) {
  srv = std::make_unique<Server>(0, actions(), route, dir / "missing.db");
  runner = std::thread([this] { srv->run(); });
  auto a = get("/api/log");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error": "DatabaseError"})");
}

// A request still running when the server is stopped and destroyed (a Codex
// redeem waits for its app-server for up to 25 s) finishes on live state: its
// answer still goes out, and what the server holds is freed only after it.
TEST_F(ServerTest, StoppingLeavesARunningRequestWhatItUses) {
  // Holds the action inside its handler until the test opens the gate, and signals the moment the
  // handler is entered.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  // Destroyed with the server's actions: tells when the server's state ends.
  struct Probe {
    std::promise<void> gone;
    ~Probe() { gone.set_value(); }
  };
  auto gate = std::make_shared<Gate>();
  auto probe = std::make_shared<Probe>();
  std::future<void> gone = probe->gone.get_future();
  ActionMap m;
  m.exact["/api/prefs"] = Action{[gate, probe](const Json& body) {
                                   std::unique_lock<std::mutex> lk(gate->mu);
                                   gate->entered = true;
                                   gate->cv.notify_all();
                                   gate->cv.wait(lk, [&] { return gate->open; });
                                   return Json{{"ok", true}, {"body", body}};
                                 },
                                 true};
  // From here the action's capture is the only owner of the Probe, so "gone" fires only when the
  // server's copy of the action is destroyed.
  probe.reset();
  start(std::move(m));
  auto answer = std::async(std::launch::async, [port = srv->port()] {
    return http_raw(port,
                    http_request("POST", "/api/prefs", "127.0.0.1",
                                 "Content-Type: application/json\r\n", R"({"a": 1})"),
                    60);
  });
  {
    std::unique_lock<std::mutex> lk(gate->mu);
    // The stop must begin while the request is in flight.
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate->entered; }));
  }

  const auto t0 = std::chrono::steady_clock::now();
  // Stop, join and destroy take about SHUTDOWN_GRACE_MS because the request is still running. The
  // two bounds below check that the full grace is given and not much more.
  srv->stop();
  runner.join();
  srv.reset();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, SHUTDOWN_GRACE_MS / 1000.0 * 0.9);  // the grace was given...
  EXPECT_LT(waited, SHUTDOWN_GRACE_MS / 1000.0 + 3);    // ...and no more
  // The Server object is gone, yet the action and its captures still live while the request uses
  // them.
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  {
    std::lock_guard<std::mutex> lk(gate->mu);
    // Opening the gate lets the handler finish: its answer still goes out with the usual headers,
    // and only afterwards is the Probe freed.
    gate->open = true;
  }
  gate->cv.notify_all();
  auto a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok": true, "body": {"a": 1}})");
  EXPECT_EQ(a.headers["server"], "quelm");
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The stop is recorded before run(), so run() returns at once and the port refuses connections,
// which makes http_raw throw.
TEST_F(ServerTest, AStopBeforeRunIsNotLost) {
  { store::Store st(dir / "quelm.db"); }
  Server s(0, actions(), route, dir / "quelm.db");
  const int port = s.port();
  s.stop();
  s.run();  // returns at once: the listening socket is already closed
  EXPECT_EQ(s.running_requests(), 0u);
  EXPECT_THROW(http_raw(port, http_request("GET", "/api/prefs", "127.0.0.1"), 2),
               std::runtime_error);
}

// Ten warn alerts that differ only in percentage merge into one entry with count 10. That entry
// takes the newest line's time and wording (i=9 gives 91 + 9%3 = 91) and keeps the oldest time as
// "first". Entries run newest first. The plain "claude api: ok" line makes no entry, the
// untimestamped error line becomes its own entry with a null ts, and a trailing "; " adds no empty
// part. "lines" keeps all 13 raw lines.
TEST(ApiLog, GroupsAlertsAndErrors) {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += "2025-06-01 12:0" + std::to_string(i) +
            ":00 ALERT [warn] claude 5h: " + std::to_string(91 + i % 3) +
            "% used, resets in 1h05m: projected 120% at reset; slow down\n";
  }
  text += "2025-06-01 13:00:00 cycle failed:\n";
  text += "DatabaseError: database is locked\n";
  text += "2025-06-01 13:01:00 claude api: ok\n";
  text += "2025-06-01 13:02:00 ALERT [info] codex credits: balance fell; \n";
  Json v = dashboard::api::log_view(text);
  const Json& e = v["entries"];
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0]["title"], "codex credits");
  EXPECT_EQ(e[0]["parts"], Json::array({"balance fell"}));
  EXPECT_EQ(e[1]["title"], "DatabaseError: database is locked");
  EXPECT_TRUE(e[1]["ts"].is_null());
  EXPECT_EQ(e[2]["title"], "cycle failed:");
  EXPECT_EQ(e[2]["level"], "error");
  EXPECT_EQ(e[3]["level"], "warn");
  EXPECT_EQ(e[3]["count"], 10);
  EXPECT_EQ(e[3]["title"], "claude 5h: 91% used, resets in 1h05m");  // the newest wording
  EXPECT_EQ(e[3]["ts"], "2025-06-01 12:09:00");
  EXPECT_EQ(e[3]["first"], "2025-06-01 12:00:00");
  EXPECT_EQ(e[3]["parts"], Json::array({"projected 120% at reset", "slow down"}));
  EXPECT_EQ(v["lines"].size(), 13u);
  EXPECT_EQ(v["lines"][0], text.substr(0, text.find('\n')));
}

}  // namespace
}  // namespace quelm::dashboard::server
