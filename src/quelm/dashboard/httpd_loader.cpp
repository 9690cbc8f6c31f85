/*
 * Finds the HTTP module among a list of candidate paths, loads it with dlopen and hands back its
 * function table once its version and table size match this program's header. httpd_module_places
 * builds the list from the program's own path and the build-set path, load_httpd tries the list in
 * order, and httpd keeps the first successful result in a function-local static.
 */
#include "quelm/dashboard/httpd_loader.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "quelm/dashboard/httpd.hpp"

namespace quelm::dashboard {

namespace fs = std::filesystem;

namespace {

// Where the build puts the module (set by the build).
#ifndef QUELM_HTTPD_MODULE
#define QUELM_HTTPD_MODULE "libquelm_httpd.so"
#endif

}  // namespace

std::vector<fs::path> httpd_module_places() {
  const fs::path built = QUELM_HTTPD_MODULE;
  std::vector<fs::path> places;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // With the program at /opt/q/bin/quelm, this gives /opt/q/bin/libquelm_httpd.so, then
    // /opt/q/lib/quelm/libquelm_httpd.so.
    places.push_back(exe.parent_path() / built.filename());
    places.push_back(exe.parent_path().parent_path() / "lib" / "quelm" / built.filename());
  }
  // A relative build path is skipped; if /proc/self/exe is also unreadable, the list is empty and
  // load_httpd reports the module missing.
  if (built.is_absolute()) places.push_back(built);
  return places;
}

const quelm_httpd_api& load_httpd(const std::vector<fs::path>& places) {
  for (const fs::path& place : places) {
    std::error_code ec;
    // Only a missing file moves on to the next place; a file that exists but fails to load throws
    // at once.
    if (!fs::exists(place, ec)) continue;
    const std::string name = place.string();
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      throw std::runtime_error("the HTTP server module " + name +
                               " could not be loaded: " + (why ? why : "unknown reason"));
    }
    // The entry's type comes from the header the module is built with.
    auto entry = reinterpret_cast<decltype(&quelm_httpd_entry)>(dlsym(lib, "quelm_httpd_entry"));
    const quelm_httpd_api* api = entry ? entry() : nullptr;
    if (!api) throw std::runtime_error("the HTTP server module " + name + " lacks its entry point");
    // The size check also catches a table of another layout that carries the same version number.
    if (api->abi_version != QUELM_HTTPD_ABI_VERSION || api->size != sizeof(quelm_httpd_api))
      throw std::runtime_error("the HTTP server module " + name +
                               " belongs to another build of quelm (interface " +
                               std::to_string(api->abi_version) + ", this program's " +
                               std::to_string(QUELM_HTTPD_ABI_VERSION) + ")");
    // The library handle is never closed, so the returned table stays valid for the life of the
    // process.
    return *api;
  }
  std::string looked;
  for (const fs::path& place : places) looked += (looked.empty() ? "" : ", ") + place.string();
  throw std::runtime_error("the HTTP server module " +
                           fs::path(QUELM_HTTPD_MODULE).filename().string() +
                           " is missing (looked for " + looked + ")");
}

const quelm_httpd_api& httpd() {
  // If load_httpd throws, the static stays uninitialized, so the next call tries the whole search
  // again.
  static const quelm_httpd_api& api = load_httpd(httpd_module_places());
  return api;
}

}  // namespace quelm::dashboard
