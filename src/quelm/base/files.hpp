// File helpers: whole-file reads, atomic replacement, owner-only files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quelm::files {

// Whole contents, or absent when the file cannot be read.
std::optional<std::string> read(const std::filesystem::path& p);

// Writes `data` to a temporary file beside `target` and renames it over the
// target, so readers see the old or the new contents, never a mix. The new
// file gets `mode` when given, else the mode of the file it replaces, else
// 0644 (less the umask). Throws std::system_error on failure; the target is
// then untouched. With `durable` false the data is not flushed to the disk
// before the rename: after a power loss the file may come back empty, which
// suits files that are only kept for diagnosis and are rewritten often.
void atomic_write(const std::filesystem::path& target, const std::string& data,
                  std::optional<mode_t> mode = std::nullopt, bool durable = true);

// atomic_write for secrets: created 0600 from the start.
inline void write_private(const std::filesystem::path& target, const std::string& data,
                          bool durable = true) {
  atomic_write(target, data, 0600, durable);
}

}  // namespace quelm::files
