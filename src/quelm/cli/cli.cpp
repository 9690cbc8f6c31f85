#include "quelm/cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

#include "quelm/base/error.hpp"
#include "quelm/base/version.hpp"
#include "quelm/cli/commands.hpp"

namespace quelm::cli {

namespace {

// The deepest sub-command the parser reached, for the usage line of an error.
const CLI::App* deepest(const CLI::App* a) {
  for (const CLI::App* s : a->get_subcommands()) return deepest(s);
  return a;
}

std::string usage_of(const CLI::App* a) {
  std::string path;
  for (const CLI::App* p = a; p; p = p->get_parent()) {
    std::string n = p->get_name().empty() ? "quelm" : p->get_name();
    path = path.empty() ? n : n + " " + path;
  }
  if (a->get_parent() == nullptr) return "usage: quelm [-h] [--version] <command> ...";
  return "usage: " + path + " [options]  (see `" + path + " --help`)";
}

}  // namespace

Parsed parse(const std::vector<std::string>& args) {
  Parsed out;
  // --version before the command word prints the label and ends at once.
  for (const std::string& a : args) {
    if (a == "--version") {
      std::cout << "quelm " << version::label() << "\n";
      out.status = 0;
      return out;
    }
    if (a.empty() || a[0] != '-') break;
  }
  std::vector<std::string> rev(args.rbegin(), args.rend());
  // The hooks run on every prompt, tool call and status refresh: their command
  // line is first parsed against their own command alone, which spares
  // building the whole table. Whatever that command alone does not accept
  // (help, a typo, an option of another command) is parsed again against the
  // whole table below, so help and errors read exactly as before.
  if (!args.empty() && (args[0] == "statusline" || args[0] == "guard")) {
    CLI::App app{"AI coding quota logger + forecaster", "quelm"};
    add_top(app);
    Bound hook = add_command(app, *find_command(args[0]));
    try {
      std::vector<std::string> words = rev;  // the parser consumes its argument
      app.parse(words);
      out.command = args[0];
      out.bound = std::move(hook);
      return out;
    } catch (const CLI::Error&) {
      // Parsed again against the whole table.
    }
  }
  CLI::App app{"AI coding quota logger + forecaster", "quelm"};
  add_top(app);
  const auto table = command_table();
  std::vector<Bound> bound;
  bound.reserve(table.size());
  for (const Command& c : table) bound.push_back(add_command(app, c));
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp& e) {
    out.status = app.exit(e, std::cout, std::cerr);
    return out;
  } catch (const CLI::CallForAllHelp& e) {
    out.status = app.exit(e, std::cout, std::cerr);
    return out;
  } catch (const CLI::ParseError& e) {
    std::cerr << usage_of(deepest(&app)) << "\n";
    std::string msg = e.what();
    if (dynamic_cast<const CLI::RequiredError*>(&e) && app.get_subcommands().empty())
      msg = "a command is required";
    std::cerr << "quelm: error: " << msg << "\n";
    out.status = 2;
    return out;
  }
  out.command = app.get_subcommands().at(0)->get_name();
  for (size_t i = 0; i < table.size(); ++i)
    if (out.command == table[i].name) out.bound = std::move(bound[i]);
  return out;
}

int main(const std::vector<std::string>& args) {  // NOLINT(bugprone-exception-escape)
  Parsed p = parse(args);
  if (p.status >= 0) return p.status;
  install_sources();
  if (!p.bound.run) {
    std::cerr << "quelm: " << p.command << " is not available in this build yet\n";
    return 1;
  }
  try {
    return p.bound.run();
  } catch (const Error& e) {
    std::cerr << "quelm: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "quelm: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace quelm::cli
