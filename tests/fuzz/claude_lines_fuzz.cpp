// Claude Code transcript lines: whatever a transcript holds, the reader
// returns an end within the file at a line boundary, and rows whose counts
// are never negative.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "quelm/collect/claude_transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quelm::fuzz::MemFile file;
  static quelm::collect::TranscriptReader reader;
  file.set(data, size);
  const auto got = reader.read(file.path(), 0);
  if (!got.end || *got.end < 0 || static_cast<size_t>(*got.end) > size) std::abort();
  if (*got.end > 0 && data[*got.end - 1] != '\n') std::abort();
  for (const auto& r : got.rows)
    if (r.input < 0 || r.output < 0 || r.cache_read < 0 || r.cache_write < 0 || r.reasoning < 0)
      std::abort();
  return 0;
}
