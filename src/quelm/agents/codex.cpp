/*
 * Finds a working codex command and builds the argument lists quelm runs it with. candidates
 * collects executable files in a fixed order, runs checks one by running it with --version and
 * caches the answer per path under runs_mu, and find returns the first candidate that passes.
 */
#include "quelm/agents/codex.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "quelm/base/process.hpp"

namespace quelm::agents::codex {

namespace fs = std::filesystem;

namespace {

// A cached check: the exit result, and the time on the caller's `now` clock after which the path
// is checked again.
struct Answer {
  bool ok;
  double until;
};

std::mutex runs_mu;
std::map<std::string, Answer>& runs_cache() {
  static std::map<std::string, Answer> cache;
  return cache;
}

}  // namespace

std::vector<fs::path> candidates() {
  std::vector<fs::path> found;
  // Skips unusable paths and keeps only the first occurrence, so an override equal to the PATH
  // match is listed once.
  auto add = [&](const fs::path& p) {
    if (p.empty() || !process::is_executable_file(p)) return;
    if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
  };
  if (auto bin = util::env("QUELM_CODEX_BIN")) add(*bin);
  add("/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex");
  add("/Applications/ChatGPT.app/Contents/Resources/codex");
  if (auto on_path = process::which("codex")) add(*on_path);
  return found;
}

bool runs(const fs::path& path, double now) {
  {
    std::lock_guard<std::mutex> lock(runs_mu);
    auto it = runs_cache().find(path.string());
    // Only an unexpired entry answers; an expired one is rerun and overwritten below.
    if (it != runs_cache().end() && now < it->second.until) return it->second.ok;
  }
  // Run without the lock: a slow command must not hold up other paths.
  process::Options o;
  o.timeout = 15;
  bool ok = process::run({path.string(), "--version"}, o).ok();
  // Two threads missing at once may both run the command; the later write wins.
  std::lock_guard<std::mutex> lock(runs_mu);
  runs_cache()[path.string()] = Answer{ok, now + WORKS_TTL};
  return ok;
}

std::optional<fs::path> find(double now) {
  for (const fs::path& p : candidates())
    if (runs(p, now)) return p;
  return std::nullopt;
}

std::vector<std::string> app_server_argv(const fs::path& tool) {
  return {tool.string(), "app-server"};
}

std::vector<std::string> reply_argv(const fs::path& tool, const std::string& thread_id) {
  return {tool.string(), "exec", "resume", "--skip-git-repo-check", thread_id, "-"};
}

std::vector<std::string> task_argv(const fs::path& tool,
                                   const std::optional<std::string>& thread_id, bool fork) {
  if (!thread_id) return {tool.string(), "exec", "--skip-git-repo-check", "-"};
  // Example: thread "t1" with fork gives exec fork --skip-git-repo-check t1 -, the final "-"
  // reading the prompt from stdin.
  return {tool.string(),           "exec",     fork ? "fork" : "resume",
          "--skip-git-repo-check", *thread_id, "-"};
}

}  // namespace quelm::agents::codex
