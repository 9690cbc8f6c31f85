// Where the money lines spend their time, phase by phase, in one process:
// kappa, the weekly horizon, all the money lines under the status table, and
// the forecasts they start from. Run against the benchmark store:
//
//   runway_parts DB_PATH [RUNS=30]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quelm/base/util.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/money/runway.hpp"
#include "quelm/store/db.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB_PATH [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  struct Phase {
    const char* name;
    std::vector<double> ms;
  };
  Phase fc{"forecast_all", {}}, kp{"kappa", {}}, hz{"claude_horizon", {}}, all{"all_lines", {}};
  std::vector<std::string> lines;
  for (int i = 0; i < runs; ++i) {
    quelm::store::Store st(path);
    st.conn().exec("PRAGMA cache_size = -16000");
    double t0 = quelm::util::now();
    auto forecasts = quelm::forecast::forecast_all(st, t0);
    double t1 = quelm::util::now();
    auto k = quelm::money::kappa(st, t1);
    double t2 = quelm::util::now();
    auto h = quelm::money::claude_horizon(st, forecasts, t2, &k);
    double t3 = quelm::util::now();
    lines = quelm::money::all_lines(st, forecasts, t3);
    double t4 = quelm::util::now();
    if (!h) {
      std::fprintf(stderr, "no weekly horizon in this store\n");
      return 1;
    }
    fc.ms.push_back((t1 - t0) * 1000);
    kp.ms.push_back((t2 - t1) * 1000);
    hz.ms.push_back((t3 - t2) * 1000);
    all.ms.push_back((t4 - t3) * 1000);
  }
  for (Phase* p : {&fc, &kp, &hz, &all}) {
    std::sort(p->ms.begin(), p->ms.end());
    std::printf("%-20s median %.2f ms\n", p->name, p->ms[p->ms.size() / 2]);
  }
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}
