/*
 * Checks how the HTTP server module is found and loaded. The loader lists three candidate paths,
 * loads the first one that exists, and checks its ABI version against the header's constant. When
 * loading fails, the error message names the file or files involved.
 */
#include "quelm/dashboard/httpd_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelm/dashboard/httpd.hpp"
#include "testing.hpp"

namespace quelm::dashboard {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(HttpdLoader, FindsTheBuiltModuleAndChecksItsInterface) {
  const auto places = httpd_module_places();
  // The candidate list has a fixed length and order, and the first existing file wins.
  ASSERT_EQ(places.size(), 3u);
  // The first candidate sits beside the running executable, found through the /proc/self/exe link.
  EXPECT_EQ(places[0], fs::read_symlink("/proc/self/exe").parent_path() / "libquelm_httpd.so");
  EXPECT_EQ(places[1].parent_path().filename(), "quelm");
  // In the test build the third candidate is the module that was actually built.
  EXPECT_TRUE(fs::exists(places[2])) << places[2];
  const quelm_httpd_api& api = load_httpd(places);
  EXPECT_EQ(api.abi_version, QUELM_HTTPD_ABI_VERSION);
  // The shared accessor hands back the same table that load_httpd returned.
  EXPECT_EQ(&api, &httpd());
}

TEST(HttpdLoader, FailuresNameTheFile) {
  testing::TempDir dir;
  const fs::path module = dir / "libquelm_httpd.so";
  const fs::path other = dir / "lib" / "libquelm_httpd.so";
  auto failure = [](const std::vector<fs::path>& places) {
    try {
      load_httpd(places);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  // When no candidate exists, every searched path is listed in the order given.
  EXPECT_EQ(failure({module, other}),
            "the HTTP server module libquelm_httpd.so is missing (looked for " + module.string() +
                ", " + other.string() + ")");
  testing::write_file(module, "not a shared library");
  // The missing first path is passed over, and the existing but unloadable file is named with its
  // full path and the loader's reason.
  EXPECT_THAT(failure({other, module}),
              HasSubstr("the HTTP server module " + module.string() + " could not be loaded: "));
}

}  // namespace
}  // namespace quelm::dashboard
