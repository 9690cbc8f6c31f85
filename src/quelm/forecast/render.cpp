/*
 * Builds fixed-width terminal text from forecasts and token sums, padding every cell so rows line
 * up. status_table writes a header and one row per forecast in input order, then reason lines for
 * windows at Info or above, most severe first, then one overage line per provider. tokens_table
 * writes one row per token sum, shortening long labels from the front so their ends stay visible.
 * Colour codes wrap only the level cell and the head of each reason line.
 */
#include "quelm/forecast/render.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"

namespace quelm::forecast::render {

using text::join;

using pyfmt::fixed;
using pyfmt::ljust;
using pyfmt::rjust;

namespace {

// The last `n` characters (UTF-8 code points) of `s`.
std::string last_chars(const std::string& s, size_t n) {
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx) while walking backward, so
  // `i` stops on the lead byte of the n-th code point from the end; for "aé" (bytes 'a', 0xC3,
  // 0xA9) and n = 1 it stops at 0xC3 and returns "é".
  size_t count = 0;
  size_t i = s.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(i);
}

std::string row(const forecast::WindowForecast& f, double now, bool color) {
  std::string name = f.provider + "/" + f.win;
  // A rolled-over window shows only its name and a placeholder, with no rate, projection or level
  // columns.
  if (f.rolled_over) return ljust(name, 14) + ljust("(reset, awaiting data)", 20);
  // An absent use reads as 0 % in the bar and the number.
  const double used = f.used.value_or(0.0);
  std::string out = ljust(name, 14);
  out += ljust(bar(used) + " " + rjust(fixed(used, 0), 3) + "%", 20);
  out += ljust(f.resets_at ? util::fmt_dur(*f.resets_at - now) : "-", 9);
  out += rjust(fixed(f.rate, 1), 6) + "/h";
  out += "  " + rjust(f.projected_at_reset ? fixed(*f.projected_at_reset, 0) + "%" : "-", 7);
  out += " " + ljust(f.exhaust_at ? util::fmt_clock(*f.exhaust_at) : "-", 10);
  std::string pace = "-";
  // Pace is hidden once the window is exhausted, and an infinite pace prints as "inf" instead of a
  // number.
  if (f.pace && !f.exhausted) pace = std::isinf(*f.pace) ? "inf" : fixed(*f.pace, 1) + "x";
  out += rjust(pace, 6);
  // A trailing "!" marks an exhausted window next to its level.
  out += "  " + colored(text(f.level) + std::string(f.exhausted ? "!" : ""), f.level, color);
  return out;
}

}  // namespace

std::string color_code(Level level) {
  switch (level) {
    case Level::Ok:
      return "32";
    case Level::Info:
      return "36";
    case Level::Warn:
      return "33";
    case Level::Critical:
      return "31;1";
  }
  // Reached only for a value outside the four levels, giving the plain reset code.
  return "0";
}

std::string colored(const std::string& text, Level level, bool color) {
  if (!color) return text;
  return "\x1b[" + color_code(level) + "m" + text + "\x1b[0m";
}

std::string bar(double pct, int width) {
  double p = std::isnan(pct) ? 0.0 : std::clamp(pct, 0.0, 100.0);
  // Rounds to nearest with halves to even under the default rounding mode: 62.5 % of 12 cells is
  // 7.5, which gives 8 filled cells.
  auto filled = static_cast<int>(std::nearbyint(p / 100.0 * width));
  filled = std::clamp(filled, 0, width);
  std::string out;
  for (int i = 0; i < width; ++i) out += i < filled ? "█" : "░";
  return out;
}

std::string status_table(const std::vector<forecast::WindowForecast>& forecasts, double now,
                         std::optional<bool> color) {
  if (forecasts.empty()) {
    return "no quota samples yet — run `quelm ingest`, install the statusline hook, or `quelm "
           "poll-claude`.";
  }
  // Without an explicit choice, colour is used exactly when standard output is a terminal.
  const bool c = color ? *color : isatty(STDOUT_FILENO) == 1;
  std::vector<std::string> lines;
  lines.push_back(ljust("window", 14) + ljust("used", 20) + ljust("reset in", 9) +
                  rjust("rate", 8) + "  " + rjust("@reset", 7) + " " + ljust("run-out", 10) +
                  rjust("pace", 6) + "  level");
  for (const auto& f : forecasts) lines.push_back(row(f, now, c));

  std::vector<const forecast::WindowForecast*> by_level;
  for (const auto& f : forecasts) by_level.push_back(&f);
  // The stable sort orders by descending level, so Critical comes first and windows of equal level
  // keep their input order.
  std::stable_sort(by_level.begin(), by_level.end(),
                   [](const auto* a, const auto* b) { return a->level > b->level; });
  for (const auto* f : by_level) {
    // Only Info and above get a reason line, and only when there are reasons or advice to show.
    if (f->level < Level::Info) continue;
    if (f->reasons.empty() && f->advice.empty()) continue;
    std::vector<std::string> parts = f->reasons;
    parts.insert(parts.end(), f->advice.begin(), f->advice.end());
    lines.push_back(
        colored("  " + f->provider + "/" + f->win + " [" + text(f->level) + "] ", f->level, c) +
        join(parts, "; "));
  }

  // A provider is marked seen only once one of its forecasts has a non-empty detail, so the first
  // such forecast per provider prints.
  std::set<std::string> seen;
  for (const auto& f : forecasts) {
    if (seen.count(f.provider) || !f.overage || f.overage->detail.empty()) continue;
    seen.insert(f.provider);
    lines.push_back("  " + f.provider + ": " + f.overage->detail);
  }
  return join(lines, "\n");
}

std::string tokens_table(const std::vector<TokenSum>& rows, const std::string& title,
                         const std::string& by) {
  if (rows.empty()) return title + ": no token events";
  // The label column is 28 wide for models and 40 for projects or sessions.
  const size_t width = by == "model" ? 28 : 40;
  std::vector<std::string> lines{title};
  lines.push_back(ljust("provider", 9) + ljust(by, width) + rjust("input", 9) +
                  rjust("cache_r", 9) + rjust("cache_w", 9) + rjust("output", 9) +
                  rjust("total", 9));
  for (const TokenSum& r : rows) {
    std::string label = r.label.empty() ? "?" : r.label;
    // Labels that would fill the column keep their last width-2 code points after "…", so
    // single-width text leaves at least one blank before the input column.
    if (pyfmt::display_width(label) >= width) label = "…" + last_chars(label, width - 2);
    const int64_t in = r.input.value_or(0), cr = r.cache_read.value_or(0),
                  cw = r.cache_write.value_or(0), out = r.output.value_or(0);
    auto tok = [](int64_t v) { return rjust(util::fmt_tokens(static_cast<double>(v)), 9); };
    lines.push_back(ljust(r.provider, 9) + ljust(label, width) + tok(in) + tok(cr) + tok(cw) +
                    tok(out) + tok(in + cr + cw + out));
  }
  return join(lines, "\n");
}

}  // namespace quelm::forecast::render
