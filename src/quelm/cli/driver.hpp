// The steps that commands and the collector cycle take before they forecast:
// the ingestion pass (with the one-time re-read a store may ask for) and the
// opt-in usage polls.
#pragma once

#include <cstdint>
#include <filesystem>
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
// Returns (Claude rows, Codex rows); (0, 0) without
// reading anything when the store was opened read-only. A pass that runs
// longer than two seconds shows a progress line on `progress_fd` when that is
// a terminal (ProgressLine).
std::pair<int64_t, int64_t> run_ingest(store::Store& st, std::optional<double> since_days,
                                       double now, int progress_fd = 2);

// A first pass into a store that does not exist yet: the file is built
// aside (Access::Build) and renamed to `db` once complete, so that a pass cut
// short leaves no store rather than a half-made one. Absent when another
// process created `db` meanwhile (nothing was published then; run the pass
// into that store instead).
std::optional<std::pair<int64_t, int64_t>> ingest_into_new_store(const std::filesystem::path& db,
                                                                 std::optional<double> since_days,
                                                                 double now, int progress_fd = 2);

// Runs the polls asked for (Claude's, then Codex's) and joins their status
// texts with "; "; absent when none was asked for. A read-only store is
// not polled (the answers could not be stored).
std::optional<std::string> run_polls(store::Store& st, const PollOpts& polls);

}  // namespace quelm::cli
