// Starts many guard hook processes at once against one store while a
// collector-like writer commits every second, and checks what they did.
//
//   hookstorm QUELM_BIN PROCESSES ROUNDS EXPECTED_EXIT
//
// HOME and QUELM_HOME come from the environment (the store must exist). Each
// round starts PROCESSES `quelm guard --hook` processes without waiting, then
// reaps them all; every process must exit with EXPECTED_EXIT (0 or 2) and
// print nothing but the guard's own message. Prints the slowest wall time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"

// The process environment, passed unchanged to every spawned guard so that it sees the same HOME
// and QUELM_HOME as this program.
extern char** environ;

namespace {

// Monotonic seconds as a double. Only differences are used, so wall-clock changes during a run do
// not distort the timings.
double seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One spawned hook: its pid, the monotonic time taken just before spawning it, and the file its
// stderr goes to. Its stdout goes to the same path with ".out" added.
struct Proc {
  pid_t pid;
  double start;
  std::string err_file;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s QUELM_BIN PROCESSES ROUNDS EXPECTED_EXIT\n", argv[0]);
    return 2;
  }
  std::string bin = argv[1];
  int n = std::atoi(argv[2]), rounds = std::atoi(argv[3]), expected = std::atoi(argv[4]);
  // Each process's output files go in a "storm" folder under QUELM_HOME. A failing mkdir, for
  // example when the folder already exists, is not checked, and every file is truncated when it is
  // opened again.
  std::string tmp = std::string(std::getenv("QUELM_HOME")) + "/storm";
  mkdir(tmp.c_str(), 0700);

  // The writer: like a collector, one short write transaction a second.
  std::atomic<bool> stop{false};
  std::atomic<int> writer_commits{0}, writer_errors{0};
  // Each loop writes a heartbeat and one Codex limit reading on the writer's own Store, then
  // commits them. A failure is counted and printed but does not stop the thread, and the run
  // passes only when no write failed.
  std::thread writer([&] {
    quelm::store::Store st;
    while (!stop) {
      try {
        double now = quelm::util::now();
        st.kv_set("collector_heartbeat", now);
        st.add_limit_sample("codex", "5h", now, 10, now + 3600, "api");
        st.commit();
        ++writer_commits;
      } catch (const std::exception& e) {
        ++writer_errors;
        std::fprintf(stderr, "writer: %s\n", e.what());
      }
      // The sleep is outside the try, so a failed write also waits a second before the next
      // attempt.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  std::map<int, int> exits;
  int bad_output = 0;
  double slowest = 0;
  std::vector<double> walls;
  // Each round starts all n processes before reaping any, so they all contend for the store at the
  // same moment.
  for (int r = 0; r < rounds; ++r) {
    std::vector<Proc> procs;
    for (int i = 0; i < n; ++i) {
      Proc p{0, 0, tmp + "/err" + std::to_string(i)};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // stdin comes from /dev/null, so every hook reads empty input.
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, (p.err_file + ".out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&fa, 2, p.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      const char* args[] = {bin.c_str(), "guard", "--hook", "--provider", "claude", nullptr};
      p.start = seconds();
      if (posix_spawn(&p.pid, bin.c_str(), &fa, nullptr, const_cast<char**>(args), environ) != 0) {
        std::perror("posix_spawn");
        return 1;
      }
      posix_spawn_file_actions_destroy(&fa);
      procs.push_back(p);
    }
    // Processes are reaped in spawn order. A wall time is taken when waitpid returns, so it can
    // include time spent waiting on earlier pids and is an upper bound on that process's own run.
    for (auto& p : procs) {
      int status = 0;
      waitpid(p.pid, &status, 0);
      double wall = seconds() - p.start;
      walls.push_back(wall);
      slowest = std::max(slowest, wall);
      // A process killed by a signal is recorded as 128 plus the signal number, so SIGKILL (9)
      // shows as exit137.
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ++exits[code];
      FILE* f = std::fopen(p.err_file.c_str(), "r");
      std::string err;
      char buf[4096];
      size_t k;
      while (f && (k = std::fread(buf, 1, sizeof buf, f)) > 0) err.append(buf, k);
      if (f) std::fclose(f);
      // An expected exit of 2 needs stderr to begin with "quelm guard: ". Any other expected code
      // needs stderr to be empty. stdout is never checked.
      bool ok =
          code == expected && (expected == 2 ? err.rfind("quelm guard: ", 0) == 0 : err.empty());
      if (!ok) {
        ++bad_output;
        // Only the first five failures are printed; all of them are counted.
        if (bad_output <= 5) std::fprintf(stderr, "exit %d, stderr: %s\n", code, err.c_str());
      }
    }
  }
  // The writer sees stop only after its current sleep ends, so join can take up to a second.
  stop = true;
  writer.join();

  quelm::store::Store st;
  // The first row of integrity_check reads "ok" when SQLite finds no damage. "?" stands for no row
  // at all.
  auto ic = st.conn().prepare("PRAGMA integrity_check");
  std::string integrity = ic.step() ? ic.col_text(0) : "?";
  // guard_seen must hold a "claude" entry for the run to pass, which shows that a hook recorded
  // itself. The guard_events count is only printed.
  quelm::Json seen = st.kv_get("guard_seen", nullptr);
  quelm::Json events = st.kv_get("guard_events", quelm::Json::array());
  std::sort(walls.begin(), walls.end());
  std::printf("processes=%d rounds=%d", n, rounds);
  for (auto& [code, count] : exits) std::printf(" exit%d=%d", code, count);
  std::printf(
      " unexpected=%d integrity=%s heartbeat=%s events=%zu writer_commits=%d writer_errors=%d\n",
      bad_output, integrity.c_str(), seen.contains("claude") ? "yes" : "no", events.size(),
      writer_commits.load(), writer_errors.load());
  // Percentiles index the sorted wall times: with 200 walls the median is walls[100] and p99 is
  // walls[198].
  std::printf("hook wall: median=%.1fms p99=%.1fms slowest=%.1fms\n",
              walls[walls.size() / 2] * 1000, walls[walls.size() * 99 / 100] * 1000,
              slowest * 1000);
  // Exit codes and output are covered by bad_output. A pass also needs an intact store, the
  // heartbeat entry and a writer that never failed.
  bool pass = bad_output == 0 && integrity == "ok" && seen.contains("claude") && writer_errors == 0;
  return pass ? 0 : 1;
}
