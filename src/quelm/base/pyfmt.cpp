/*
 * Formats numbers and pads text for messages. fixed() prints with snprintf and can pass the digits
 * to group_thousands, percent() scales a fraction and reuses fixed(), and g() uses %g. The padding
 * helpers measure text with display_width.
 */
#include "quelm/base/pyfmt.hpp"

#include <cmath>
#include <cstdio>

namespace quelm::pyfmt {

// Only the digits between an optional leading sign and the first '.' are grouped, walking them
// from the right and putting a comma before each third digit except at the front; e.g.
// "-1234567.5" gives head "1234567", grouped "1,234,567", result "-1,234,567.5".
std::string group_thousands(const std::string& s) {
  size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  size_t end = s.find('.');
  if (end == std::string::npos) end = s.size();
  std::string head = s.substr(start, end - start);
  std::string grouped;
  int count = 0;
  for (size_t i = head.size(); i > 0; --i) {
    grouped.insert(grouped.begin(), head[i - 1]);
    if (++count % 3 == 0 && i > 1) grouped.insert(grouped.begin(), ',');
  }
  return s.substr(0, start) + grouped + s.substr(end);
}

std::string fixed(double v, int decimals, bool thousands, bool plus) {
  if (std::isnan(v)) return "nan";
  // NaN and infinities are answered before snprintf so their text is fixed; only positive infinity
  // takes the plus sign.
  if (std::isinf(v)) return v > 0 ? (plus ? "+inf" : "inf") : "-inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", decimals, v);
  std::string s(buf);
  return thousands ? group_thousands(s) : s;
}

std::string g(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string percent(double v, int decimals) { return fixed(v * 100.0, decimals) + "%"; }

size_t display_width(const std::string& s) {
  size_t n = 0;
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so each code point counts once:
  // "é" (two bytes) counts 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string ljust(const std::string& s, size_t width) {
  size_t w = display_width(s);
  // Text already at or past the width is returned unchanged, never cut.
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string rjust(const std::string& s, size_t width) {
  size_t w = display_width(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

}  // namespace quelm::pyfmt
