// `quelm serve` as a user runs it: it makes the database, prints where it
// listens, answers the page's requests and ends quietly on Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "http.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

TEST(Serve, CreatesTheStoreServesAndStopsOnInterrupt) {
  Sandbox sb;
  const fs::path out = sb.dir / "serve.out";
  process::Child::Spawn spec;
  spec.argv = {testing::quelm_bin(), "serve", "--port", "0"};
  spec.env = {{"HOME", sb.home().string()},
              {"QUELM_HOME", sb.data().string()},
              {"XDG_DATA_HOME", std::nullopt}};
  spec.pipe_stdin = false;
  spec.pipe_stdout = false;
  spec.stdout_file = out;
  process::Child child(spec);

  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = fs::exists(out) ? testing::read_file(out) : "";
    if (text.find('\n') != std::string::npos) line = text.substr(0, text.find('\n'));
  }
  const std::string head = "quelm dashboard at http://127.0.0.1:";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  const int port = std::stoi(line.substr(head.size()));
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

}  // namespace
}  // namespace quelm
