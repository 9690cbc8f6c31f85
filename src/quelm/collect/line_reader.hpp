// Reading appended log lines: a chunked reader of whole lines from an offset,
// each line followed by the padding simdjson needs, and the vector search for
// the keyword that decides whether a line is parsed at all.
//
// Everything here is inline and meant for the ingestion files that are
// compiled for this machine's CPU (QUELM_NATIVE_PARSER in CMakeLists.txt):
// the keyword search picks its vector width at compile time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#if defined(__AVX2__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::collect {

// Reads complete lines of a file from an offset to its current end. Each line
// handed to the callback is followed by at least PAD readable bytes, as
// simdjson requires. A line longer than the buffer grows it for that line
// only.
class LineReader {
 public:
  static constexpr size_t CHUNK = 1 << 20;
  static constexpr size_t PAD = simdjson::SIMDJSON_PADDING;

  LineReader() : buf_(CHUNK + PAD) {}

  // Calls on_line(p, n, offset, cap) for each complete line from `start`: its
  // bytes without the line feed, its file offset, and the readable bytes from
  // p (at least n + PAD). Returns the offset just past the last complete
  // line, or absent when the file could not be opened.
  template <typename F>
  std::optional<int64_t> read(const std::string& path, int64_t start, F&& on_line) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int64_t consumed = start;  // file offset of buf_[0]
    size_t len = 0;
    int64_t pos = start;
    for (;;) {
      if (len + PAD >= buf_.size()) buf_.resize(buf_.size() * 2);
      size_t room = buf_.size() - PAD - len;
      ssize_t r = ::pread(fd, buf_.data() + len, std::min(room, CHUNK * 4), pos);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // a read error ends the pass over this file at the last whole line
      }
      if (r == 0) break;
      pos += r;
      len += static_cast<size_t>(r);
      const char* base = buf_.data();
      size_t ls = 0;
      while (ls < len) {
        const void* nl = std::memchr(base + ls, '\n', len - ls);
        if (!nl) break;
        size_t le = static_cast<size_t>(static_cast<const char*>(nl) - base);
        on_line(base + ls, le - ls, consumed + static_cast<int64_t>(ls), buf_.size() - ls);
        ls = le + 1;
      }
      if (ls > 0) {
        std::memmove(buf_.data(), buf_.data() + ls, len - ls);
        len -= ls;
        consumed += static_cast<int64_t>(ls);
      }
    }
    ::close(fd);
    if (buf_.size() > 8 * (CHUNK + PAD)) {
      buf_.assign(CHUNK + PAD, 0);
      buf_.shrink_to_fit();
    }
    return consumed;
  }

 private:
  std::vector<char> buf_;
};

// Whether `needle` occurs in p[0, n). The keywords begin and end with a
// double quote, the most common byte of a JSON line, so a search that stops at
// every occurrence of the first byte (string_view::find) makes a call per
// quote. Here the first two bytes and the last byte of the needle are tested
// at a whole vector of positions at once, and only positions where all three
// match are compared in full.
inline bool contains(const char* p, size_t n, std::string_view needle) {
  const size_t m = needle.size();
  size_t i = 0;
#if defined(__AVX2__) || defined(__SSE2__)
  if (m >= 3) {
#if defined(__AVX2__)
    using Vec = __m256i;
    constexpr size_t W = 32;
    auto splat = [](char c) { return _mm256_set1_epi8(c); };
    auto hits = [](const char* at, Vec v) {
      Vec d = _mm256_loadu_si256(reinterpret_cast<const Vec*>(at));
      return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(d, v)));
    };
#else
    using Vec = __m128i;
    constexpr size_t W = 16;
    auto splat = [](char c) { return _mm_set1_epi8(c); };
    auto hits = [](const char* at, Vec v) {
      Vec d = _mm_loadu_si128(reinterpret_cast<const Vec*>(at));
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(d, v)));
    };
#endif
    const Vec first = splat(needle[0]), second = splat(needle[1]), last = splat(needle[m - 1]);
    // Each step tests the W positions starting at i; all three loads stay
    // within the line.
    for (; i + m - 1 + W <= n; i += W) {
      uint32_t mask = hits(p + i, first) & hits(p + i + 1, second) & hits(p + i + m - 1, last);
      while (mask) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        if (std::memcmp(p + i + k + 2, needle.data() + 2, m - 3) == 0) return true;
        mask &= mask - 1;
      }
    }
  }
#endif
  return std::string_view(p + i, n - i).find(needle) != std::string_view::npos;
}

}  // namespace quelm::collect
