// The status-line hook: Claude Code runs `quelm statusline` after each
// response with a JSON document about the session on standard input. The hook
// records the session's cost and the 5-hour and weekly readings (through the
// store's stale-echo filter), keeps a trimmed copy of the input for
// diagnosing layout changes, and returns one compact forecast line such as
// "5h 42%→87% 2h13m · 7d 18%→35% 4d02h".
//
// It must never fail: every error becomes the line "quelm: {kind}". It never
// waits long for the store's write lock either: when another process holds it
// past store::HOOK_LOCK_WAIT_MS, the readings go to the store's spool for the
// next writer and the line is made from what the store already holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quelm/base/json.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"

namespace quelm::collect::statusline {

struct Options {
  bool with_codex = false;
  forecast::ResetMode reset_mode = forecast::ResetMode::Reported;
};

// The trimmed copy of an input written to last_statusline.json:
// {"saved_at", "keys" (sorted top-level names), "rate_limits", "cost":
// {"total_cost_usd"}}. Paths, session id and model are never kept.
Json sample_of(const Json& input, double now);

// Longest input the hook reads: Claude Code sends a few kilobytes.
inline constexpr size_t INPUT_LIMIT = 1 << 20;

// The hook's input from `fd` (standard input), read to its end. Input longer
// than INPUT_LIMIT is discarded as it is read and given as "", which run treats
// like any other input that is not JSON.
std::string read_input(int fd);

// Runs the hook on the raw standard input and returns the line to print
// (possibly empty). `db`: the database file (default: the data directory's).
// Never throws.
std::string run(const std::string& input, const Options& opts,
                const std::optional<std::filesystem::path>& db = std::nullopt);

// The line for the windows already in the store, as of `now`.
std::string line(store::Store& st, double now, const Options& opts);

// The settings snippet that installs the hook, `launcher` being the absolute
// path of the program.
std::string install_hint(const std::string& launcher, bool with_codex, const std::string& db_path);

}  // namespace quelm::collect::statusline
