/*
 * Locates the claude command, builds its command lines and runs the background browser sign-in.
 * find_claude tries the environment override, then PATH extended by claude_extra_dirs. Login keeps
 * its status in a State shared through a shared_ptr with a detached waiter thread. start spawns
 * the sign-in under the state's mutex and hands the child to wait_for_login. That thread polls it
 * until exit or deadline and records the result with finish, which wakes wait_settled callers.
 */
#include "quelm/agents/connect.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
  // The error_code form makes a missing or unreadable nvm folder end the loop instead of throwing.
  for (fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec), end; !ec && it != end;
       it.increment(ec)) {
    fs::path bin = it->path() / "bin";
    if (fs::is_directory(bin, ec)) nvm.push_back(bin);
  }
  // Descending by path text, so v22.1.0 comes before v18.2.0.
  std::sort(nvm.begin(), nvm.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  dirs.insert(dirs.end(), nvm.begin(), nvm.end());
  return dirs;
}

std::optional<fs::path> find_claude() {
  // An empty override counts as unset and falls through to the search.
  if (auto bin = util::env("QUELM_CLAUDE_BIN");
      bin && !bin->empty() && process::is_executable_file(*bin))
    return fs::path(*bin);
  // Joined without an empty entry: an empty entry would mean the current folder.
  std::string search = util::env("PATH").value_or("");
  for (const fs::path& dir : claude_extra_dirs()) {
    // Example: PATH "/usr/bin" gives "/usr/bin:<home>/.local/bin:..."; with PATH unset the list
    // begins at the first extra folder.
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
  // Takes the first run of non-whitespace: output " 1.2.3 extra\n" gives "1.2.3".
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
  // The session id is passed for a new session or a fork, never for a plain resume: resume R
  // without fork gives -p --resume R; with fork and S it gives -p --resume R --fork-session
  // --session-id S.
  if (session_id && (!resume_id || fork)) argv.insert(argv.end(), {"--session-id", *session_id});
  return argv;
}

// ---- one-click sign-in ----

namespace {

constexpr const char* NOT_INSTALLED =
    "Claude Code is not installed. Install it from "
    "https://docs.anthropic.com/en/docs/claude-code/setup, then press Sign in again.";

}  // namespace

struct Login::State {
  // Mutable so the const snapshot and wait_settled can lock and wait.
  mutable std::mutex mu;
  mutable std::condition_variable settled;
  std::string state = "idle";
  std::string msg;
  Check usage_ok;
  double timeout;

  // The caller must hold mu.
  Json snapshot_locked() const { return Json{{"state", state}, {"msg", msg}}; }
  void finish(const std::string& st, const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    state = st;
    msg = m;
    // Wakes every wait_settled caller; each rechecks the state under mu.
    settled.notify_all();
  }
};

// The state lives on the heap so the detached waiter can keep using it after this Login is
// destroyed.
Login::Login(Check usage_ok, double timeout) : s_(std::make_shared<State>()) {
  s_->usage_ok = std::move(usage_ok);
  s_->timeout = timeout;
}

Json Login::snapshot() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->snapshot_locked();
}

bool Login::wait_settled(double seconds) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->settled.wait_for(lock, std::chrono::duration<double>(seconds),
                              [&] { return s_->state != "running"; });
}

namespace {

// The waiter: owns the child and the shared state (kept alive by the
// shared_ptr even when the Login object goes away first).
void wait_for_login(const std::shared_ptr<Login::State>& s, std::unique_ptr<process::Child> child);

}  // namespace

Json Login::start() {
  // The lock is held through the search and the spawn, so two concurrent calls cannot both start a
  // command; the second sees "running". The waiter's finish blocks until this call returns.
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->state == "running") return s_->snapshot_locked();
  auto tool = find_claude();
  if (!tool) {
    s_->state = "failed";
    s_->msg = NOT_INSTALLED;
    return s_->snapshot_locked();
  }
  std::unique_ptr<process::Child> child;
  try {
    process::Child::Spawn spec;
    spec.argv = claude_login_argv(*tool);
    spec.pipe_stdin = false;
    spec.pipe_stdout = false;
    spec.stdout_file = util::home() / "connect.log";
    spec.new_session = true;
    child = std::make_unique<process::Child>(spec);
  } catch (const std::exception& e) {
    s_->state = "failed";
    s_->msg = std::string("could not start Claude Code: ") + e.what();
    return s_->snapshot_locked();
  }
  s_->state = "running";
  s_->msg = "Finish signing in in your browser.";
  // The thread gets its own copy of the shared_ptr and owns the child; detached, it outlives this
  // call.
  std::thread(wait_for_login, s_, std::move(child)).detach();
  return s_->snapshot_locked();
}

namespace {

// Steady clock, so changes to the wall clock do not move the deadline.
double mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void wait_for_login(const std::shared_ptr<Login::State>& s, std::unique_ptr<process::Child> child) {
  pthread_setname_np(pthread_self(), "quelm-login");
  const double deadline = mono() + s->timeout;
  std::optional<int> status;
  // Polls every 100 ms (100000 µs) until the child exits; with the default 600 s that is at most
  // about 6000 polls.
  while (!(status = child->poll())) {
    if (mono() >= deadline) {
      child->terminate();
      s->finish("failed", "Sign-in timed out.");
      return;
    }
    usleep(100000);
  }
  if (*status != 0) {
    s->finish("failed", "Sign-in was not completed.");
    return;
  }
  bool ok = false;
  try {
    // An empty check counts as failure rather than being called.
    ok = s->usage_ok && s->usage_ok();
  } catch (...) {
    ok = false;
  }
  if (ok)
    s->finish("done", "Signed in.");
  else
    s->finish("failed", "Signed in, but the usage check still failed; it retries automatically.");
}

}  // namespace

}  // namespace quelm::agents
