// Where "/api/status" spends its time, part by part, in one process, each
// part on a fresh read-only connection as a request gets one:
//
//   status_parts DB_PATH [RUNS=20]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quelm/base/util.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/dashboard/api.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/money/claude_runway.hpp"
#include "quelm/money/ledger.hpp"
#include "quelm/money/runway.hpp"
#include "quelm/store/db.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB_PATH [RUNS]\n", argv[0]);
    return 2;
  }
  namespace q = quelm;
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  // One fixed instant is used for every run and part, so all of them forecast the same moment and
  // their medians can be compared.
  const double now = q::util::now();
  // The forecasts are computed once, up front, on a store of their own. "claude_horizon (reuse)"
  // then measures only the horizon and not the forecasts it starts from.
  std::vector<q::forecast::WindowForecast> forecasts;
  {
    q::store::Store st(path, q::store::Access::ReadOnly);
    forecasts = q::forecast::forecast_all(st, now);
  }
  // A measured part: its printed name, the work it does on a given store, and its timings in
  // milliseconds.
  struct Part {
    const char* name;
    std::function<void(q::store::Store&)> run;
    std::vector<double> ms;
  };
  // Results are discarded with (void); only the time counts. The whole "/api/status" route is
  // timed as well, so its median can be compared with the sum of the parts.
  std::vector<Part> parts = {
      {"forecast_all", [&](auto& st) { (void)q::forecast::forecast_all(st, now); }, {}},
      {"claude_horizon (reuse)",
       [&](auto& st) { (void)q::money::claude_horizon(st, forecasts, now, nullptr, true); },
       {}},
      {"kept_kappa", [&](auto& st) { (void)q::money::kept_kappa(st, now); }, {}},
      {"all_lines_with",
       [&](auto& st) { (void)q::money::all_lines_with(st, now, std::nullopt); },
       {}},
      {"codex_api::load", [&](auto& st) { (void)q::collect::codex_api::load(st, now); }, {}},
      {"credit_burn", [&](auto& st) { (void)q::money::credit_burn(st, "codex", now); }, {}},
      {"credit_uses", [&](auto& st) { (void)q::money::credit_uses(st, "codex", now); }, {}},
      {"/api/status (whole)",
       [&](auto& st) { (void)q::dashboard::api::route(st, "/api/status", {}); },
       {}},
  };
  // The parts take turns within each run. Each opens a fresh read-only Store before t0 is taken,
  // so opening is not timed and no part benefits from another's connection cache.
  for (int i = 0; i < runs; ++i) {
    for (auto& p : parts) {
      q::store::Store st(path, q::store::Access::ReadOnly);
      const double t0 = q::util::now();
      p.run(st);
      p.ms.push_back((q::util::now() - t0) * 1000);
    }
  }
  for (auto& p : parts) {
    std::sort(p.ms.begin(), p.ms.end());
    // The median is element size/2 of the sorted times: index 10 for the default 20 runs.
    std::printf("%-24s median %8.2f ms\n", p.name, p.ms[p.ms.size() / 2]);
  }
  return 0;
}
