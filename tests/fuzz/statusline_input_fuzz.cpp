// The status-line hook's standard input, through the whole hook: parsing,
// the checks on each reading, the store's write and the line. The hook never
// throws and always answers one line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "quelm/collect/statusline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto db = quelm::fuzz::sandbox() / "data" / "statusline.db";
  const std::string input(reinterpret_cast<const char*>(data), size);
  quelm::collect::statusline::Options opts;
  opts.with_codex = size % 2 == 1;
  const std::string line = quelm::collect::statusline::run(input, opts, db);
  if (line.find('\n') != std::string::npos) std::abort();
  return 0;
}
