// `quelm serve` as a user runs it: it makes the database, prints where it
// listens, answers the page's requests and ends quietly on Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "http.hpp"
#include "quelm/base/util.hpp"
#include "quelm/dashboard/server.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// `quelm serve --port 0` in the sandbox, its output going to a file.
struct Serving {
  const Sandbox& sb;
  fs::path out = sb.dir / "serve.out";
  process::Child child;
  std::string line;  // the first line it printed
  int port = 0;

  Serving(const Sandbox& s, std::map<std::string, std::optional<std::string>> env = {})
      : sb(s), child(spec(s, out, std::move(env))) {
    for (int i = 0; i < 200 && line.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string text = fs::exists(out) ? testing::read_file(out) : "";
      if (text.find('\n') != std::string::npos) line = text.substr(0, text.find('\n'));
    }
    if (line.rfind(HEAD, 0) == 0) port = std::stoi(line.substr(HEAD.size()));
  }

  static inline const std::string HEAD = "quelm dashboard at http://127.0.0.1:";

  static process::Child::Spawn spec(const Sandbox& sb, const fs::path& out,
                                    std::map<std::string, std::optional<std::string>> env) {
    process::Child::Spawn spec;
    spec.argv = {testing::quelm_bin(), "serve", "--port", "0"};
    spec.env = std::move(env);
    spec.env["HOME"] = sb.home().string();
    spec.env["QUELM_HOME"] = sb.data().string();
    spec.env["XDG_DATA_HOME"] = std::nullopt;
    spec.pipe_stdin = false;
    spec.pipe_stdout = false;
    spec.stdout_file = out;
    return spec;
  }
};

TEST(Serve, CreatesTheStoreServesAndStopsOnInterrupt) {
  Sandbox sb;
  Serving serving(sb);
  const std::string& line = serving.line;
  const int port = serving.port;
  process::Child& child = serving.child;
  const fs::path& out = serving.out;
  const std::string& head = Serving::HEAD;
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  EXPECT_EQ(line.substr(line.find('/', head.size())),
            "/  (loopback only; database opened read-only, actions listed in the README; Ctrl-C to "
            "stop)");
  EXPECT_TRUE(fs::exists(sb.db()));  // made before the first request

  auto status = testing::http_raw(port, testing::http_request("GET", "/api/status", "localhost"));
  EXPECT_EQ(status.status, 200);
  auto j = json::parse(status.body);
  ASSERT_TRUE(j && j->is_object()) << status.body;
  EXPECT_EQ((*j)["windows"], Json::array());

  // A named action writes through its own connection; the page's own origin is accepted.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto stop = testing::http_raw(
      port, testing::http_request(
                "POST", "/api/guard/claude/stop", host,
                "Content-Type: application/json\r\nOrigin: http://" + host + "\r\n", "{}"));
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(json::parse(stop.body).value_or(Json())["stop"], true) << stop.body;
  auto guard =
      json::parse(testing::http_raw(port, testing::http_request("GET", "/api/guard", host)).body);
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)["claude"]["stop"], true);

  // A second server cannot take the same port and says so.
  auto busy = sb.run({"serve", "--port", std::to_string(port)});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_NE(busy.err.find("in use"), std::string::npos) << busy.err;

  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  int ws = child.wait();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ(testing::read_file(out), line + "\n");  // nothing printed on the way out
}

// A Codex redeem waits for the app-server's answer for up to 25 seconds. A
// SIGTERM one second into one that gets no answer ends `serve` within its
// grace period, quietly and with status 0 (a sanitizer report would show in
// the output and the status).
TEST(Serve, EndsPromptlyWhileARedeemWaitsForCodex) {
  Sandbox sb;
  const double now = util::now();
  const Json credit = {
      {"id", "c-1"}, {"title", "Reset"}, {"status", "available"}, {"expiresAt", now + 3600}};
  testing::write_file(
      sb.dir / "script.json",
      Json{{"account/rateLimits/read",
            {{"result", {{"rateLimitResetCredits", {{"credits", Json::array({credit})}}}}}}},
           {"account/rateLimitResetCredit/consume", {{"silent", true}}}}
          .dump());
  const fs::path calls = sb.dir / "calls.jsonl";
  const char* path = std::getenv("PATH");
  Serving serving(sb, {{"PATH", testing::fakes_dir() + ":" + (path ? path : "/usr/bin:/bin")},
                       {"QUELM_CODEX_BIN", std::nullopt},
                       {"QUELM_FAKE_CODEX_SCRIPT", (sb.dir / "script.json").string()},
                       {"QUELM_FAKE_LOG", calls.string()}});
  ASSERT_NE(serving.port, 0) << serving.line;

  const std::string host = "127.0.0.1:" + std::to_string(serving.port);
  auto redeem = std::async(std::launch::async, [&] {
    return testing::http_raw(serving.port,
                             testing::http_request("POST", "/api/codex/redeem", host,
                                                   "Content-Type: application/json\r\n", "{}"),
                             60);
  });
  // The app-server that got the redeem, once it has it. When serve ends, its
  // end of the conversation is closed; the fake one never reads it, so the
  // test ends it.
  struct Reap {
    std::optional<int> pid;
    ~Reap() {
      if (pid) kill(*pid, SIGKILL);
    }
  } codex;
  for (int i = 0; i < 400 && !codex.pid; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream f(calls);
    for (std::string l; std::getline(f, l);) {
      auto j = json::parse(l);
      if (j && json::get(*j, "message").is_object() &&
          json::get(json::get(*j, "message"), "method") == "account/rateLimitResetCredit/consume")
        codex.pid = json::get(*j, "pid").get<int>();
    }
  }
  ASSERT_TRUE(codex.pid) << testing::read_file(serving.out);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(serving.child.pid(), SIGTERM), 0);
  const int ws = serving.child.wait();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_LT(took, dashboard::server::SHUTDOWN_GRACE_MS / 1000.0 + 3);
  EXPECT_EQ(testing::read_file(serving.out), serving.line + "\n");
  EXPECT_EQ(redeem.get().status, 0);  // the connection closed without an answer
}

}  // namespace
}  // namespace quelm
