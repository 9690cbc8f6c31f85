// Codex's `codex` command: where it is and how quelm runs it. quelm never
// includes Codex; it runs the command's app-server and headless `exec` runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/util.hpp"

namespace quelm::agents::codex {

// How long the answer of `runs` is kept per path (seconds).
inline constexpr double WORKS_TTL = 600;

// Usable Codex commands, in order and without duplicates: $QUELM_CODEX_BIN,
// the command inside the ChatGPT desktop app (two places), and `codex` on
// $PATH; each only when it is an executable regular file.
std::vector<std::filesystem::path> candidates();

// Whether `{path} --version` (no stdin, 15 s) exits with 0: an executable can
// still fail to start. The answer is kept per path for WORKS_TTL seconds
// after `now`. Safe to call from any thread.
bool runs(const std::filesystem::path& path, double now = util::now());

// The first candidate that runs, or absent.
std::optional<std::filesystem::path> find(double now = util::now());

// Command lines of the runs quelm makes; `tool` is a candidate's path.
// The JSON-RPC app-server, spoken to over stdin and stdout.
std::vector<std::string> app_server_argv(const std::filesystem::path& tool);
// A reply appended to a thread (text on stdin).
std::vector<std::string> reply_argv(const std::filesystem::path& tool,
                                    const std::string& thread_id);
// A queued task (prompt on stdin): new without a thread; with one, resumed,
// or continued in a copy when `fork`.
std::vector<std::string> task_argv(const std::filesystem::path& tool,
                                   const std::optional<std::string>& thread_id, bool fork);

}  // namespace quelm::agents::codex
