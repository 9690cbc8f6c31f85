// `quelm serve` under load (label "stress", run by scripts/stress): thousands
// of connections held open beside the page, and what the server holds
// (descriptors, threads, children) after many requests and after its stop.
// Each test prints its figures; docs/HACKING.md records them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http.hpp"
#include "quelm/dashboard/server.hpp"
#include "serving.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Sandbox;
using testing::Serving;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The open-file limit of this process for the life of the object; children
// started meanwhile inherit it.
struct FileLimit {
  rlimit saved{};
  explicit FileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit l = saved;
    l.rlim_cur = std::min(soft, saved.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;
};

size_t open_files(int pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

int threads(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// These tests run at full scale only (QUELM_STRESS set, scripts/stress); the
// default suite has their quick versions among the server's unit tests.
class ServeStress : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("QUELM_STRESS");
    if (!v || !*v) GTEST_SKIP() << "full scale only: bash scripts/stress";
  }
};

// Polls `ok` every 50 ms for up to `seconds`.
template <typename Ok>
bool eventually(double seconds, Ok ok) {
  const auto t0 = Clock::now();
  while (!ok()) {
    if (seconds_since(t0) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// 2000 connections, each sending its headers a byte at a time, against a
// server with the common limit of 1024 open files: every page request beside
// them is answered, in well under its time-out.
TEST_F(ServeStress, ThePageIsAnsweredBesideThousandsOfHeldConnections) {
  constexpr int HELD = 2000;
  constexpr int PAGES = 20;
  Sandbox sb;
  std::optional<Serving> serving;
  {
    FileLimit common(1024);
    serving.emplace(sb);
  }
  ASSERT_NE(serving->port, 0) << serving->line;
  const int port = serving->port;
  const int pid = serving->child.pid();
  FileLimit plenty(HELD + 512);

  std::vector<int> held;
  const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int i = 0; i < HELD; ++i) {
    const int fd = testing::http_connect(port);
    (void)send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    held.push_back(fd);
  }

  std::vector<double> waits;
  for (int i = 0; i < PAGES; ++i) {
    for (int fd : held) (void)send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const auto t0 = Clock::now();
    auto page = testing::http_raw(port, testing::http_request("GET", "/", "127.0.0.1"), 10);
    waits.push_back(seconds_since(t0));
    EXPECT_EQ(page.status, 200) << "page " << i;
    EXPECT_NE(page.body.find("<html"), std::string::npos) << "page " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const size_t files = open_files(pid);
  int still_open = 0;
  for (int fd : held) still_open += !testing::closed_by_server(fd);
  for (int fd : held) close(fd);

  std::sort(waits.begin(), waits.end());
  std::printf(
      "held %d connections (%d still open at the end), server at %zu open files: page "
      "answered in median %.0f ms, worst %.0f ms\n",
      HELD, still_open, files, waits[waits.size() / 2] * 1000, waits.back() * 1000);
  EXPECT_LT(waits.back(), 5.0);
  EXPECT_LT(files, 1024u);
  EXPECT_GT(still_open, 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const auto status = serving->ended_within(20);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// Thousands of requests of every kind (the page, API reads, actions,
// refusals, connections dropped halfway) leave the server with the open
// files and threads it had before them; a stop with Codex app-servers running
// leaves none of their processes behind.
TEST_F(ServeStress, NothingIsLeftAfterALoadAndAfterTheStop) {
  constexpr int CLIENTS = 4;
  constexpr int ROUNDS = 250;  // per client, each of several requests
  constexpr int REDEEMS = 6;
  Sandbox sb;
  const fs::path bin = sb.dir / "bin";
  const fs::path pids = sb.dir / "codex.pids";
  testing::write_silent_codex(bin);
  const char* path = std::getenv("PATH");
  Serving serving(sb, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                       {"QUELM_CODEX_BIN", std::nullopt},
                       {"QUELM_TEST_PIDS", pids.string()}});
  ASSERT_NE(serving.port, 0) << serving.line;
  const int port = serving.port;
  const int pid = serving.child.pid();
  const std::string json = "Content-Type: application/json\r\n";

  auto one_round = [&](int i) {
    int ok = 0;
    ok += testing::http_raw(port, testing::http_request("GET", "/", "localhost")).status == 200;
    ok +=
        testing::http_raw(port, testing::http_request("GET", "/api/status", "localhost")).status ==
        200;
    ok +=
        testing::http_raw(port, testing::http_request("GET", "/api/nothing", "localhost")).status ==
        404;
    ok += testing::http_raw(port, testing::http_request("GET", "/", "evil.example")).status == 403;
    ok += testing::http_raw(
              port, testing::http_request("POST", "/api/prefs", "127.0.0.1", json,
                                          i % 2 ? R"({"theme": "dark"})" : R"({"theme": "light"})"))
              .status == 200;
    ok += testing::http_raw(port, testing::http_request("POST", "/api/prefs", "127.0.0.1",
                                                        "Content-Type: text/plain\r\n", "{}"))
              .status == 403;
    const int fd = testing::http_connect(port);  // gone before its headers end
    (void)send(fd, "GET /api/status HTTP/1.1\r\nHo", 29, MSG_NOSIGNAL);
    close(fd);
    return ok;
  };
  EXPECT_EQ(one_round(0), 6);  // every kind once, so everything loaded stays loaded
  ASSERT_TRUE(eventually(5, [&] { return threads(pid) <= 2; })) << threads(pid);
  const size_t files_before = open_files(pid);
  const int threads_before = threads(pid);

  std::atomic<int> answered{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) answered += one_round(i);
    });
  for (auto& t : clients) t.join();
  const double took = seconds_since(t0);
  EXPECT_EQ(answered, CLIENTS * ROUNDS * 6);
  EXPECT_TRUE(eventually(
      5, [&] { return open_files(pid) == files_before && threads(pid) == threads_before; }));
  std::printf(
      "%d requests in %.1f s; open files %zu before, %zu after; threads %d before, %d after\n",
      CLIENTS * ROUNDS * 7, took, files_before, open_files(pid), threads_before, threads(pid));
  EXPECT_EQ(open_files(pid), files_before);
  EXPECT_EQ(threads(pid), threads_before);

  // Redeems waiting for app-servers that never answer, then the stop.
  std::vector<std::thread> redeems;
  for (int i = 0; i < REDEEMS; ++i)
    redeems.emplace_back([&] {
      testing::http_raw(
          port, testing::http_request("POST", "/api/codex/redeem", "127.0.0.1", json, "{}"), 60);
    });
  std::vector<int> group;
  EXPECT_TRUE(eventually(20, [&] {
    group.clear();
    std::ifstream f(pids);
    for (int p = 0; f >> p;) group.push_back(p);
    return group.size() >= 2 * REDEEMS;
  })) << group.size();
  struct Reap {
    const std::vector<int>& pids;
    ~Reap() {
      for (int p : pids)
        if (testing::running(p)) kill(p, SIGKILL);
    }
  } reap{group};
  const auto stop = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const auto status = serving.ended_within(20);
  const double stopping = seconds_since(stop);
  for (auto& t : redeems) t.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(eventually(2, [&] {
    return std::none_of(group.begin(), group.end(), [](int p) { return testing::running(p); });
  }));
  int left = 0;
  for (int p : group) left += testing::running(p);
  std::printf("stopped in %.1f s with %zu app-server processes running: %d left\n", stopping,
              group.size(), left);
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace quelm
