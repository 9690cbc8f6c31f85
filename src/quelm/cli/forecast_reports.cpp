/*
 * Runs the audit and resets report commands. Each opens the store, runs an ingestion pass unless
 * --no-ingest was given, then prints the report that the forecast module builds from the store.
 */
#include "quelm/cli/forecast_reports.hpp"

#include <iostream>

#include "quelm/base/util.hpp"
#include "quelm/cli/driver.hpp"
#include "quelm/forecast/audit_report.hpp"
#include "quelm/forecast/resets.hpp"
#include "quelm/store/db.hpp"

namespace quelm::cli {

int cmd_audit(const AuditOpts& o) {
  // The report stores the calibration it computes, so the store is opened
  // for writing.
  store::Store st;
  if (!o.ingestion.no_ingest) run_ingest(st, o.ingestion.since(), util::now());
  forecast::audit::ReportOptions r;
  r.provider = o.provider;
  r.reset_mode = o.reset_mode;
  r.details = o.details;
  std::cout << forecast::audit::report(st, util::now(), r) << std::flush;
  return 0;
}

int cmd_resets(const ResetsOpts& o) {
  // WriteIfPossible lets the report run on a store that can only be read; run_ingest then returns
  // (0, 0) without reading any log.
  store::Store st(std::nullopt, store::Access::WriteIfPossible);
  if (!o.ingestion.no_ingest) run_ingest(st, o.ingestion.since(), util::now());
  std::cout << forecast::resets::report(st, o.provider, o.min_drop) << std::flush;
  return 0;
}

}  // namespace quelm::cli
