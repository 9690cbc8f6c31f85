// Command functions that belong to no other module: ingest, rebuild, status,
// tokens, runway, the status-line hook and its settings hint, and the ingestion
// driver shared by every command that reads the logs first.
#pragma once

#include <cstdint>
#include <utility>

#include "quelm/cli/options.hpp"
#include "quelm/store/db.hpp"

namespace quelm::cli {

// Runs the one-time re-read requested by kv "rebuild_tokens", then the normal
// pass. Returns (Claude rows, Codex rows).
std::pair<int64_t, int64_t> run_ingest(store::Store& st, const Opts& o, double now);

// Runs the polls asked for with --poll-claude / --poll-codex (in that order)
// and joins their status texts with "; "; empty when none ran.
std::string poll_message(store::Store& st, const Opts& o);

// Connects the alerts to the parts above them: the Claude extra-usage
// estimate of window alerts comes from the money runway's weekly horizon, the
// limit-reset reminders from the stored Codex limit-reset reading.
void install_sources();

int cmd_ingest(const Opts& o);
int cmd_rebuild(const Opts& o);
int cmd_status(const Opts& o);
int cmd_tokens(const Opts& o);
int cmd_runway(const Opts& o);
int cmd_statusline(const Opts& o);
int cmd_install_hint(const Opts& o);

}  // namespace quelm::cli
