// Command functions that belong to no other module: ingest, rebuild, status,
// tokens, runway, the status-line hook and its settings hint; and the sources
// the alerts read from the parts above them.
#pragma once

#include "quelm/cli/options.hpp"

namespace quelm::cli {

// Connects the alerts to the parts above them: the Claude extra-usage
// estimate of window alerts comes from the money runway's weekly horizon, the
// limit-reset reminders from the stored Codex limit-reset reading, the waste
// alerts from the expensive-prompt analysis.
void install_sources();
// The JSON API answers that the phone's snapshots start from (part of
// install_sources).
void install_snapshot_source();

int cmd_ingest(const IngestOpts& o);
int cmd_rebuild(const RebuildOpts& o);
int cmd_status(const StatusOpts& o);
int cmd_tokens(const TokensOpts& o);
int cmd_runway(const RunwayOpts& o);
int cmd_statusline(const StatuslineOpts& o);
int cmd_install_hint(const InstallHintOpts& o);

}  // namespace quelm::cli
