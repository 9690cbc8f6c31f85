// The limit guard: decides, before every prompt and tool call of an agent,
// whether a new step may start, from the newest quota readings; with a human
// Stop and Allow anyway.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quelm::guard {

inline constexpr double WARN_AT = 85.0;
inline constexpr double BLOCK_AT = 95.0;

// Shell quoting: words of ASCII letters, digits and @%+=:,./-_ stay as they
// are; anything else (the empty word too) goes in single quotes.
std::string shell_quote(const std::string& word);
std::string shell_join(const std::vector<std::string>& words);

// The argument list that runs this program's own command line: `quelm` as
// found on PATH, else the running executable.
std::vector<std::string> invocation_prefix();
std::string invocation_prefix_text();

// Whether an agent session is billed to the subscription quota. The
// environment defaults to this process's.
bool quota_billed(const std::string& provider,
                  const std::optional<std::map<std::string, std::string>>& environment = std::nullopt);

}  // namespace quelm::guard
