// Claude Code's `claude` command: where it is and how quelm runs it. quelm
// never includes Claude Code; it runs the command for credential renewal,
// sign-in, headless replies and queued tasks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"

namespace quelm::agents {

// Path of the `claude` command, or absent. Candidates: $QUELM_CLAUDE_BIN, then
// the first `claude` on $PATH followed by ~/.local/bin, ~/.claude/local,
// ~/.volta/bin, ~/.bun/bin, /opt/homebrew/bin, /usr/local/bin and every
// ~/.nvm/versions/node/*/bin (sorted by path, descending). The first that is
// an executable regular file wins. The extra folders matter because apps
// started from the desktop get a minimal PATH.
std::optional<std::filesystem::path> find_claude();

// The folders searched after $PATH, in order (only existing nvm folders).
std::vector<std::filesystem::path> claude_extra_dirs();

// The first word that `claude --version` (the `claude` of $PATH, 10 s)
// prints, or absent when it cannot be run, fails or prints nothing.
std::optional<std::string> claude_version();

// Command lines of the runs quelm makes; `tool` is the path find_claude gave.
// Credential renewal: a tiny one-shot prompt after which Claude Code has
// renewed its stored sign-in.
std::vector<std::string> claude_renewal_argv(const std::filesystem::path& tool);
// Browser sign-in.
std::vector<std::string> claude_login_argv(const std::filesystem::path& tool);
// A reply appended to a thread (text on stdin); with `fork` the reply goes to
// a copy of the thread, whose id is the "session_id" of the printed JSON.
std::vector<std::string> claude_reply_argv(const std::filesystem::path& tool,
                                           const std::string& thread_id, bool fork);
// A queued task (prompt on stdin): a new session with `session_id`, a resumed
// thread, or (both given and `fork`) a copy of the thread under `session_id`.
std::vector<std::string> claude_task_argv(const std::filesystem::path& tool,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& resume_id, bool fork);

// Seconds the browser sign-in may take before it is given up.
inline constexpr double TIMEOUT = 600;

// The one-click sign-in: runs `claude auth login --claudeai` in the
// background and tracks it for the dashboard and the menu. The state is one
// of "idle", "running", "done", "failed", with `msg` a text for the user.
// Shared by request threads and the waiter thread "quelm-login"; every method
// may be called from any thread.
class Login {
 public:
  // Called on the waiter thread after the sign-in command exited with 0:
  // true when the usage check now succeeds. May throw (counts as false).
  using Check = std::function<bool()>;
  explicit Login(Check usage_ok, double timeout = TIMEOUT);

  // {"state", "msg"}.
  Json snapshot() const;
  // Starts a sign-in unless one is running (then the state is returned
  // unchanged); returns the state after the attempt. The command runs in a
  // session of its own, without stdin, its output appended to connect.log in
  // the data directory.
  Json start();
  // Waits until no sign-in is running, at most `seconds`; true when settled.
  bool wait_settled(double seconds) const;

  struct State;  // shared with the waiter thread

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quelm::agents
