/*
 * Gives Windows a data directory and refuses every login-job call: install, uninstall and status
 * each throw Unsupported with WINDOWS_NO_SERVICES instead of returning an empty result.
 */
#include "quelm/platforms/win.hpp"

#include "quelm/base/error.hpp"
#include "quelm/base/util.hpp"

namespace quelm::platforms {

std::filesystem::path WinBackend::data_dir() const {
  // An empty LOCALAPPDATA counts as unset and falls through to the home-based path.
  if (auto l = util::env("LOCALAPPDATA"); l && !l->empty())
    return std::filesystem::path(*l) / "quelm";
  return util::user_home() / "AppData" / "Local" / "quelm";
}

std::vector<std::string> WinBackend::service_install(const std::vector<ServiceSpec>&) {
  throw Unsupported(WINDOWS_NO_SERVICES);
}

void WinBackend::service_uninstall(const std::vector<std::string>&) {
  throw Unsupported(WINDOWS_NO_SERVICES);
}

std::optional<std::string> WinBackend::service_status(const std::string&) {
  throw Unsupported(WINDOWS_NO_SERVICES);
}

}  // namespace quelm::platforms
