// Version identity: one label that tells builds apart in every view and log.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quelm::version {

inline constexpr const char* VERSION = "0.1.0";

struct Info {
  std::string version = VERSION;
  std::optional<long long> build;
  std::optional<std::string> commit;
  bool dirty = false;
  std::optional<std::string> built;
  std::string source = "unknown";  // "package", "git" or "unknown"
  std::string label;
};

// The build record a packaged build compiles in; every field as text.
struct BuildRecord {
  std::string build;
  std::string commit;
  bool dirty = false;
  std::optional<std::string> built;
};

// Runs one git command (arguments after "git") and gives its trimmed output,
// or absent when git fails.
using GitRunner = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// The identity from a build record (when usable) or from git.
Info compute(const std::optional<BuildRecord>& record, const GitRunner& git);
std::string make_label(const Info& info);

// This process's identity, computed once.
Info info();
std::string label();

}  // namespace quelm::version
