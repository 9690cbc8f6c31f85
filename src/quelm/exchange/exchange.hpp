// Export and import between machines: the readings, credit readings, cost
// readings and token events of this store written as NDJSON (a header line,
// then one record a line), and such files from other machines merged into
// it by each row's natural key, so that importing a file again, or files
// that overlap, adds nothing.
//
// Derived and local state (forecasts, alert state, offsets, settings) is
// never written. Imported quota and credit readings are stored with the
// source "import": they extend the history, and the readers of the current
// state (the guard, the status line) leave them out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"
#include "quelm/store/exchange_queries.hpp"

namespace quelm::exchange {

// Source recorded for every imported quota and credit reading.
inline constexpr const char* SOURCE = "import";
// Token events written per batch on import.
inline constexpr size_t BATCH = 5000;

// The export's lines (without line ends), header first, to `line`: the
// readings, credit readings, cost readings and token events from `since` on,
// each group in time order; token events with their projects when
// `projects`. Returns the number of records (the header not counted).
// Throws ExchangeError for a stored number that is not finite.
int64_t export_lines(store::Store& st, double since, bool projects,
                     const std::function<void(std::string_view)>& line);

// Where export_to writes for `dest`: the file "<device_id>.ndjson" in a
// folder, any other path as it is; absent for standard output.
std::optional<std::filesystem::path> export_target(
    store::Store& st, const std::optional<std::filesystem::path>& dest);

// Writes the export to standard output (dest absent) or to
// export_target(dest), through a temporary file beside it that is renamed
// over it once complete, so that a reader (or a folder-sync client) never
// sees half an export. Returns the number of records.
int64_t export_to(store::Store& st, const std::optional<std::filesystem::path>& dest,
                  double since = 0, bool projects = true);

// Lines of a file or a text, each at most MAX_LINE bytes, read in blocks: a
// longer line is passed over to its end without being kept. A line that is
// not valid UTF-8 comes with its undecodable bytes replaced by U+FFFD.
class LineReader {
 public:
  enum class Next { Line, TooLong, End };
  explicit LineReader(int fd) : fd_(fd) {}
  explicit LineReader(std::string_view text) : text_(text), from_text_(true) {}
  // The next line, without its line end ("\n", or "\r\n").
  Next next(std::string& line);

 private:
  bool fill();

  int fd_ = -1;
  std::string_view text_;
  bool from_text_ = false;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// What one import did.
struct ImportResult {
  store::ExchangeCounts added;  // new rows per table
  int64_t rejected = 0;         // records refused by their checks
  bool skipped_own = false;     // the export was this install's own
  std::optional<std::string> device_id;
  // {"added": {table: rows}, "rejected", "skipped_own", "device_id"}.
  Json to_json() const;
};

// Imports one export, read from `lines`, in one transaction: a failure other
// than a refused record (a full disk, a lost lock) rolls the whole file back
// and propagates. `own_device` defaults to the store's device id and `now`
// (which bounds the records' times) to the clock. Throws ExchangeError for a
// file that is not an export or has a newer schema.
ImportResult import_stream(store::Store& st, LineReader& lines,
                           std::optional<std::string> own_device = std::nullopt,
                           std::optional<double> now = std::nullopt);

// Imports a file, or every "*.ndjson" file of a folder in name order (hidden
// files, such as an export still being written, left out), each in a
// transaction of its own. Throws ExchangeError for a folder without exports
// and std::system_error for a file that cannot be read; the files of a
// folder imported before the failure stay imported.
std::vector<std::pair<std::filesystem::path, ImportResult>> import_path(
    store::Store& st, const std::filesystem::path& path, std::optional<double> now = std::nullopt);

// The line the import command prints for one file's result.
std::string result_line(const std::filesystem::path& file, const ImportResult& r);

}  // namespace quelm::exchange
