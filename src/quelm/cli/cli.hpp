// The command line: the parser with the whole command table, and the entry
// that dispatches "app" to the desktop entry before any parsing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quelm/cli/options.hpp"

namespace quelm::cli {

// Runs the program with its arguments (without the program name) and returns
// the exit status.
int main(const std::vector<std::string>& args);

// Parses; on success fills `out` and returns -1; otherwise the status to exit
// with (0 after --help or --version, 2 after a parse error) once the text is
// printed.
int parse(const std::vector<std::string>& args, Opts& out);

using Command = std::function<int(const Opts&)>;

// The function that runs a command, or none while the command is not built.
const Command* command_function(const std::string& name);

}  // namespace quelm::cli
