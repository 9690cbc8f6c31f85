// One collector cycle with nothing new to ingest and no polls, on a given
// store: median wall time, and the resident memory after 10 cycles and after
// the last one (it must not grow).
//
//   cycle_bench DB [CYCLES]
//
// HOME should point at an empty folder so that there are no logs to read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quelm/cli/collector.hpp"
#include "quelm/cli/commands.hpp"
#include "quelm/store/db.hpp"

namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB [CYCLES]\n", argv[0]);
    return 2;
  }
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 1000;
  quelm::cli::install_sources();
  quelm::store::Store st{std::filesystem::path(argv[1])};
  quelm::cli::CollectorSettings s;
  std::vector<double> ms;
  long rss10 = 0;
  for (int i = 0; i < cycles; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    quelm::cli::collect_cycle(st, s);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (i == 9) rss10 = rss_kib();
  }
  long rss_end = rss_kib();
  std::sort(ms.begin(), ms.end());
  std::printf("cycles=%d median=%.1fms p90=%.1fms rss_after_10=%ldKiB rss_after_%d=%ldKiB\n",
              cycles, ms[ms.size() / 2], ms[ms.size() * 9 / 10], rss10, cycles, rss_end);
  return 0;
}
