// Runs a command many times and prints the median wall time of one run.
//
//   spawn_timer RUNS STDIN_FILE|- COMMAND [ARGS...]
//
// Each run starts the command with posix_spawn (stdin from the file, output
// to /dev/null), waits for it and measures the time from spawn to exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

double seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS STDIN_FILE|- COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::string input = argv[2];
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input == "-" ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const double t0 = seconds();
    if (posix_spawnp(&pid, argv[3], &fa, nullptr, argv + 3, environ) != 0) {
      std::perror("posix_spawnp");
      return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ms.push_back((seconds() - t0) * 1000);
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("median=%.2fms p10=%.2fms p90=%.2fms runs=%d failures=%d\n", at(0.5), at(0.1), at(0.9),
              runs, failures);
  return failures ? 1 : 0;
}
