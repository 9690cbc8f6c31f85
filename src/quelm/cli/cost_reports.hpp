// The cost reports of the command line: `savings` (what the warnings and
// stops were worth) and `prompts` (expensive Codex prompts and idle threads).
#pragma once

#include "quelm/cli/options.hpp"

namespace quelm::cli {

// Prints the savings estimate of the last --days days (as JSON with --json,
// with one line per notable window with --details). Reads the logs not.
int cmd_savings(const SavingsOpts& o);

// Reads new log lines unless --no-ingest, then prints the expensive prompts
// of the last --days days (at most --top) and the idle threads, or the
// overview as JSON with --json.
int cmd_prompts(const PromptsOpts& o);

}  // namespace quelm::cli
