// Windows: the data directory only. Notifications are dropped, idle time and
// the credential entry are not known, and there are no login jobs.
#pragma once

#include "quelm/platforms/backend.hpp"

namespace quelm::platforms {

inline constexpr const char* WINDOWS_NO_SERVICES =
    "background service install is not implemented on Windows yet; run `quelm collect` from "
    "Task Scheduler or the Startup folder";

class WinBackend : public Backend {
 public:
  // %LOCALAPPDATA%\quelm, or ~/AppData/Local/quelm when the variable is unset or empty.
  std::filesystem::path data_dir() const override;
  void notify(const std::string&, const std::string&, const std::string&,
              const std::optional<std::string>&) override {}
  bool set_click_handler(ClickHandler) override { return false; }
  void pump() override {}
  std::optional<double> idle_seconds() override { return std::nullopt; }
  std::optional<std::string> credential_blob() override { return std::nullopt; }
  std::vector<std::string> service_install(const std::vector<ServiceSpec>& specs) override;
  void service_uninstall(const std::vector<std::string>& labels) override;
  std::optional<std::string> service_status(const std::string& label) override;

  // The shell's default-open operation for the link, through url.dll.
  bool open_link(const std::string& link) override;
};

}  // namespace quelm::platforms
