// File helpers: owned descriptors, whole-file reads, atomic replacement,
// owner-only files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelm::files {

// An open file descriptor that this object owns: closed when it goes away.
// Move-only; an empty Fd holds -1.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and says whether the close succeeded (errno set when not): a
  // written file can report a delayed write error only here.
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after interruptions and short writes. False
// with errno set on failure.
bool write_all(int fd, std::string_view data) noexcept;

// Whole contents, or absent when the file cannot be read.
std::optional<std::string> read(const std::filesystem::path& p);

// Everything `fd` gives until its end when that is at most `limit` bytes.
// Longer input is still read to its end (so a writer on a pipe never blocks
// or gets SIGPIPE) but thrown away as it comes: absent then, and also on a
// read error.
std::optional<std::string> read_at_most(int fd, size_t limit);

// A new file under a hidden name of its own beside `target`
// (".{target name}.tmp" and six random characters, created exclusively, so
// concurrent writers never share one), to be renamed over the target once
// complete. Until then the destructor removes it again, so no failure leaves
// a temporary behind. Failures throw std::system_error naming the target.
class TempFile {
 public:
  // Created with `mode` (less the umask).
  TempFile(const std::filesystem::path& target, mode_t mode);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return tmp_; }
  int fd() const { return fd_.get(); }

  void write(std::string_view data);
  // Sets the mode exactly, whatever the umask took away.
  void set_mode(mode_t mode);
  // Flushes the contents to the disk.
  void sync();
  // Closes the file and renames it over the target, or over `other` (in the
  // same folder) when given.
  void commit();
  void commit(const std::filesystem::path& other);
  // Renames it to `other` (in the same folder) only when no file of that name
  // exists, in one step, so an existing file is never replaced. False when
  // one exists: the temporary is kept for another name.
  bool commit_new(const std::filesystem::path& other);

 private:
  [[noreturn]] void fail(const char* what, int err);

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  Fd fd_;
  bool done_ = false;
};

// Writes `data` to a temporary file beside `target` and renames it over the
// target, so readers see the old or the new contents, never a mix. The new
// file gets `mode` when given, else the mode of the file it replaces, else
// 0644 (less the umask). Throws std::system_error on failure; the target is
// then untouched and no temporary is left. With `durable` false the data is
// not flushed to the disk before the rename: after a power loss the file may
// come back empty, which suits files that are only kept for diagnosis and are
// rewritten often.
void atomic_write(const std::filesystem::path& target, std::string_view data,
                  std::optional<mode_t> mode = std::nullopt, bool durable = true);

// atomic_write for secrets: created 0600 from the start.
inline void write_private(const std::filesystem::path& target, std::string_view data,
                          bool durable = true) {
  atomic_write(target, data, 0600, durable);
}

}  // namespace quelm::files
