// The limit guard: decides, before every prompt and tool call of an agent,
// whether a new step may start, from the newest quota readings; with a human
// Stop and Allow anyway.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/guard/status.hpp"
#include "quelm/store/db.hpp"

namespace quelm::guard {

inline constexpr double STALE_S = 1200;     // a reading older than this is not live ...
inline constexpr double FUTURE_SKEW = 120;  // readings stamped this far ahead still count
inline constexpr double WARN_EVERY = 600;   // one warning per provider per 600 s
inline constexpr double LOG_EVERY = 600;    // one block event per provider and window per 600 s
inline constexpr size_t MAX_EVENTS = 200;
inline constexpr double HEARTBEAT_REFRESH = 60;
inline constexpr double STOP_FALLBACK = 18000;  // a stop without a known reset lasts 5 hours
inline constexpr size_t DUPLICATE_LOOKBACK = 20;
// ... except for providers that report only while they run (Codex): their
// last reading stays live while its reset lies ahead.
bool lazy(const std::string& provider);
extern const std::vector<std::string> PROVIDERS;  // "claude", "codex"
extern const std::vector<std::string> WINDOWS;    // "5h", "7d"

// The decision for one provider. Only reads. Throws when the guard's kv
// entries have an unexpected shape.
GuardStatus status(store::Store& st, const std::string& provider, double now, double warn = WARN_AT,
                   double block = BLOCK_AT);

// The hook's decision with its bookkeeping (billing, heartbeat, event log,
// warning throttle); commits. Returns the status and the message to show, if
// any. The decision is read without the write lock; the bookkeeping waits at
// most store::HOOK_LOCK_WAIT_MS for it and is skipped when another process
// holds it longer (the answer is the same either way).
struct CheckResult {
  GuardStatus status;
  std::optional<std::string> message;
};
CheckResult check(
    store::Store& st, const std::string& provider, double now, double warn, double block,
    const std::optional<std::map<std::string, std::string>>& environment = std::nullopt);

// A human Stop and Allow anyway; both commit and return the new status
// (default thresholds).
GuardStatus stop(store::Store& st, const std::string& provider, double now);
GuardStatus allow(store::Store& st, const std::string& provider, double now);

// Logged events with ts >= since whose kind is one of `kinds`, oldest first.
Json events(store::Store& st, double since = 0,
            const std::vector<std::string>& kinds = {"block", "stop"});

// {"claude": overview record, "codex": overview record} for the dashboard:
// the status with "hook_seen_ago", "hook_installed", "protection" (the
// coverage) and "enforceable" added.
Json overview(store::Store& st, double now);
// "hook_not_installed", "hook_not_confirmed", "no_fresh_data" or "active".
std::string coverage(const GuardStatus& status, const Json& hook_state,
                     const std::optional<double>& heartbeat_age);

// The hook protocol: reads and ignores stdin, decides, and returns the exit
// status (2 to block); prints the block message on stderr or the warning as
// {"systemMessage": ...} on stdout. Fails open on every error.
int run_hook(const std::string& provider, double warn, double block);

// POST path -> operation, for the dashboard (Stop/Allow and hook install/remove).
std::map<std::string, std::function<Json()>> actions();

// The `guard` command.
struct CommandOptions {
  std::string provider = "claude";
  double warn = WARN_AT, block = BLOCK_AT;
  bool hook = false, stop = false, allow = false, install = false, uninstall = false,
       show_install = false;
  bool json = false;
};
int cmd_guard(const CommandOptions& o);

// Whether an agent session is billed to the subscription quota. The
// environment defaults to this process's.
bool quota_billed(
    const std::string& provider,
    const std::optional<std::map<std::string, std::string>>& environment = std::nullopt);

}  // namespace quelm::guard
