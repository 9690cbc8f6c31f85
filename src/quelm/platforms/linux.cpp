/*
 * Implements the platform backend on Linux through command-line tools: notify-send for
 * notifications and xprintidle for idle time, with login jobs delegated to the systemd helpers.
 * The data directory follows XDG_DATA_HOME. A missing tool or a failing run gives a silent no-op
 * or an absent value instead of an exception.
 */
#include "quelm/platforms/linux.hpp"

#include <algorithm>

#include "quelm/base/process.hpp"
#include "quelm/base/util.hpp"
#include "quelm/platforms/systemd.hpp"
#include "quelm/platforms/text.hpp"

namespace quelm::platforms {

std::filesystem::path LinuxBackend::data_dir() const {
  // An empty XDG_DATA_HOME is treated as unset, which falls back to ~/.local/share/quelm.
  if (auto x = util::env("XDG_DATA_HOME"); x && !x->empty())
    return std::filesystem::path(*x) / "quelm";
  return util::user_home() / ".local" / "share" / "quelm";
}

void LinuxBackend::notify(const std::string& level, const std::string& title,
                          const std::string& body, const std::optional<std::string>&) {
  try {
    // Without notify-send installed, nothing is shown.
    if (!process::which("notify-send")) return;
    process::Options o;
    o.timeout = 5;
    // "--" ends the options, so a body that starts with "-" is still shown
    // as the body instead of being taken for an option.
    process::run({"notify-send", "-u", level == "critical" ? "critical" : "normal", "--",
                  "quelm (" + level + "): " + title, banner(body)},
                 o);
  } catch (...) {
  }
}

std::optional<double> LinuxBackend::idle_seconds() {
  try {
    if (!process::which("xprintidle")) return std::nullopt;
    process::Options o;
    o.timeout = 5;
    auto r = process::run({"xprintidle"}, o);
    if (!r.ok()) return std::nullopt;
    // Only an all-digit output is accepted and read as milliseconds; for example, "90500" gives
    // 90.5 s.
    std::string_view out = strip(r.out);
    if (out.empty() ||
        !std::all_of(out.begin(), out.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stod(std::string(out)) / 1000.0;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> LinuxBackend::service_install(const std::vector<ServiceSpec>& specs) {
  return systemd::install(specs);
}

void LinuxBackend::service_uninstall(const std::vector<std::string>& labels) {
  systemd::uninstall(labels);
}

std::optional<std::string> LinuxBackend::service_status(const std::string& label) {
  return systemd::status(label);
}

// Names the systemd unit derived from the label instead of the default "launch agent".
std::string LinuxBackend::service_title(const std::string& label) const {
  return "systemd unit " + systemd::unit_name(label);
}

}  // namespace quelm::platforms
