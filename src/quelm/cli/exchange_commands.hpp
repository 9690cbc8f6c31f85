// The commands that move collected data between machines: export and import.
#pragma once

#include "quelm/cli/options.hpp"

namespace quelm::cli {

// Writes the export to standard output, -o FILE or --dir FOLDER (as
// "<device_id>.ndjson"), then says how many records it wrote: on standard
// error when the export itself went to standard output.
int cmd_export(const ExportOpts& o);

// Imports each path (a file, or a folder of exports) and prints a line per
// imported file. A path that fails is reported on standard error with the
// error, the others are still imported, and the status is 1.
int cmd_import(const ImportOpts& o);

}  // namespace quelm::cli
