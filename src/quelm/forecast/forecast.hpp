// The window forecaster: turns the stored readings of one quota window into a
// WindowForecast (how full it is, when it resets, how fast it fills, where it
// will stand at the reset, when it runs out, a level from "ok" to "critical"
// with reasons and advice). It also decides whether work past 100 % would be
// billed (the overage state), estimates for Codex the credits already spent
// past the limit, and can learn the real reset cadence from drops.
//
// Everything here is a pure read of the store: nothing is written, `now` is
// always passed in, store errors propagate to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"
#include "quelm/store/forecast_queries.hpp"

namespace quelm::forecast {

using Reading = store::LimitRow;

inline constexpr double IDLE_S = 900;              // longest gap that counts as active time
inline constexpr double LOOKBACK_SHORT_S = 3600;   // reach of the active rate
inline constexpr double WALL_MAX_S = 604800;       // reach of the wall-clock rate
inline constexpr double WALL_MIN_SPAN_S = 21600;   // least history for a wall-clock fallback
inline constexpr double AVG_MIN_ELAPSED_H = 12;    // hours before the window average is trusted
inline constexpr double SHRINK = 0.5;              // pull of the calibrated projection
inline constexpr double RECENT_S = 5400;           // reach of the recent pace
inline constexpr double RECENT_HORIZON_S = 21600;  // how long the recent pace is assumed to hold
inline constexpr double ASSUMED_DUTY = 0.33;       // active share assumed with short history

// How close a window is to trouble, in rising order, so that levels compare
// with < and >= ("at least warn" is `level >= Level::Warn`). Critical means
// that continuing would cost money; without billed overage a window reaches
// at most Warn. Alerts use Info, Warn and Critical.
enum class Level { Ok, Info, Warn, Critical };
inline constexpr Level LEVELS[] = {Level::Ok, Level::Info, Level::Warn, Level::Critical};

// Where a forecast takes a window's reset moment from: Reported trusts the
// provider's; Auto replaces it by a cadence observed in the readings when
// that cadence is more than 10 % off the nominal length; Observed whenever a
// cadence is found.
enum class ResetMode { Reported, Auto, Observed };
inline constexpr ResetMode RESET_MODES[] = {ResetMode::Reported, ResetMode::Auto,
                                            ResetMode::Observed};

// The texts of levels ("ok", "info", "warn", "critical") and reset modes
// ("reported", "auto", "observed") in JSON, stored rows, reports and on the
// command line, and back; absent for any other text.
const char* text(Level level);
const char* text(ResetMode mode);
std::optional<Level> parse_level(std::string_view text);
std::optional<ResetMode> parse_reset_mode(std::string_view text);

// Nominal length in hours of a window id ("5h", "7d", "7d_opus", "7d_sonnet");
// absent for every other id.
std::optional<double> nominal_hours(const std::string& win);

struct Overage {
  std::optional<bool> available;  // true: billed; false: stopped at the limit; absent: unknown
  std::string detail;
  Json to_json() const;
};

struct WindowForecast {
  std::string provider;
  std::string win;
  double now = 0;
  std::optional<double> used;
  std::optional<double> resets_at;
  std::string reset_source = "reported";
  bool rolled_over = false;
  std::optional<double> last_sample_ts;
  double rate = 0.0;
  double rate_active = 0.0;
  double rate_wall = 0.0;
  std::optional<double> rate_avg;
  std::string rate_basis;
  std::string confidence = "low";
  std::optional<double> projected_at_reset;
  std::optional<double> projected_calibrated;
  bool notify = false;
  std::optional<double> exhaust_at;
  std::optional<double> runway_ratio;
  std::optional<double> safe_rate;
  std::optional<double> pace;  // may be +infinity
  Level level = Level::Ok;
  bool exhausted = false;
  std::optional<Overage> overage;
  std::optional<double> hit_at;
  std::optional<double> credits_past_limit;
  std::optional<double> overshoot_pct;
  std::vector<std::string> reasons;
  std::vector<std::string> advice;
};

// Every field under its own name, in declaration order; `overage` as
// {"available", "detail"} or null. Infinite `pace` stays an infinite double:
// the writer of the JSON text decides how to show it.
Json to_dict(const WindowForecast& f);

struct ActiveRate {
  double rate;      // %/h
  double active_s;  // seconds of closely spaced readings
  double gain;      // points gained
};
// Percent per hour over the time in which readings follow each other within
// `idle_s`, looking back `lookback_s` (plus the newest reading before that).
ActiveRate active_rate(const std::vector<Reading>& readings, double now,
                       double lookback_s = LOOKBACK_SHORT_S, double idle_s = IDLE_S);

struct WallRate {
  double rate;    // %/h
  double span_s;  // from the first reading in reach to now
};
// Percent per hour over calendar time (pauses included) in the last `max_span_s`.
WallRate wall_rate(const std::vector<Reading>& readings, double now,
                   double max_span_s = WALL_MAX_S);

// A fall of at least min_drop points between two consecutive readings: where a
// window was refilled, or a rolling window decayed.
struct Drop {
  double t;                                  // ts of the reading after the fall
  double t_lo;                               // ts of the reading before it
  double from;                               // used before
  double to;                                 // used after
  std::optional<double> reported_resets_at;  // the reset the reading before announced
  Json to_json() const;
};
std::vector<Drop> find_drops(const std::vector<Reading>& readings, double min_drop = 3.0);

struct ObservedReset {
  double next_reset;  // the next reset after now
  double median_s;    // median interval between tight drops
  int intervals;
  double cv;  // coefficient of variation of the intervals
};
// The reset cadence learned from at least four tight drops (each within 3 h of
// the reading before it) with a steady interval; absent otherwise.
std::optional<ObservedReset> observed_reset(const std::vector<Reading>& readings, double nominal_s,
                                            double now, double min_drop = 3.0);

// What happens past 100 % for a provider: Codex credits, Claude extra usage.
Overage overage_state(store::Store& st, const std::string& provider);

// Codex only: the first reading at the limit (>= 99 %) of the window that
// resets at `resets_at`, and the credits spent from then up to `until`.
std::optional<std::pair<double, double>> credits_past_limit(store::Store& st,
                                                            const std::string& provider,
                                                            const std::string& win,
                                                            double resets_at, double until);

// Codex only: quota points worked past 100 %, scaling the weighted tokens after
// the hit by those that filled the window up to it.
std::optional<double> overshoot_past_limit(store::Store& st, const std::string& provider,
                                           const std::string& win, double resets_at, double hit,
                                           double until);

// How far back before `now` forecast_window reads a window's readings in
// `reset_mode`: readings older than that play no part in its forecast.
double reach_s(const std::string& win, ResetMode reset_mode);

// One window as of `now`. `samples`, when given, replaces the store query (readings in time order);
// `with_overage` false skips credits, extra usage and calibration; `which`
// Local leaves imported readings out of the store query. Absent when the
// window has no reading in reach.
std::optional<WindowForecast> forecast_window(store::Store& st, const std::string& provider,
                                              const std::string& win, double now,
                                              ResetMode reset_mode = ResetMode::Reported,
                                              const std::vector<Reading>* samples = nullptr,
                                              bool with_overage = true,
                                              store::Readings which = store::Readings::All);

// forecast_window for views that do not show `rate_wall` (the status table,
// the status-line hook). A window of at most 24 h in the Reported mode is
// forecast from its last LOOKBACK_SHORT_S seconds of readings and the newest
// one before them instead of a week of readings: such a window never takes
// the wall-clock rate as its rate, so every field but `rate_wall` (then
// measured over that hour only) equals forecast_window's.
std::optional<WindowForecast> forecast_window_brief(store::Store& st, const std::string& provider,
                                                    const std::string& win, double now,
                                                    ResetMode reset_mode = ResetMode::Reported,
                                                    store::Readings which = store::Readings::All);

// Every window with a reading in the last `max_age_days`, in the store's order
// (provider, then window id), with advice to shift work to a provider that has
// headroom. `brief`: each window by forecast_window_brief.
std::vector<WindowForecast> forecast_all(store::Store& st, double now,
                                         ResetMode reset_mode = ResetMode::Reported,
                                         double max_age_days = 14, bool brief = false);

}  // namespace quelm::forecast
