/*
 * Decides the role of a `quelm app` process. A leading word that is not an option goes to the
 * command-line dispatcher, and a leading "app" is dropped before entry is tried again. Otherwise
 * CLI11 parses the options: `--version` prints the label and returns 0, and every other role
 * prints a macOS-only notice to stderr and returns 2.
 */
#include "quelm/gui/app.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "quelm/base/version.hpp"
#include "quelm/cli/cli.hpp"

namespace quelm::gui {

int app_main(const std::vector<std::string>& args) {
  // A first argument that is not an option is a command of the command line
  // (or "app" again, which is this entry's).
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    // Recursing strips repeated "app" words, so "app app --version" ends up parsing just
    // "--version".
    if (args[0] == "app") return app_main(std::vector<std::string>(args.begin() + 1, args.end()));
    return cli::main(args);
  }

  CLI::App app{"quelm desktop app (menu-bar icon + native window)", "quelm app"};
  app.set_help_flag("-h,--help", "show this help message and exit");
  bool show_version = false, pet = false, no_collect = false, no_notify = false;
  bool poll_claude = false, no_poll_claude = false, no_poll_codex = false;
  std::optional<std::string> window;
  double interval = 30;
  app.add_flag("--version", show_version, "show the version and exit");
  app.add_option("--window", window,
                 "internal: open the native window on URL and exit when it is closed")
      ->type_name("URL");
  app.add_flag("--pet", pet, "internal: open the floating desktop pet and exit when it is closed");
  app.add_option("--interval", interval, "collector interval in seconds")->capture_default_str();
  app.add_flag("--no-collect", no_collect, "viewer only: never collect, just show the data");
  app.add_flag("--no-notify", no_notify, "no desktop notifications from the collector");
  app.add_flag("--poll-claude", poll_claude,
               "allow querying Claude's usage endpoint (the choice is stored)");
  app.add_flag(
      "--no-poll-claude", no_poll_claude,
      "stop querying Claude's usage endpoint (the choice is stored; wins over --poll-claude)");
  app.add_flag("--no-poll-codex", no_poll_codex,
               "do not read Codex limit resets through the Codex app-server");
  // CLI11's vector overload of parse consumes arguments from the back, so they are handed over in
  // reverse order.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    // Help requests also arrive here as a ParseError; exit prints help to stdout or the error to
    // stderr and returns the matching status.
    return app.exit(e, std::cout, std::cerr);
  }
  if (show_version) {
    std::cout << "quelm " << version::label() << "\n";
    return 0;
  }
  // The window and pet roles get their own notice ahead of the general tray message.
  if (window || pet) {
    std::cerr << "quelm: the dashboard window and the desktop pet are only implemented for macOS "
                 "so far.\n";
    return 2;
  }
  std::cerr
      << "quelm: the tray app is only implemented for macOS so far. Use `quelm serve` for the "
         "dashboard and `quelm collect` for the collector.\n";
  return 2;
}

}  // namespace quelm::gui
