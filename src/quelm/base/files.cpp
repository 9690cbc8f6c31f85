/*
 * Low-level file I/O on raw descriptors: an owning Fd, loops that survive EINTR and short
 * transfers, and atomic replacement through TempFile. atomic_write creates a TempFile beside the
 * target, writes, optionally fixes the mode and fsyncs, then commit closes and renames. Any
 * failure goes through fail, which removes the temporary before throwing. done_ tells the
 * destructor whether anything is left to remove.
 */
#include "quelm/base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

namespace quelm::files {

namespace fs = std::filesystem;

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool Fd::close() noexcept {
  if (fd_ < 0) return true;
  // Releases first, so the descriptor is marked gone even when close reports an error and is never
  // closed twice.
  return ::close(release()) == 0;
}

bool write_all(int fd, std::string_view data) noexcept {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write advances by what was written and the loop writes the rest.
    off += static_cast<size_t>(w);
  }
  return true;
}

std::optional<std::string> read(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::optional<std::string> read_at_most(int fd, size_t limit) {
  std::string out;
  bool over = false;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    // Once over the limit, later chunks are drained and dropped. Example: limit 100 with chunks of
    // 60 and 60 empties the buffer at the second chunk, and the call returns absent at the end.
    if (over) continue;
    if (out.size() + static_cast<size_t>(r) > limit) {
      over = true;
      std::string().swap(out);
      continue;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  if (over) return std::nullopt;
  return out;
}

namespace {

// Six random letters and digits, as mkstemp puts in its names.
std::string random_suffix(std::random_device& rd) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Two 32-bit draws give 64 bits, enough for six base-62 digits taken from the low end.
  uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
  std::string out(6, 'x');
  for (char& c : out) {
    c = ALPHABET[r % 62];
    r /= 62;
  }
  return out;
}

}  // namespace

TempFile::TempFile(const fs::path& target, mode_t mode) : target_(target) {
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string stem = "." + target.filename().string() + ".tmp";
  std::random_device rd;
  int err = EEXIST;
  // Only a name clash retries, up to 100 times; any other open error stops at once.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    tmp_ = dir / (stem + random_suffix(rd));
    fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    err = fd_ ? 0 : errno;
  }
  if (!fd_) {
    done_ = true;  // nothing of ours to remove
    throw std::system_error(err, std::generic_category(), "cannot write " + target_.string());
  }
}

TempFile::~TempFile() {
  if (done_) return;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

void TempFile::fail(const char* what, int err) {
  fd_.reset();
  ::unlink(tmp_.c_str());
  // Marks the temporary as handled so the destructor does not unlink it again.
  done_ = true;
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + target_.string());
}

void TempFile::write(std::string_view data) {
  if (!write_all(fd_.get(), data)) fail("cannot write", errno);
}

void TempFile::set_mode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) fail("cannot set the mode of", errno);
}

void TempFile::sync() {
  if (::fsync(fd_.get()) != 0) fail("cannot flush", errno);
}

void TempFile::commit() { commit(target_); }

void TempFile::commit(const fs::path& other) {
  // The close comes before the rename because a delayed write error shows only there. On any
  // failure, fail removes the temporary and the target stays as it was.
  if (!fd_.close()) fail("cannot write", errno);
  if (::rename(tmp_.c_str(), other.c_str()) != 0) fail("cannot replace", errno);
  done_ = true;
}

bool TempFile::commit_new(const fs::path& other) {
  // After a false return the file is already closed, so a retry with another name skips the close.
  if (fd_ && !fd_.close()) fail("cannot write", errno);
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, other.c_str(), RENAME_NOREPLACE) == 0) {
    done_ = true;
    return true;
  }
  // The name is taken: done_ stays false, so the temporary remains for another attempt or for the
  // destructor.
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail("cannot replace", errno);
  // A file system without that kind of rename: a hard link fails the same way
  // when the name is taken.
  if (::link(tmp_.c_str(), other.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("cannot replace", errno);
  }
  ::unlink(tmp_.c_str());
  done_ = true;
  return true;
}

void atomic_write(const fs::path& target, std::string_view data, std::optional<mode_t> mode,
                  bool durable) {
  mode_t m = 0644;
  bool explicit_mode = mode.has_value();
  struct stat st {};
  if (mode)
    m = *mode;
  else if (::stat(target.c_str(), &st) == 0) {
    // Keeps the permission bits of the file being replaced, including setuid, setgid and sticky.
    // When the target does not exist and no mode is given, 0644 less the umask stays.
    m = st.st_mode & 07777;
    explicit_mode = true;
  }
  TempFile tmp(target, m);
  tmp.write(data);
  // The umask may have narrowed the mode given to open; an inherited or
  // requested mode is put back exactly (owner-only modes are never widened by
  // the umask, so secret files are never readable by others in between).
  if (explicit_mode) tmp.set_mode(m);
  if (durable) tmp.sync();
  tmp.commit();
}

}  // namespace quelm::files
