// Shell completions (bash, zsh, fish) and the manual page, written from the
// command table (cli/table.hpp): every command, option and choice comes from
// the parser the program itself uses, so they cannot drift apart.
#pragma once

#include <string>
#include <vector>

namespace quelm::cli::docs {

// What completing an option's value or a positional argument offers.
enum class ValueKind {
  None,     // a flag: no value
  Free,     // any text or number: nothing to offer
  Choices,  // one of `choices`
  Files,    // a file path
  Dirs,     // a folder path
};

struct OptionDoc {
  std::vector<std::string> names;  // "-o", "--output"; empty for a positional
  std::string positional;          // the positional's name, e.g. "action"
  std::string metavar;             // what the value is called in the manual, e.g. "HOURS"
  std::string help;
  std::string default_text;  // shown in the manual when not empty
  ValueKind kind = ValueKind::None;
  std::vector<std::string> choices;
};

struct CommandDoc {
  std::string name;  // empty for the program itself
  std::string help;
  std::vector<OptionDoc> options;  // options first, then positionals, in table order
  std::vector<CommandDoc> subcommands;
};

// The program with every command of the table (and the second-level actions
// of commands that have them).
CommandDoc describe();

// The completion scripts: bash (for bash-completion's completions/ folder),
// zsh (for an fpath folder, file _quelm) and fish (vendor_completions.d).
std::string bash_completion(const CommandDoc& top);
std::string zsh_completion(const CommandDoc& top);
std::string fish_completion(const CommandDoc& top);

// The manual page quelm(1) in roff: `head` (title, name, synopsis and the
// hand-written description), the commands from the table, then `tail` (exit
// statuses, files, environment).
std::string manual(const CommandDoc& top, const std::string& head, const std::string& tail);

}  // namespace quelm::cli::docs
