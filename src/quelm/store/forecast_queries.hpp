// The queries of the forecast subsystem (the forecaster, the alerts and the
// forecast self-audit) beyond the Store's own readers.
//
// Tables: limit_samples (read), forecast_log (read and written), kv (read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/store/db.hpp"

namespace quelm::store {

// ------------------------------------------------------- limit_samples ---

// Which readings a query reads: all of them, or only those this machine
// took (imported ones left out), for views of the current state.
enum class Readings { All, Local };

// The readings of a window from `since` on, in time order (Store::limit_samples
// for All).
std::vector<LimitRow> limit_readings(Store& st, const std::string& provider, const std::string& win,
                                     double since, Readings which);
// The newest reading of a window with since <= ts < before, reset time
// included; absent without one.
std::optional<LimitRow> newest_limit_reading_before(Store& st, const std::string& provider,
                                                    const std::string& win, double since,
                                                    double before, Readings which = Readings::All);
// The readings of a window from `since` on, in time order, without their
// reset times (a third less to read per reading).
std::vector<LimitRow> limit_readings_without_reset(Store& st, const std::string& provider,
                                                   const std::string& win, double since,
                                                   Readings which = Readings::All);
// The reset time of a window's reading at `ts`; absent without that reading
// or without a reset time in it.
std::optional<double> limit_reset_at(Store& st, const std::string& provider, const std::string& win,
                                     double ts);
// The time of the first reading of a window from `since` on with at least
// `min_used` percent whose reset time lies in [resets_lo, resets_hi]; absent
// without one.
std::optional<double> first_reading_at_limit(Store& st, const std::string& provider,
                                             const std::string& win, double since, double resets_lo,
                                             double resets_hi, double min_used);

// The highest reading of a window for each reset time its readings announce,
// by reset time (readings without one are left out). Read from the
// limit_resets index alone.
std::vector<std::pair<double, double>> limit_peaks_by_reset(Store& st, const std::string& provider,
                                                            const std::string& win);

// -------------------------------------------------------- forecast_log ---

// One logged projection of a window.
struct ForecastLogRow {
  double ts = 0;
  std::string provider;
  std::string win;
  double resets_at = 0;
  double used = 0;
  double projected = 0;
  double rate = 0;
  std::string confidence;  // read back as "" when none is stored
  std::string level;
};
// Adds a row unless one with the same key is logged (the caller has begun
// the write transaction).
void insert_forecast_log(Store& st, const ForecastLogRow& row);
// The logged rows of windows that reset before `resets_before`, in time
// order; `rate` and `level` are not read.
std::vector<ForecastLogRow> forecast_log_reset_before(Store& st, double resets_before);
// How many projections are logged, and the time of the first; absent with none.
struct ForecastLogExtent {
  int64_t rows = 0;
  std::optional<double> first_ts;
};
ForecastLogExtent forecast_log_extent(Store& st);

// ------------------------------------------------------------------ kv ---

// The keys of the alerts' repeat-policy notes ("alert:..."), in key order.
std::vector<std::string> alert_state_keys(Store& st);

}  // namespace quelm::store
