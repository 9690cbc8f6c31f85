// Forecast self-audit: scores the forecaster against what happened, by
// replaying it over ended windows (backtest) and by scoring the projections
// the collector logged; keeps a per-window calibration that live warnings quote.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"

namespace quelm::forecast::audit {

inline const std::vector<double> FRACTIONS = {0.25, 0.5, 0.75};
inline constexpr double HIT = 99.0;
inline constexpr double LOG_INTERVAL_S = 900;
inline constexpr double CALIBRATE_EVERY_S = 43200;

// One window instance of a window's readings: its reset moment and the
// indexes of its first and last reading.
struct Instance {
  double resets_at;
  size_t first, last;
};
std::vector<Instance> instances(const std::vector<forecast::Reading>& readings);

// A scored forecast: the checkpoint it stands for (frac), the reading then
// (used), the three predictions of the final value (the model's projection,
// the average so far carried to the end, no change), the final value and
// whether it reached HIT, with the forecast's confidence and rate basis.
struct Record {
  std::string provider, win;
  double frac = 0, used = 0, model = 0, avg = 0, none = 0, actual = 0;
  bool hit = false;
  std::string conf, basis;
};
Record make_rec(const std::string& provider, const std::string& win, double frac, double t,
                double resets_at, double length_s, double used, double model, double actual,
                const std::string& conf, const std::string& basis);

struct Backtest {
  std::vector<Record> records;
  int instances = 0;
};
// Replays every ended window instance at FRACTIONS of the way through.
Backtest backtest(store::Store& st, double now,
                  const std::optional<std::string>& provider = std::nullopt,
                  const std::vector<double>& fractions = FRACTIONS,
                  ResetMode reset_mode = ResetMode::Reported);

// Writes each forecast to forecast_log, at most once per window per
// `min_interval`; commits. Returns the number of rows written.
int log_forecasts(store::Store& st, const std::vector<forecast::WindowForecast>& forecasts,
                  double now, double min_interval = LOG_INTERVAL_S);

// Scored records of the logged projections whose window has ended.
std::vector<Record> live_records(store::Store& st, double now);

// Summary rows by (provider, win[, frac]).
std::vector<Json> summarize(const std::vector<Record>& records, bool by_fraction = true);

// Backtests every provider and stores the per-window share of "will hit" calls
// that came true (raw and calibrated) under kv "calibration"; commits.
// `records`: that backtest's records (every provider, reported mode, as of
// `now`) when the caller has them already, so it is not run twice.
Json calibrate(store::Store& st, double now, const std::vector<Record>* records = nullptr);

// Whether the collector should recalibrate now.
bool calibration_due(store::Store& st, double now);

}  // namespace quelm::forecast::audit
