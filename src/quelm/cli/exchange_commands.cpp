/*
 * Runs the export and import commands. Export picks a destination (a folder that must already
 * exist, an output file, or standard output when neither is given), writes the records newer than
 * the chosen age and reports how many it wrote. Import hands each given path to the exchange
 * layer, prints one line per imported file and carries on past a path that throws.
 */
#include "quelm/cli/exchange_commands.hpp"

#include <filesystem>
#include <iostream>

#include "quelm/base/util.hpp"
#include "quelm/exchange/exchange.hpp"

namespace quelm::cli {

namespace fs = std::filesystem;

int cmd_export(const ExportOpts& o) {
  // With --all the cutoff is 0, so every record qualifies; otherwise --since-days 30 puts it
  // 2,592,000 seconds before now.
  const double since = o.all ? 0 : util::now() - o.since_days * 86400;
  std::optional<fs::path> dest;
  if (o.dir) {
    // Never a file in place of a missing folder: a synced folder that is not
    // mounted must not get an export of the same name.
    std::error_code ec;
    // The error code overload keeps a missing or unreadable path from throwing; it counts as not a
    // folder.
    if (!fs::is_directory(*o.dir, ec)) {
      std::cerr << "quelm: " << *o.dir << " is not a folder\n";
      return 1;
    }
    dest = *o.dir;
  } else if (o.output) {
    dest = *o.output;
  }
  store::Store st;
  // The target is asked for before writing. When it is absent the export goes to standard output,
  // so the count is sent to standard error and stays out of the exported data.
  const auto target = exchange::export_target(st, dest);
  const int64_t n = exchange::export_to(st, dest, since, !o.no_projects);
  std::string msg = "exported " + std::to_string(n) + " records";
  if (target) msg += " to " + target->string();
  (target ? std::cout : std::cerr) << msg << "\n";
  return 0;
}

int cmd_import(const ImportOpts& o) {
  store::Store st;
  const double now = util::now();
  int status = 0;
  for (const std::string& p : o.paths) {
    try {
      for (const auto& [file, result] : exchange::import_path(st, p, now))
        std::cout << exchange::result_line(file, result) << "\n";
    } catch (const std::exception& e) {
      // Flushes the result lines printed so far, so that on a shared terminal they appear before
      // this path's error.
      std::cout.flush();
      std::cerr << p << ": " << e.what() << "\n";
      status = 1;
    }
  }
  return status;
}

}  // namespace quelm::cli
