// Where the status-line hook and `status` spend their time, phase by phase,
// in one process: opening the store, the brief forecasts of the two Claude
// windows (what the hook does) and of every window (what the status table
// does). Set PRAGMAS to try connection settings. Run against the benchmark
// store:
//
//   statusline_parts DB_PATH [RUNS=50]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quelm/base/util.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB_PATH [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  struct Phase {
    const char* name;
    std::vector<double> ms;
  };
  Phase open{"open store", {}}, f5{"forecast claude/5h", {}}, f7{"forecast claude/7d", {}},
      all{"forecast_all brief", {}};
  for (int i = 0; i < runs; ++i) {
    double t0 = quelm::util::now();
    quelm::store::Store st(path);
    if (const char* pragmas = std::getenv("PRAGMAS")) st.conn().exec(pragmas);
    double t1 = quelm::util::now();
    auto a = quelm::forecast::forecast_window_brief(st, "claude", "5h", t1);
    double t2 = quelm::util::now();
    auto b = quelm::forecast::forecast_window_brief(st, "claude", "7d", t2);
    double t3 = quelm::util::now();
    auto c = quelm::forecast::forecast_all(st, t3, "reported", 14, true);
    double t4 = quelm::util::now();
    if (!a || !b || c.empty()) return 1;
    open.ms.push_back((t1 - t0) * 1000);
    f5.ms.push_back((t2 - t1) * 1000);
    f7.ms.push_back((t3 - t2) * 1000);
    all.ms.push_back((t4 - t3) * 1000);
  }
  for (Phase* p : {&open, &f5, &f7, &all}) {
    std::sort(p->ms.begin(), p->ms.end());
    std::printf("%-20s median %.2f ms\n", p->name, p->ms[p->ms.size() / 2]);
  }
  return 0;
}
