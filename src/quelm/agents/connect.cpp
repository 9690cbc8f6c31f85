#include "quelm/agents/connect.hpp"

#include <algorithm>

#include "quelm/base/process.hpp"
#include "quelm/base/util.hpp"

namespace quelm::agents {

namespace fs = std::filesystem;

std::vector<fs::path> claude_extra_dirs() {
  fs::path home = util::user_home();
  std::vector<fs::path> dirs = {home / ".local" / "bin", home / ".claude" / "local",
                                home / ".volta" / "bin", home / ".bun" / "bin",
                                "/opt/homebrew/bin",     "/usr/local/bin"};
  std::vector<fs::path> nvm;
  std::error_code ec;
  for (fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec), end; !ec && it != end;
       it.increment(ec)) {
    fs::path bin = it->path() / "bin";
    if (fs::is_directory(bin, ec)) nvm.push_back(bin);
  }
  std::sort(nvm.begin(), nvm.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  dirs.insert(dirs.end(), nvm.begin(), nvm.end());
  return dirs;
}

std::optional<fs::path> find_claude() {
  if (auto bin = util::env("QUELM_CLAUDE_BIN");
      bin && !bin->empty() && process::is_executable_file(*bin))
    return fs::path(*bin);
  // Joined without an empty entry: an empty entry would mean the current folder.
  std::string search = util::env("PATH").value_or("");
  for (const fs::path& dir : claude_extra_dirs()) {
    if (!search.empty()) search += ":";
    search += dir.string();
  }
  return process::which("claude", search);
}

std::optional<std::string> claude_version() {
  process::Options o;
  o.timeout = 10;
  auto r = process::run({"claude", "--version"}, o);
  if (!r.ok()) return std::nullopt;
  constexpr std::string_view WS = " \t\n\r\v\f";
  std::string_view out = r.out;
  size_t b = out.find_first_not_of(WS);
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = out.find_first_of(WS, b);
  return std::string(out.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

std::vector<std::string> claude_renewal_argv(const fs::path& tool) {
  return {tool.string(),     "-p",      "Reply OK.", "--model",
          "haiku",           "--tools", "",          "--no-session-persistence",
          "--output-format", "json"};
}

std::vector<std::string> claude_login_argv(const fs::path& tool) {
  return {tool.string(), "auth", "login", "--claudeai"};
}

std::vector<std::string> claude_reply_argv(const fs::path& tool, const std::string& thread_id,
                                           bool fork) {
  std::vector<std::string> argv = {tool.string(), "-p", "--resume", thread_id};
  if (fork) argv.insert(argv.end(), {"--fork-session", "--output-format", "json"});
  return argv;
}

std::vector<std::string> claude_task_argv(const fs::path& tool,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& resume_id, bool fork) {
  std::vector<std::string> argv = {tool.string(), "-p"};
  if (resume_id) {
    argv.insert(argv.end(), {"--resume", *resume_id});
    if (fork) argv.push_back("--fork-session");
  }
  if (session_id && (!resume_id || fork)) argv.insert(argv.end(), {"--session-id", *session_id});
  return argv;
}

}  // namespace quelm::agents
