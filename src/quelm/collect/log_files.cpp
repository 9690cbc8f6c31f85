/*
 * Locates the log roots under the user's home, lists a root's .jsonl files with their sizes and
 * modification filter, hashes a file's leading bytes so a rewritten beginning can be noticed, and
 * maps a working folder to its project folder. The functions share no state and may be called in
 * any order.
 */
#include "quelm/collect/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "quelm/base/util.hpp"

namespace quelm::collect {

namespace fs = std::filesystem;

fs::path claude_root() { return util::user_home() / ".claude" / "projects"; }

std::vector<fs::path> codex_roots() {
  fs::path h = util::user_home() / ".codex";
  return {h / "sessions", h / "archived_sessions"};
}

std::optional<std::string> head_hash(const std::string& path, int64_t len) {
  // The bound matters because the bytes are read into a fixed HEAD_BYTES stack buffer.
  if (len < 0 || len > HEAD_BYTES) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[HEAD_BYTES];
  int64_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd, buf + got, static_cast<size_t>(len - got), got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  ::close(fd);
  // A file now shorter than len, for example one truncated since its head was stored, gives absent
  // rather than a hash of fewer bytes.
  if (got < len) return std::nullopt;
  // 64-bit FNV-1a: enough to tell a rewritten beginning from the one read.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (int64_t k = 0; k < len; ++k) {
    h ^= static_cast<unsigned char>(buf[k]);
    h *= 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(hex, 16);
}

std::vector<ListedFile> list_files(const fs::path& root, const std::string& prefix,
                                   std::optional<double> since_days, double now) {
  std::vector<ListedFile> out;
  // For example, since_days 30 gives a cutoff of now minus 2,592,000 seconds; a cutoff of 0 keeps
  // every file.
  double cutoff = (since_days && *since_days != 0) ? now - *since_days * 86400.0 : 0.0;
  std::error_code ec;
  // A root that does not exist or is not a folder gives an empty list instead of an error.
  fs::path real = fs::canonical(root, ec);
  if (ec || !fs::is_directory(real, ec)) return out;
  fs::recursive_directory_iterator it(real, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      // An entry that vanished or cannot be listed: go on with the rest.
      ec.clear();
      continue;
    }
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    if (!prefix.empty() && name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed and broken links are
    // skipped.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    double mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (mtime < cutoff) continue;
    out.push_back({p.string(), static_cast<int64_t>(st.st_size)});
  }
  return out;
}

std::optional<std::string> project_of(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  const std::string& c = *cwd;
  // For example, "/r/.claude/worktrees/x" gives "/r".
  for (const char* marker : {"/.claude/worktrees/", "/.codex/worktrees/"}) {
    auto pos = c.find(marker);
    if (pos != std::string::npos) return c.substr(0, pos);
  }
  // Trailing slashes are dropped ("/a/b/" gives "/a/b"); an empty or all-slash folder gives "/".
  size_t end = c.find_last_not_of('/');
  if (end == std::string::npos) return std::string("/");
  return c.substr(0, end + 1);
}

}  // namespace quelm::collect
