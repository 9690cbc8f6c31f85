// quelm: one executable for every role. "app" goes to the desktop entry,
// everything else to the command line.
#include <string>
#include <vector>

#include "quelm/cli/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quelm::cli::main(args);
}
