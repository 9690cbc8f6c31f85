// Small helpers whose output the user reads in every view: the data
// directory, the clock, timestamp parsing and the short formats.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quelm/base/json.hpp"

namespace quelm::util {

// The data directory: $QUELM_HOME when set and non-empty, else the platform's
// data directory. Created with its parents when missing; throws
// EnvironmentError when that is impossible (for example a file in the way).
std::filesystem::path home();
// The platform data directory, ignoring QUELM_HOME (not created).
std::filesystem::path platform_data_dir();
// The user's home folder: $HOME, else the password database.
std::filesystem::path user_home();

// Current time, epoch seconds with fraction.
double now();

// Epoch seconds of an ISO-8601 date or date-time (see parse_iso_text), or
// absent. A JSON number is taken as epoch seconds; null and other kinds give
// absent.
std::optional<double> parse_iso(const Json& v);
std::optional<double> parse_iso(std::string_view text);

std::string fmt_dur(std::optional<double> seconds);
std::string fmt_clock(std::optional<double> ts);
// Local month, day, hour and minute of an epoch time ("%m-%d %H:%M"); "?" when
// it has none.
std::string local_minute(double ts);
std::string fmt_tokens(double n);
std::string utcnow_iso();
// ISO-8601 UTC text of an epoch time with whole seconds and "+00:00".
std::string iso_utc(double ts);

// The absolute, symlink-free path of the running executable: the launcher
// that settings snippets and launch agents use to start this installation.
std::filesystem::path launcher_path();

// Environment variable, absent when unset.
std::optional<std::string> env(const char* name);

}  // namespace quelm::util
