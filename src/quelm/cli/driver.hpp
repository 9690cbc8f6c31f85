// The steps that commands and the collector cycle take before they forecast:
// the ingestion pass (with the one-time re-read a store may ask for) and the
// opt-in usage polls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quelm/cli/options.hpp"
#include "quelm/store/db.hpp"

namespace quelm::cli {

// Runs the one-time re-read requested by kv "rebuild_tokens", then the normal
// pass over the log files modified in the last `since_days` days (all of
// them when absent). A pass into a store without token events adds them to
// the token sums at its end, in steps as far apart as its own commits.
// Returns (Claude rows, Codex rows).
std::pair<int64_t, int64_t> run_ingest(store::Store& st, std::optional<double> since_days,
                                       double now);

// Runs the polls asked for (Claude's, then Codex's) and joins their status
// texts with "; "; absent when none ran.
std::optional<std::string> run_polls(store::Store& st, const PollOpts& polls);

}  // namespace quelm::cli
