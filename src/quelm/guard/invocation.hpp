// The command line that the installed hooks and the guard's messages name:
// this program as found on PATH, quoted for a shell.
#pragma once

#include <string>
#include <vector>

namespace quelm::guard {

// Shell quoting: words of ASCII letters, digits and @%+=:,./-_ stay as they
// are; anything else (the empty word too) goes in single quotes.
std::string shell_quote(const std::string& word);
std::string shell_join(const std::vector<std::string>& words);

// The argument list that runs this program's own command line: `quelm` as
// found on PATH, else the running executable.
std::vector<std::string> invocation_prefix();
std::string invocation_prefix_text();

}  // namespace quelm::guard
