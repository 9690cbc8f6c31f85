#include "quelm/store/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quelm::store::spool {

namespace {

// A spool this process may trust: a regular file of its own user.
bool usable(int fd) {
  struct stat sb {};
  return ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == ::geteuid();
}

bool lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

std::string path_of(const std::string& db_path) { return db_path + "-spool"; }

bool append(const std::string& db_path, const Json& entry) {
  try {
    std::string line = json::dump(entry) + "\n";
    if (line.size() > LINE_LIMIT) return false;
    files::Fd fd(::open(path_of(db_path).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !usable(fd.get()) || !lock(fd.get())) return false;
    // A spool left with wider permissions is narrowed: it holds the user's readings.
    (void)::fchmod(fd.get(), 0600);
    struct stat sb {};
    if (::fstat(fd.get(), &sb) != 0 || static_cast<size_t>(sb.st_size) + line.size() > LIMIT)
      return false;
    return files::write_all(fd.get(), line);
  } catch (...) {
    return false;
  }
}

bool pending(const std::string& db_path) {
  struct stat sb {};
  return ::lstat(path_of(db_path).c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
}

std::optional<Batch> take(const std::string& db_path) {
  files::Fd fd(::open(path_of(db_path).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || !usable(fd.get()) || !lock(fd.get())) return std::nullopt;
  // At most what append lets in, plus one line of slack; anything beyond was
  // not written by append and is dropped with the batch.
  std::string data(LIMIT + LINE_LIMIT, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::vector<Json> entries;
  std::string_view rest(data.data(), got);
  // A last piece without a line feed is an entry whose writer died mid-line.
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    std::string_view line = rest.substr(0, nl);
    if (line.empty() || line.size() > LINE_LIMIT) continue;
    if (auto j = json::parse(line); j && j->is_object()) entries.push_back(std::move(*j));
  }
  return Batch(std::move(fd), std::move(entries));
}

void Batch::clear() {
  if (fd_) (void)::ftruncate(fd_.get(), 0);
  fd_.reset();
}

}  // namespace quelm::store::spool
