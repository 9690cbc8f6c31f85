// The forecaster's report commands: `audit` (the self-audit against history
// and the live log) and `resets` (the real reset cadence against the
// reported reset moments).
#pragma once

#include "quelm/cli/options.hpp"

namespace quelm::cli {

int cmd_audit(const AuditOpts& o);
int cmd_resets(const ResetsOpts& o);

}  // namespace quelm::cli
