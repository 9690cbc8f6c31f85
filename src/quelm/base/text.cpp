/*
 * Text helpers that take string_view input and return new values: UTF-8 repair, splitting at line
 * feeds or a separator, ASCII lowering, trimming, strict decimal parsing, reading the last lines
 * of a file from its end, and joining. No helper keeps state between calls.
 */
#include "quelm/base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quelm::text {

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  // cont(k) is true only for an in-range continuation byte, so a sequence cut short at the end of
  // the input fails instead of reading past n.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = cont(i + 1) ? 2 : 0;
    else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      // Rejects overlong three-byte forms (E0 followed by less than A0) and UTF-16 surrogates (ED
      // followed by more than 9F).
      bool ok =
          cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      len = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      // Rejects overlong four-byte forms (F0 followed by less than 90) and code points above
      // U+10FFFF (F4 followed by more than 8F).
      bool ok = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) &&
                !(c == 0xF4 && c1 > 0x8F);
      len = ok ? 4 : 0;
    }
    // A bad lead byte gives one U+FFFD and moves on by a single byte, so the following bytes are
    // checked again; e.g. "\xC3(" becomes U+FFFD then "(".
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty input yields no lines; "a\n\nb" yields "a", "", "b".
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    size_t e = end;
    if (e > start && s[e - 1] == '\r') --e;
    out.emplace_back(s.substr(start, e - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // Splits at each occurrence: "a,,b" with "," gives "a", "", "b", and empty input gives one
    // empty part.
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<double> parse_float(std::string_view s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  // strtod also reads hexadecimal numbers; only decimal text is a number here.
  if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(t.c_str(), &end);
  // Success means strtod consumed every character of the trimmed text; "1.5x" or "12 3" give
  // absent.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

std::optional<std::string> read_tail(const std::filesystem::path& p, size_t max_lines) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  off_t end = st.st_size;
  std::string buf;
  size_t lines = 0;
  const size_t CHUNK = size_t{64} * 1024;
  // Read backwards until one more line feed than lines wanted is in hand.
  while (end > 0 && lines <= max_lines) {
    size_t n = static_cast<size_t>(std::min<off_t>(end, static_cast<off_t>(CHUNK)));
    std::string chunk(n, '\0');
    // Reads the chunk just before end; a short or failed read stops the loop and keeps what was
    // read so far.
    ssize_t r = ::pread(fd, chunk.data(), n, end - static_cast<off_t>(n));
    if (r <= 0) break;
    chunk.resize(static_cast<size_t>(r));
    end -= r;
    for (char c : chunk)
      if (c == '\n') ++lines;
    buf.insert(0, chunk);
  }
  ::close(fd);
  // Keep the last max_lines lines (a final line feed does not start a new line).
  size_t pos = buf.size();
  if (pos > 0 && buf[pos - 1] == '\n') --pos;
  size_t count = 0;
  while (pos > 0) {
    size_t nl = buf.rfind('\n', pos - 1);
    if (nl == std::string::npos) break;
    // Counts line feeds from the end: with max_lines 2 and "a\nb\nc\n", pos starts before the last
    // '\n', the one after "b" is count 1, the one after "a" is count 2, giving "b\nc\n". With
    // max_lines 0 the count never matches.
    if (++count == max_lines) return buf.substr(nl + 1);
    pos = nl;
  }
  // With fewer lines than wanted, or max_lines 0, everything read is returned.
  return buf;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quelm::text
