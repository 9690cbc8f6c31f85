/*
 * Runs the two cost report commands. Each opens the store, writing if it can, and builds one JSON
 * result from the money modules at the current time. It then either dumps that result with
 * two-space indent or prints its text lines. `prompts` first reads new log lines unless told not
 * to, while `savings` never does.
 */
#include "quelm/cli/cost_reports.hpp"

#include <iostream>

#include "quelm/base/json.hpp"
#include "quelm/base/util.hpp"
#include "quelm/cli/driver.hpp"
#include "quelm/money/savings.hpp"
#include "quelm/money/waste.hpp"
#include "quelm/store/db.hpp"

namespace quelm::cli {

int cmd_savings(const SavingsOpts& o) {
  store::Store st(std::nullopt, store::Access::WriteIfPossible);
  const Json result = money::savings::compute(st, o.days, util::now());
  if (o.json) {
    std::cout << json::dump_indent(result, 2) << "\n";
    return 0;
  }
  for (const auto& l : money::savings::lines(result)) std::cout << l << "\n";
  if (o.details)
    for (const auto& l : money::savings::detail_lines(result)) std::cout << l << "\n";
  // The estimate note closes the text output only, because JSON output has already returned.
  std::cout << money::savings::ESTIMATE_NOTE << "\n";
  return 0;
}

int cmd_prompts(const PromptsOpts& o) {
  store::Store st(std::nullopt, store::Access::WriteIfPossible);
  if (!o.ingestion.no_ingest) run_ingest(st, o.ingestion.since(), util::now());
  const Json overview = money::waste::overview(st, util::now(), o.days, o.top);
  if (o.json) {
    std::cout << json::dump_indent(overview, 2) << "\n";
    return 0;
  }
  for (const auto& l : money::waste::report_lines(overview)) std::cout << l << "\n";
  return 0;
}

}  // namespace quelm::cli
