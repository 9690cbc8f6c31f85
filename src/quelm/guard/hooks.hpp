// Guard hook installation: merges the guard's two hook entries into Claude
// Code's settings.json or Codex's hooks.json and takes them out again,
// keeping every other setting, with a backup made first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quelm/base/error.hpp"
#include "quelm/base/json.hpp"
#include "quelm/guard/status.hpp"

namespace quelm::guard {

// A settings file that quelm refuses to change (not JSON, not an object, or
// a "hooks" member of the wrong shape); the file is left untouched.
class SettingsRefused : public Error {
 public:
  explicit SettingsRefused(const std::string& msg) : Error("SettingsRefused", msg) {}
};

std::filesystem::path settings_path(const std::string& provider = "claude");
std::string hook_command(const std::string& provider = "claude", double warn = WARN_AT,
                         double block = BLOCK_AT);
Json hook_snippet(const std::string& command, const std::string& provider);

// {"installed", "current", "file", "error"}; never writes.
Json hook_state(const std::optional<std::filesystem::path>& file = std::nullopt,
                const std::string& provider = "claude");
// Merge and removal; both return the new hook state. Throw SettingsRefused
// for refused files and std::system_error / filesystem_error for file system
// failures.
Json install_hook(const std::string& provider = "claude", double warn = WARN_AT,
                  double block = BLOCK_AT,
                  const std::optional<std::filesystem::path>& file = std::nullopt);
Json remove_hook(const std::optional<std::filesystem::path>& file = std::nullopt,
                 const std::string& provider = "claude");
// {"command", "settings", "block_at", "provider", then the hook state}.
Json install_info(const std::string& provider = "claude", double warn = WARN_AT,
                  double block = BLOCK_AT);

// The `guard --install/--uninstall/--show-install` parts of the command.
int cmd_install(const std::string& provider, double warn, double block);
int cmd_uninstall(const std::string& provider);
int cmd_show_install(const std::string& provider, double warn, double block);

}  // namespace quelm::guard
