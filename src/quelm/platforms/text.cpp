#include "quelm/platforms/text.hpp"

#include <vector>

namespace quelm::platforms {

namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026

// Byte length of the UTF-8 sequence starting with `lead`; a stray
// continuation or invalid byte counts as one character on its own.
size_t seq_len(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Byte offset just past the first `n` characters of `s` (or its size).
size_t prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    size_t len = seq_len(static_cast<unsigned char>(s[i]));
    size_t k = 1;
    // Only well-formed continuation bytes extend a character.
    while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80)
      ++k;
    i += k;
    --n;
  }
  return i;
}

size_t char_count(std::string_view s) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    i = i + prefix_bytes(s.substr(i), 1);
    ++count;
  }
  return count;
}

}  // namespace

std::string banner(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }

  std::string out;
  size_t total = 0;
  bool taken = false;
  for (std::string_view line : lines) {
    size_t len = char_count(line);
    if (taken && total + len + 1 > BANNER_LIMIT) {
      out += "\n";
      out += ELLIPSIS;
      break;
    }
    if (taken) out += "\n";
    if (len > BANNER_LIMIT) {
      out += line.substr(0, prefix_bytes(line, BANNER_LIMIT - 1));
      out += ELLIPSIS;
      len = BANNER_LIMIT;
    } else {
      out += line;
    }
    total += len + 1;
    taken = true;
  }
  return out;
}

std::string_view strip(std::string_view s) {
  constexpr std::string_view WS = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(WS);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(WS);
  return s.substr(b, e - b + 1);
}

}  // namespace quelm::platforms
