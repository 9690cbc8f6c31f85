// Log ingestion: reads what Claude Code transcripts and Codex rollout logs
// appended since the last pass and turns it into token events, Codex quota
// readings and Codex credit readings.
//
// Only appended bytes are read (one offset per file in the store); a line is
// parsed only when its raw bytes contain the keyword the reader needs; a last
// line without a line feed is left for the next pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::ingest {

std::filesystem::path claude_root();
std::vector<std::filesystem::path> codex_roots();

struct ListedFile {
  std::string path;
  int64_t size;
};

// Files under the resolved `root` whose names end in ".jsonl" and begin with
// `prefix`, modified within `since_days` (absent or 0: all), as (path, size).
std::vector<ListedFile> list_files(const std::filesystem::path& root, const std::string& prefix,
                                   std::optional<double> since_days, double now);

// A quota reading waiting to be judged in window-then-time order.
struct DeferredReading {
  std::string win;
  double ts;
  double used_pct;
  std::optional<double> resets_at;
  std::string source;
};

// What a Codex rate-limits object says, apart from its time: the quota
// readings of its windows and, for the main limit with a credits object, the
// credit readings.
struct CodexLimits {
  struct Window {
    std::string win;
    double used_pct;
    std::optional<double> resets_at;
  };
  std::vector<Window> windows;
  bool credits = false;  // has_credits, unlimited and reached are recorded
  std::optional<double> balance;
  double has_credits = 0, unlimited = 0, reached = 0;
};

// Reads a rate-limits object (rollout snake_case or app-server camelCase).
CodexLimits codex_limits(const Json& rate_limits);
// The same from the object's JSON text, as the log reader does it: common
// shapes are read in one pass of the JSON parser, anything unusual through
// codex_limits. Absent when the text is not a JSON object.
std::optional<CodexLimits> codex_limits_text(std::string_view text);

// Stores the windows of a Codex rate-limits object (rollout snake_case or
// app-server camelCase) and, for the main limit, its credit readings. With a
// deferral list the quota readings are appended to it instead of stored.
void record_codex_rate_limits(store::Store& st, double ts, const Json& rate_limits,
                              const std::string& source,
                              std::vector<DeferredReading>* deferred = nullptr);

// The project folder of a working folder (worktrees count as their repository).
std::optional<std::string> project_of(const std::optional<std::string>& cwd);

struct Options {
  std::optional<double> since_days = 30.0;  // absent or 0: every file
  bool rescan = false;                      // from 0, offsets neither read nor written
  bool record_limits = true;                // Codex only
  // During a rescan, leave out files that have no stored offset: the normal
  // pass that follows reads them from the start anyway.
  bool rescan_skip_unread = false;
  double now = 0;  // 0: the current time
};

// Both commit before returning; the result is the number of token rows
// handed to the store (re-read lines count again).
int64_t ingest_claude(store::Store& st, const std::filesystem::path& root, const Options& opts);
int64_t ingest_codex(store::Store& st, const std::vector<std::filesystem::path>& roots,
                     const Options& opts);

}  // namespace quelm::ingest
