// quelm: one executable for every role. "app" goes to the desktop entry,
// everything else to the command line.
#include <string>
#include <vector>

#include "quelm/cli/cli.hpp"
#include "quelm/gui/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "app")
    return quelm::gui::app_main(std::vector<std::string>(args.begin() + 1, args.end()));
  return quelm::cli::main(args);
}
