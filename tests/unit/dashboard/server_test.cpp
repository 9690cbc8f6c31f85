#include "quelm/dashboard/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

class ServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::EnvGuard env{{"QUELM_HOME", dir.path().string()}};
  Json last_body;
  std::string last_groups;
  std::atomic<int> allowed{0};  // runs of "/api/guard/codex/allow"

  ActionMap actions() {
    ActionMap m;
    m.exact["/api/guard/codex/allow"] = Action{[this](const Json&) {
      ++allowed;
      return Json{{"ok", true}};
    }};
    m.exact["/api/prefs"] =
        Action{[](const Json& b) { return dashboard::api::set_ui_prefs(b); }, true};
    auto record = [this](const Regex::Groups& g, const Json& body) {
      last_body = body;
      last_groups.clear();
      for (auto& x : g) last_groups += x.value_or("-") + "|";
      return Json{{"ok", false}, {"error", "bad session"}};
    };
    for (const char* p : {"open", "web", "reply", "compact", "queue"}) m.patterns[p] = record;
    return m;
  }

  static Json route(store::Store& st, const std::string& path, const dashboard::api::Query& q) {
    if (path == "/api/boom") throw std::runtime_error("kaboom");
    if (path == "/api/nan") return Json{{"x", std::nan("")}, {"y", {1.5, INFINITY}}};
    return dashboard::api::route(st, path, q);
  }

  std::unique_ptr<Server> srv;
  std::thread runner;

  void start(ActionMap m, Limits limits = {}) {
    { store::Store st(dir / "quelm.db"); }
    srv = std::make_unique<Server>(0, std::move(m), route, dir / "quelm.db", limits);
    runner = std::thread([this] { srv->run(); });
  }
  void TearDown() override {
    if (srv) srv->stop();
    if (runner.joinable()) runner.join();
  }
  testing::HttpAnswer get(const std::string& target, const std::string& host = "127.0.0.1") {
    return http_raw(srv->port(), http_request("GET", target, host));
  }
  testing::HttpAnswer post(const std::string& target, const std::string& body = "{}",
                           const std::string& extra = "Content-Type: application/json\r\n",
                           const std::string& host = "127.0.0.1") {
    return http_raw(srv->port(), http_request("POST", target, host, extra, body));
  }
};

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
  for (const auto& a : {get("/api/prefs"), get("/api/nothing"), get("/api/boom"), post("/api/x"),
                        get("/x", "e.com")}) {
    EXPECT_EQ(a.headers.at("cache-control"), "no-store");
    EXPECT_EQ(a.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.headers.at("content-security-policy"), CSP);
    EXPECT_EQ(a.headers.at("server"), "quelm");
    EXPECT_EQ(a.headers.at("content-length"), std::to_string(a.body.size()));
    for (auto& [k, v] : a.headers) EXPECT_EQ(k.rfind("access-control-", 0), std::string::npos) << k;
  }
}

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

// What protects a POST: the loopback Host (DNS rebinding), the JSON media
// type (a cross-site form cannot send it without a preflight, which is never
// answered) and, when the browser sends one, the page's own Origin. A POST
// without any Origin passes; none of the refused ones runs its action.
TEST_F(ServerTest, PostChecksHostMediaTypeAndOrigin) {
  start(actions());
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string host;
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no Origin at all", "127.0.0.1:8765", json, 200, R"({"ok": true})"},
      {"JSON with a charset", "127.0.0.1", "Content-Type: application/json; charset=utf-8\r\n", 200,
       R"({"ok": true})"},
      {"the page's own origin", "localhost:8765", json + "Origin: http://localhost:8765\r\n", 200,
       R"({"ok": true})"},
      {"a foreign origin", "127.0.0.1:8765", json + "Origin: http://evil.example\r\n", 403,
       "forbidden"},
      {"another loopback name's origin", "localhost:8765",
       json + "Origin: http://127.0.0.1:8765\r\n", 403, "forbidden"},
      {"the null origin", "127.0.0.1:8765", json + "Origin: null\r\n", 403, "forbidden"},
      {"a form's media type", "127.0.0.1:8765",
       "Content-Type: application/x-www-form-urlencoded\r\n", 403, "forbidden"},
      {"text/plain", "127.0.0.1:8765", "Content-Type: text/plain\r\n", 403, "forbidden"},
      {"no media type", "127.0.0.1:8765", "", 403, "forbidden"},
      {"a foreign host", "evil.example:8765", json, 403, "forbidden host"},
      {"a foreign host with its own origin", "evil.example:8765",
       json + "Origin: http://evil.example:8765\r\n", 403, "forbidden host"},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    auto a = post("/api/guard/codex/allow", "{}", c.headers, c.host);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    if (c.status == 200) ++accepted;
  }
  EXPECT_EQ(allowed, accepted);
}

