// The command line: parses the arguments against the command table
// (cli/table.hpp) and runs the command they name.
#pragma once

#include <string>
#include <vector>

#include "quelm/cli/table.hpp"

namespace quelm::cli {

// Runs the command line with its arguments (without the program name) and
// returns the exit status. The desktop entry ("app") is dispatched before,
// by main.cpp.
int main(const std::vector<std::string>& args);  // NOLINT(bugprone-exception-escape)

struct Parsed {
  // -1: parsed; otherwise the status to exit with (0 after --help or
  // --version, 2 after a parse error), the text already printed.
  int status = -1;
  std::string command;  // the command's name
  Bound bound;          // its options record and how to run it
};

Parsed parse(const std::vector<std::string>& args);

}  // namespace quelm::cli
