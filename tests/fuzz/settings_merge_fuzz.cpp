// The guard's settings merge on whatever a settings file holds: reading its
// hook state, installing the hook and removing it again either succeed or
// refuse with an error; after an install that succeeded the file is JSON
// again and says the hook is there, and after the removal it says it is not.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "quelm/base/files.hpp"
#include "quelm/base/json.hpp"
#include "quelm/guard/hooks.hpp"

namespace fs = std::filesystem;

namespace {

bool installed(const quelm::Json& state) {
  const quelm::Json& v = quelm::json::get(state, "installed");
  return v.is_boolean() && v.get<bool>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = quelm::fuzz::sandbox() / "settings";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "settings.json";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string provider = size % 2 == 1 ? "codex" : "claude";
  try {
    (void)quelm::guard::hook_state(file, provider);
  } catch (const std::exception&) {
  }
  bool merged = false;
  try {
    merged = installed(quelm::guard::install_hook(provider, 80, 95, file));
    if (!merged) std::abort();  // an install that succeeds leaves the hook installed
  } catch (const std::exception&) {
  }
  if (merged) {
    auto text = quelm::files::read(file);
    if (!text || !quelm::json::parse(*text)) std::abort();
    try {
      if (installed(quelm::guard::remove_hook(file, provider))) std::abort();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
