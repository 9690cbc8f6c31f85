// Finds and loads the HTTP module (dashboard/httpd.hpp) on first use.
//
// The module is looked for beside the program (the build tree's
// <build>/quelm and <build>/libquelm_httpd.so), then in ../lib/quelm/ from
// the program's folder (an installed <prefix>/bin/quelm), then at the path
// the build made it at (test programs and benchmarks, which live in other
// folders of the build tree).
#pragma once

#include <filesystem>
#include <vector>

struct quelm_httpd_api;

namespace quelm::dashboard {

// The places tried, in order.
std::vector<std::filesystem::path> httpd_module_places();

// Loads the first of `places` that exists and returns its table; throws
// std::runtime_error naming the file when none exists, when it cannot be
// loaded or when it belongs to another version of the interface. A loaded
// module stays loaded.
const quelm_httpd_api& load_httpd(const std::vector<std::filesystem::path>& places);

// The program's module, loaded once (a failed load is tried again next time).
const quelm_httpd_api& httpd();

}  // namespace quelm::dashboard
