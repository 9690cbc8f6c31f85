// Codex rollout lines, rate limits included: the reader returns an end within
// the file at a line boundary, rows with counts that are never negative, and
// a state that the next pass can start from.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "quelm/base/json.hpp"
#include "quelm/collect/codex_rollout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quelm::fuzz::MemFile file;
  static quelm::collect::RolloutReader reader(true);
  file.set(data, size);
  const auto got = reader.read(file.path(), 0, quelm::Json::object());
  if (!got.end || *got.end < 0 || static_cast<size_t>(*got.end) > size) std::abort();
  if (*got.end > 0 && data[*got.end - 1] != '\n') std::abort();
  for (const auto& r : got.rows)
    if (r.input < 0 || r.output < 0 || r.cache_read < 0 || r.cache_write < 0 || r.reasoning < 0)
      std::abort();
  // A second pass from where the first ended, with its state, reads nothing new.
  const auto again = reader.read(file.path(), *got.end, got.state);
  if (!again.end || *again.end != *got.end || !again.rows.empty()) std::abort();
  return 0;
}
