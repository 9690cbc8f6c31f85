// Shared test helpers: temporary folders, environment overrides, running the
// built program and the fake tools, writing fixture files and reading output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/base/process.hpp"

namespace quelm::testing {

// A fresh folder under the system temp dir, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or with absent, unsets) environment variables for the life of the object.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void write_file(const std::filesystem::path& p, const std::string& data);
void append_file(const std::filesystem::path& p, const std::string& data);
std::string read_file(const std::filesystem::path& p);
// Sets a file's modification time (epoch seconds).
void set_mtime(const std::filesystem::path& p, double ts);

// A temporary HOME with QUELM_HOME inside it, for running the built program.
struct Sandbox {
  TempDir dir;
  // Words run before the program, for example setpriv to run it as another user.
  std::vector<std::string> launcher;
  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path data() const { return dir.path() / "data"; }
  std::filesystem::path db() const { return data() / "quelm.db"; }
  Sandbox();
  // Runs build/quelm with HOME, QUELM_HOME and PATH (fakes first) set.
  process::Result run(const std::vector<std::string>& args,
                      const std::optional<std::string>& input = std::nullopt,
                      const std::map<std::string, std::optional<std::string>>& env = {}) const;
};

std::string quelm_bin();
std::string fakes_dir();

// The calls the fake tools recorded in `log` (the file QUELM_FAKE_LOG names),
// oldest first; none when nothing was recorded. A line that is not JSON
// throws std::runtime_error.
std::vector<Json> recorded_calls(const std::filesystem::path& log);

// Runs `fn` in a child process whose files cannot grow past `limit` bytes.
// True when it failed there with std::system_error.
bool fails_past_size_limit(std::uint64_t limit, const std::function<void()>& fn);

// Shell-style match of the whole text: "*" stands for any text, "?" for one
// character, "[0-9]" for one of a set.
bool like(const std::string& text, const std::string& pattern);

// The lines of `text` without their line feeds; a last line without one
// counts too.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace quelm::testing
