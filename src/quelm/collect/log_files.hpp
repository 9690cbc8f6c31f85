// The log files ingestion reads: where Claude Code keeps its transcripts and
// Codex its rollouts, the listing of a folder's log files, and the project
// folder a logged working folder belongs to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The project folder of a working folder (worktrees count as their repository).
std::optional<std::string> project_of(const std::optional<std::string>& cwd);

}  // namespace quelm::ingest
