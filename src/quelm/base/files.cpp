#include "quelm/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace quelm::files {

namespace fs = std::filesystem;

std::optional<std::string> read(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

void atomic_write(const fs::path& target, const std::string& data, std::optional<mode_t> mode,
                  bool durable) {
  mode_t m = 0644;
  bool explicit_mode = mode.has_value();
  struct stat st {};
  if (mode)
    m = *mode;
  else if (::stat(target.c_str(), &st) == 0) {
    m = st.st_mode & 07777;
    explicit_mode = true;
  }
  std::random_device rd;
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + ".tmp" + std::to_string(rd() % 1000000));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, m);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), std::string(what) + " " + target.string());
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    off += static_cast<size_t>(w);
  }
  // The umask may have narrowed the mode given to open; an inherited or
  // requested mode is put back exactly (owner-only modes are never widened by
  // the umask, so secret files are never readable by others in between).
  if (explicit_mode && ::fchmod(fd, m) != 0) fail("cannot set the mode of");
  if (durable && ::fsync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "cannot write " + target.string());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "cannot replace " + target.string());
  }
}

}  // namespace quelm::files