TEST_F(ServerTest, UnknownPostPathsAreNotFound) {
  start(actions());
  // Unknown paths answer 404 before the media type is looked at.
  EXPECT_EQ(post("/api/nothing", "{}", "Content-Type: text/plain\r\n").status, 404);
  EXPECT_EQ(post("/api/queue/1234567890/cancel").status, 404);
  EXPECT_EQ(post("/api/thread/codex/" + std::string(35, 'a') + "/compact").status, 404);
}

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
  auto q = headers_only("/api/queue/add", 65537);
  EXPECT_EQ(q.status, 413);
  EXPECT_EQ(q.body, "too large");
  EXPECT_EQ(headers_only("/api/guard/codex/allow", 5000).status, 413);
  EXPECT_EQ(post("/api/queue/add", "{\"a\": \"" + std::string(60000, 'x') + "\"}").status, 200);
  auto bad_length = http_raw(srv->port(),
                             "POST /api/prefs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nContent-Length: 12abc\r\n\r\n",
                             5);
  EXPECT_NE(bad_length.status, 200);
}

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

TEST_F(ServerTest, WithoutActionsEveryPostIsNotFound) {
  start(ActionMap{});
  EXPECT_EQ(post("/api/guard/codex/allow").status, 404);
  EXPECT_EQ(post("/api/open/claude/" + std::string(36, '-')).status, 404);
}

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
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate->entered; }));
  }

  const auto t0 = std::chrono::steady_clock::now();
  srv->stop();
  runner.join();
  srv.reset();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, SHUTDOWN_GRACE_MS / 1000.0 * 0.9);  // the grace was given...
  EXPECT_LT(waited, SHUTDOWN_GRACE_MS / 1000.0 + 3);    // ...and no more
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  {
    std::lock_guard<std::mutex> lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  auto a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok": true, "body": {"a": 1}})");
  EXPECT_EQ(a.headers["server"], "quelm");
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sends one byte to every connection of `fds`, `rounds` times, `pause_ms` apart.
void drip(const std::vector<int>& fds, int rounds, int pause_ms) {
  for (int i = 0; i < rounds; ++i) {
    for (int fd : fds) (void)send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// Connections that send their headers a byte at a time take no thread, and
// the page's request is answered at once beside them: past the connection
// cap, the ones that have waited longest for their headers make room.
TEST_F(ServerTest, SlowClientsHoldNoThreadAndThePageIsStillAnswered) {
  Limits limits;
  limits.max_requests = 4;
  limits.max_connections = 40;
  start(actions(), limits);
  std::vector<int> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(testing::http_connect(srv->port()));
    const std::string start = "GET /api/prefs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ASSERT_EQ(send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size()));
  }
  drip(slow, 10, 20);
  EXPECT_EQ(srv->running_requests(), 0u);

  const auto t0 = std::chrono::steady_clock::now();
  auto page = get("/api/prefs");
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(seconds_since(t0), 2.0);

  // The first 20 made room for the next ones and the 21st for the page; the
  // newest stayed open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int closed = 0;
  for (int fd : slow) closed += testing::closed_by_server(fd);
  EXPECT_EQ(closed, 21);
  EXPECT_FALSE(testing::closed_by_server(slow.back()));
  for (int fd : slow) close(fd);
}

// A client that sends its headers, or a body the server agreed to read, too
// slowly is cut off when its time is up, unanswered.
TEST_F(ServerTest, SlowClientsAreCutOff) {
  Limits limits;
  limits.head_timeout_ms = 400;
  limits.io_timeout_ms = 400;
  start(actions(), limits);
  struct Case {
    const char* what;
    std::string first;  // sent at once; then a byte every 50 ms
  };
  const Case cases[] = {
      {"headers", "GET /api/prefs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"a body",
       "POST /api/prefs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 200\r\n\r\n{\"theme\": \""},
  };
  for (const Case& c : cases) {
    const int fd = testing::http_connect(srv->port());
    ASSERT_EQ(send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.first.size()));
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    bool closed = false;
    while (!closed && seconds_since(t0) < 5) {
      (void)send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      char buf[4096];
      for (;;) {
        const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          got.append(buf, static_cast<size_t>(r));
          continue;
        }
        closed = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
    }
    const double took = seconds_since(t0);
    close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_GT(took, 0.3) << c.what;
    EXPECT_LT(took, 2.0) << c.what;
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), std::string::npos) << c.what << ": " << got;
  }
  EXPECT_EQ(srv->running_requests(), 0u);
}

// A request thread that cannot be started (the process is at its thread
// limit) does not end the process: the request is answered "busy", and once
// threads can start again requests are answered as before. The server runs
// in a child process as an unprivileged user, whose thread limit holds; its
// SIGUSR1 lifts the limit.
TEST_F(ServerTest, AThreadThatCannotStartIsAnsweredBusy) {
  Server s(0, actions(), route, dir / "quelm.db");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGUSR1, [](int) {
      const rlimit many{4096, 4096};
      setrlimit(RLIMIT_NPROC, &many);
    });
    const rlimit one{1, 4096};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) _exit(3);
    s.run();
    _exit(0);
  }
  struct Ending {
    pid_t pid;
    ~Ending() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } ending{pid};
  const std::string request = testing::http_request("POST", "/api/nothing", "127.0.0.1",
                                                    "Content-Type: application/json\r\n", "{}");
  auto busy = http_raw(s.port(), request, 10);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(busy.headers["server"], "quelm");
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still serving

  ASSERT_EQ(kill(pid, SIGUSR1), 0);  // handled before the next connection is taken
  auto answered = http_raw(s.port(), request, 10);
  EXPECT_EQ(answered.status, 404);
  EXPECT_EQ(answered.body, "not found");
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
}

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
