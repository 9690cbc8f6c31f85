// Shared pieces of the fuzz targets: a private temporary home for the
// program's files, and a memory file that stands in for a log file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quelm::fuzz {

// A folder of its own under $TMPDIR, made once per process; HOME and
// QUELM_HOME point into it and PATH names an empty folder, so that nothing
// the target does reaches the user's files or starts a real tool.
const std::filesystem::path& sandbox();

// A file in memory that each input is written to; `path()` opens it by name
// like a log file on disk.
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  void set(const uint8_t* data, size_t size);
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace quelm::fuzz
