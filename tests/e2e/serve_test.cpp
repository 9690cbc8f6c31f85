// `quelm serve` as a user runs it: it makes the database, prints where it
// listens, answers the page's requests and ends quietly on Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "http.hpp"
#include "quelm/base/util.hpp"
#include "quelm/dashboard/server.hpp"
#include "quelm/store/db.hpp"
#include "serving.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::Serving;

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

// A Codex redeem waits for its app-server for up to 25 seconds. A SIGTERM one
// second into one whose app-server never answers ends `serve` promptly and
// quietly with status 0 (a sanitizer report would show in the output and the
// status), answers the redeem with its failure, and leaves no process of the
// app-server's group behind, not even members that ignore SIGTERM.
TEST(Serve, EndsItsChildrenWhenStopped) {
  Sandbox sb;
  const fs::path bin = sb.dir / "bin";
  const fs::path pids = sb.dir / "codex.pids";
  testing::write_silent_codex(bin);
  const char* path = std::getenv("PATH");
  Serving serving(sb, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                       {"QUELM_CODEX_BIN", std::nullopt},
                       {"QUELM_TEST_PIDS", pids.string()}});
  ASSERT_NE(serving.port, 0) << serving.line;

  const std::string host = "127.0.0.1:" + std::to_string(serving.port);
  auto redeem = std::async(std::launch::async, [&] {
    return testing::http_raw(serving.port,
                             testing::http_request("POST", "/api/codex/redeem", host,
                                                   "Content-Type: application/json\r\n", "{}"),
                             60);
  });
  std::vector<int> group;  // the app-server and its helper
  for (int i = 0; i < 400 && group.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    group.clear();
    std::ifstream f(pids);
    for (int pid = 0; f >> pid;) group.push_back(pid);
  }
  ASSERT_EQ(group.size(), 2u) << testing::read_file(serving.out);
  // Whatever happens below, nothing of the group outlives the test.
  struct Reap {
    const std::vector<int>& pids;
    ~Reap() {
      for (int pid : pids)
        if (testing::running(pid)) kill(pid, SIGKILL);
    }
  } reap{group};
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int pid : group) EXPECT_TRUE(testing::running(pid)) << pid;

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(serving.child.pid(), SIGTERM), 0);
  const std::optional<int> status = serving.ended_within(20);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(status) << "serve did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, dashboard::server::CHILD_GRACE_S + 3);
  EXPECT_EQ(testing::read_file(serving.out), serving.line + "\n");

  auto answer = redeem.get();
  EXPECT_EQ(answer.status, 200);
  auto body = json::parse(answer.body);
  EXPECT_TRUE(body && json::get(*body, "error").is_string()) << answer.body;

  // SIGKILL reaches the group before serve ends; give the kernel a moment.
  for (int i = 0; i < 100 && (testing::running(group[0]) || testing::running(group[1])); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int pid : group) EXPECT_FALSE(testing::running(pid)) << pid;
}

}  // namespace
}  // namespace quelm
