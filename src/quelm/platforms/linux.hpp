// Linux (and every system other than macOS and Windows): the data
// directory, notifications through notify-send and idle time through
// xprintidle, each used only when the tool is on PATH; login jobs as systemd
// user units (systemd.hpp).
#pragma once

#include "quelm/platforms/backend.hpp"

namespace quelm::platforms {

class LinuxBackend : public Backend {
 public:
  // $XDG_DATA_HOME/quelm, or ~/.local/share/quelm when the variable is unset or empty.
  std::filesystem::path data_dir() const override;
  // notify-send with urgency "critical" for the level "critical", else
  // "normal"; nothing when notify-send is not on PATH.
  void notify(const std::string& level, const std::string& title, const std::string& body,
              const std::optional<std::string>& key) override;
  bool set_click_handler(ClickHandler) override { return false; }
  void pump() override {}
  // xprintidle's milliseconds as seconds, when it prints digits only.
  std::optional<double> idle_seconds() override;
  std::optional<std::string> credential_blob() override { return std::nullopt; }
  // systemd user units through `systemctl --user`; Unsupported without
  // systemctl or a user service manager.
  std::vector<std::string> service_install(const std::vector<ServiceSpec>& specs) override;
  void service_uninstall(const std::vector<std::string>& labels) override;
  std::optional<std::string> service_status(const std::string& label) override;
  std::string service_title(const std::string& label) const override;
};

}  // namespace quelm::platforms
