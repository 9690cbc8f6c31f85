// Fixed-width text tables for the terminal: the status table of the
// forecasts and the token table. Functions return text and print nothing.
// Columns are padded with blanks so rows line up in a monospaced terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/forecast/forecast.hpp"

namespace quelm::forecast::render {

// ANSI select-graphic-rendition code of each level.
std::string color_code(Level level);

// `text` in the level's colour when `color`, else unchanged.
std::string colored(const std::string& text, Level level, bool color);

// A bar of exactly `width` cells, "█" filled and "░" empty; the filled count
// is the clamped percentage of the width, halves rounded to even.
std::string bar(double pct, int width = 12);

// The status table, reason lines and overage lines, joined by newlines with
// no newline at the end. `color` absent: colour exactly when standard output
// is a terminal.
std::string status_table(const std::vector<forecast::WindowForecast>& forecasts, double now,
                         std::optional<bool> color = std::nullopt);

struct TokenSum {
  std::string provider;
  std::string label;
  std::optional<int64_t> input, cache_read, cache_write, output;  // absent reads as 0
};

// The token table titled `title`, grouped by `by` ("model", "project" or "session").
std::string tokens_table(const std::vector<TokenSum>& rows, const std::string& title,
                         const std::string& by = "model");

}  // namespace quelm::forecast::render
