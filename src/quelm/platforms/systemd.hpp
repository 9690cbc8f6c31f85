// Login jobs on Linux as systemd user units, run through `systemctl --user`.
//
// A job labelled com.quelm.collector becomes the unit quelm-collector.service
// in $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user when the variable
// is unset or empty). Every unit file this module writes starts with
// UNIT_MARKER; uninstall stops, disables and removes only files that carry it,
// so a unit of the same name written by hand is never touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/platforms/backend.hpp"

namespace quelm::platforms::systemd {

inline constexpr std::string_view UNIT_MARKER =
    "# Written by `quelm daemon install`; `quelm daemon uninstall` removes it.";

// Seconds systemd waits before starting a job again after it failed, like the
// launch agents' throttle.
inline constexpr int RESTART_SEC = 30;

// "com.quelm.collector" -> "quelm-collector.service": the reverse-domain
// prefix dropped, the remaining dots as dashes.
std::string unit_name(const std::string& label);

// The folder of the user's own unit files.
std::filesystem::path unit_dir();

// One word of an ExecStart= or Environment= line: in double quotes, with
// backslash and double quote escaped, "%" written "%%" (specifiers) and "$"
// written "$$" (variable expansion), control characters as C escapes.
std::string quote(std::string_view word);

// The unit file's text for `spec`. Throws std::invalid_argument when the log path cannot be
// written into a unit (a line feed in it, or not absolute).
std::string unit_file(const ServiceSpec& spec);

// Throws Unsupported, with one line saying why and what to do instead, when
// `systemctl` is not on PATH or there is no user service manager to talk to.
void require_user_manager();

// Writes, enables and (re)starts each job; one message per job.
std::vector<std::string> install(const std::vector<ServiceSpec>& specs);
// Stops, disables and removes the unit files this module wrote.
void uninstall(const std::vector<std::string>& labels);
// "{is-active}, {is-enabled}" of the job's unit, e.g. "active, enabled";
// absent when its unit file does not exist.
std::optional<std::string> status(const std::string& label);

}  // namespace quelm::platforms::systemd
