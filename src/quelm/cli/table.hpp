// The command table: every command of the command line defined once, by its
// name, its help text, its options (bound to the command's own options record,
// cli/options.hpp) and the function that runs it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace CLI {
class App;
}

namespace quelm::cli {

// A command's options record, bound to the parser, and the function that runs
// the command with what the parser wrote into it.
struct Bound {
  std::shared_ptr<void> options;
  std::function<int()> run;  // empty while the command is not built
};

struct Command {
  const char* name;
  const char* help;
  // Registers the command's options on `c`, its sub-command of the parser,
  // bound to a new options record (kept alive by the returned Bound).
  Bound (*bind)(CLI::App& c);
};

// Every command, in the order of the help text.
std::span<const Command> command_table();

// The command named `name`, or none.
const Command* find_command(std::string_view name);

// The parser's top level: the help flag, --version, one command required.
void add_top(CLI::App& app);

// Adds `cmd` to the parser as a sub-command with its options.
Bound add_command(CLI::App& app, const Command& cmd);

}  // namespace quelm::cli
