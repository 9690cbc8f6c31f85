// The queries of the money subsystem: the Claude money runway (prices,
// kappa, the weekly horizon, the money lines), the Codex credit ledger, the
// potential savings and the expensive-prompt analysis.
//
// Tables read: token_events, event_meta, cost_samples, credit_samples,
// limit_samples, forecast_log. Nothing here writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/store/db.hpp"

namespace quelm::store {

// (ts, value) of one credit reading.
using CreditReading = std::pair<double, double>;

// ------------------------------------------------------- credit_samples ---

// A provider's "balance" readings with since <= ts <= until, in time order.
std::vector<CreditReading> balance_readings(Store& st, const std::string& provider, double since,
                                            double until);
// The lowest "balance" reading with since <= ts <= until; absent without one.
std::optional<double> lowest_balance(Store& st, const std::string& provider, double since,
                                     double until);
// The newest "balance" reading at or before `until`; absent without one.
std::optional<double> newest_balance(Store& st, const std::string& provider, double until);
// Claude's "extra_used" readings with since <= ts <= until, in time order.
std::vector<CreditReading> claude_extra_used_readings(Store& st, double since, double until);

// --------------------------------------------------------- token_events ---

struct CodexTokenTotals {
  double input = 0, output = 0, cache_read = 0;
};
// Codex token totals of the events with start <= ts <= end.
CodexTokenTotals codex_token_totals(Store& st, double start, double end);

struct ClaudeTokenEvent {
  double ts = 0;
  std::optional<std::string> session;
  std::optional<std::string> model;
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
};
// The Claude token events with from <= ts <= to, in time order, handed to
// `each` one at a time (a month of events is never held at once). `each` may
// move the strings out of the event it is given.
void each_claude_token_event(Store& st, double from, double to,
                             const std::function<void(ClaudeTokenEvent&)>& each);

struct ModelTokenSums {
  std::optional<std::string> model;
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
};
// Claude token totals per model of the events with start <= ts <= end, of
// one session only when given.
std::vector<ModelTokenSums> claude_token_sums_by_model(Store& st, double start, double end,
                                                       const std::optional<std::string>& session);

// The time of the first Claude token event after `after`; absent without one.
std::optional<double> next_claude_token_event(Store& st, double after);

// Number of Claude token events with from <= ts < before.
int64_t claude_token_event_count(Store& st, double from, double before);

// -------------------------------------------------------- limit_samples ---

// Whether the Codex window `win` read at least `min_used` percent with
// after < ts <= until.
bool codex_window_reached(Store& st, const std::string& win, double after, double until,
                          double min_used);
// The reset time of the newest Claude weekly ("7d") reading; absent without
// a reading or without a reset time in it.
std::optional<double> newest_claude_weekly_reset(Store& st);

// ------------------------------------------------ potential savings -------

// The newest non-null reading of a provider's credit key at or before
// `until`; absent without one.
std::optional<double> credit_value_at(Store& st, const std::string& provider,
                                      const std::string& key, double until);

// One logged projection, as the savings estimate reads it.
struct LoggedForecast {
  double ts = 0;
  std::string provider;
  std::string win;
  double resets_at = 0;
  double used = 0;
  double projected = 0;
  std::string level;  // "" when none is stored
};
// The logged projections of windows with from <= resets_at < before, in
// time order.
std::vector<LoggedForecast> forecast_log_resets_between(Store& st, double from, double before);
// The time of the oldest logged projection; absent when nothing is logged.
std::optional<double> forecast_log_first_ts(Store& st);

// The readings of a window from `since` on whose own reset time lies within
// `tol` of `resets_at`, in time order.
std::vector<LimitRow> readings_of_reset(Store& st, const std::string& provider,
                                        const std::string& win, double since, double resets_at,
                                        double tol);

// The time of the newest token event of a provider with after < ts <= until;
// absent without one.
std::optional<double> last_token_event(Store& st, const std::string& provider, double after,
                                       double until);

// --------------------------------------------------- expensive prompts ----

// One Codex model call that carries the turn id of its prompt.
struct CodexCall {
  double ts = 0;
  std::string session;  // "" when the event has none
  std::string turn;
  std::string project;  // "" when unknown
  int64_t input = 0;    // fresh input tokens
  int64_t cache_read = 0;
  int64_t output = 0;
};
// The Codex token events with since <= ts <= until that have a turn id,
// with their project, in time order.
std::vector<CodexCall> codex_turn_calls(Store& st, double since, double until);

// The last Codex model call of each session with a call in
// since <= ts <= until (`turn` left empty).
std::vector<CodexCall> codex_last_calls(Store& st, double since, double until);

}  // namespace quelm::store
