// Log ingestion: reads what Claude Code transcripts and Codex rollout logs
// appended since the last pass and turns it into token events, Codex quota
// readings and Codex credit readings.
//
// Only appended bytes are read (one offset per file in the store); a line is
// parsed only when its raw bytes contain the keyword the reader needs; a last
// line without a line feed is left for the next pass.
//
// A pass lists the files (log_files), looks up where each one's reading
// starts, and reads them on a thread of its own (claude_transcript,
// codex_rollout, over line_reader) while this thread writes what each file
// gave (pipeline). Quota readings of a Codex pass are held until its end and
// stored in window-then-time order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "quelm/collect/codex_limits.hpp"
#include "quelm/collect/log_files.hpp"
#include "quelm/store/db.hpp"

namespace quelm::collect {

struct Options {
  std::optional<double> since_days = 30.0;  // absent or 0: every file
  bool rescan = false;                      // from 0, offsets neither read nor written
  bool record_limits = true;                // Codex only
  // During a rescan, leave out files that have no stored offset: the normal
  // pass that follows reads them from the start anyway.
  bool rescan_skip_unread = false;
  double now = 0;  // 0: the current time
  // Called on the writing thread once each planned file is done (written, or
  // left for a later pass), with the bytes it was planned to read.
  std::function<void(int64_t bytes)> on_file;
};

// Where reading a file starts; `head` is the stored beginning when it still
// matches the file.
struct Start {
  int64_t offset = 0;
  Json state = Json::object();
  std::optional<FileHead> head;
};

// A file of a pass with the point where reading it starts.
struct PlannedFile {
  ListedFile file;
  Start start;
};

// The files a pass reads, in order, and how many bytes they hold past their
// starting points (as listed; a file may still grow while it is read).
struct Plan {
  std::vector<PlannedFile> files;
  int64_t bytes = 0;
};

Plan plan_claude(store::Store& st, const std::filesystem::path& root, const Options& opts);
Plan plan_codex(store::Store& st, const std::vector<std::filesystem::path>& roots,
                const Options& opts);

// Both commit before returning; the result is the number of token rows
// handed to the store (re-read lines count again). Given a root, they plan
// the pass first.
int64_t ingest_claude(store::Store& st, const Plan& plan, const Options& opts);
int64_t ingest_codex(store::Store& st, const Plan& plan, const Options& opts);
int64_t ingest_claude(store::Store& st, const std::filesystem::path& root, const Options& opts);
int64_t ingest_codex(store::Store& st, const std::vector<std::filesystem::path>& roots,
                     const Options& opts);

}  // namespace quelm::collect
