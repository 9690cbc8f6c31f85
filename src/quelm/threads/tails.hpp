// Reading the ends of the agents' log files and cleaning the texts taken
// from them: prompts, replies and one-line tool summaries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/base/json.hpp"

namespace quelm::threads {

// The tail sizes read, widened in this order while what is looked for has
// not been found: 256 KiB, 2 MiB, 8 MiB.
inline constexpr int64_t TAILS[] = {262144, 2097152, 8388608};
// Bytes read for the first line of a Codex rollout.
inline constexpr int64_t FIRST_LINE_MAX = 4194304;
// Characters of a prompt in the list; of a reply and any conversation message.
inline constexpr size_t PROMPT_MAX = 1200;
inline constexpr size_t REPLY_MAX = 4000;
// Characters of a tool call's one-line summary.
inline constexpr size_t TOOL_LINE_MAX = 140;

// The last `tail` bytes of a file split into lines (at "\n", "\r" or both).
// When the read began after the file's start, its first line (possibly cut)
// is dropped. `whole` says whether the file was read from its start.
struct Tail {
  std::vector<std::string> lines;
  bool whole = false;
};
// Absent when the file cannot be read. `size` is the size to read up to
// (the file's size when it was examined): bytes appended since are left for
// the next read.
std::optional<Tail> read_tail(const std::string& path, int64_t size, int64_t tail);

// The file's first line, when it ends within FIRST_LINE_MAX bytes (or the
// file ends there).
std::optional<std::string> first_line(const std::string& path);

// The line as a JSON object, or absent (not JSON, not an object).
std::optional<Json> object_line(std::string_view line);

// Text for display: line ends as "\n", no blanks before a line feed,
// trimmed, at most two line feeds in a row; longer than `limit` characters:
// cut to the limit, trailing white space removed and "…" appended.
std::string clip(std::string_view text, size_t limit);

// The typed prompt of a message content (a text, or a list of "text" /
// "input_text" items), without the pieces the harness inserts (empty, or
// beginning with "<", "Caveat:" or "# AGENTS.md"); clipped to `limit`.
// Absent when nothing is left.
std::optional<std::string> typed_prompt(const Json& content, size_t limit);

// The reply text of a message content (a text, or its "text" /
// "output_text" items joined by blank lines), clipped to REPLY_MAX; absent
// when empty.
std::optional<std::string> reply_text(const Json& content);

// A tool call's one-line summary: from its input (a map, or text holding
// one), the first of "command", "cmd", "file_path", "path", "pattern",
// "url", "query", "description", "prompt" with a non-empty text or list
// value; text that is not JSON itself. At most TOOL_LINE_MAX characters,
// line feeds as spaces. Empty when there is nothing to show.
std::string brief(const Json& input);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, size_t n);
size_t char_count(std::string_view s);

}  // namespace quelm::threads
