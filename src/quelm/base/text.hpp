// Text helpers shared by the readers of logs, settings and parameters.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::text {

// A copy in which every byte sequence that is not valid UTF-8 is replaced by U+FFFD.
std::string valid_utf8(std::string_view s);
// Lines split at "\n" (a "\r" before it is dropped); a final line feed ends
// the last line rather than starting an empty one.
std::vector<std::string> split_lines(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string lower(std::string_view s);
std::string trim(std::string_view s);
// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// A decimal number with optional surrounding blanks ("12", "-1.5e3", "inf",
// "nan"), or absent.
std::optional<double> parse_float(std::string_view s);
// The last `max_lines` lines of a file as text (read from its end), or absent
// when the file cannot be read.
std::optional<std::string> read_tail(const std::filesystem::path& p, size_t max_lines);

}  // namespace quelm::text
