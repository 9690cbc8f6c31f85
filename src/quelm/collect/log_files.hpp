// The log files ingestion reads: where Claude Code keeps its transcripts and
// Codex its rollouts, the listing of a folder's log files, and the project
// folder a logged working folder belongs to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelm::collect {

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

// A log's beginning, kept with its read offset so that a file rewritten with
// other content is noticed even when it has grown past the offset: the first
// `len` bytes (at most HEAD_BYTES, never past the offset) and their hash.
inline constexpr int64_t HEAD_BYTES = 4096;
struct FileHead {
  int64_t len = 0;
  std::string hash;
};
// The first `len` bytes of the file, hashed; absent when fewer can be read.
std::optional<std::string> head_hash(const std::string& path, int64_t len);

// The project folder of a working folder (worktrees count as their repository).
std::optional<std::string> project_of(const std::optional<std::string>& cwd);

}  // namespace quelm::collect
