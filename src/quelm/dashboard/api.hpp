// The JSON API: every user interface takes its data from here. Queries take
// an open (possibly read-only) Store and plain arguments and answer with
// JSON-ready values; route() picks the query for a request path.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quelm/base/error.hpp"
#include "quelm/base/json.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"

namespace quelm::dashboard::api {

using Query = std::map<std::string, std::string>;

// The answer for a GET path; throws NotFound for a path no query answers and
// std::invalid_argument for a number parameter that is not a number.
Json route(store::Store& st, const std::string& path, const Query& query);

// A copy with every NaN or infinity (at any depth) replaced by null.
Json clean(const Json& v);

// {"state": "never" | "running" | "stale", "age": seconds or null}
Json collector_state(store::Store& st, double now);

// UI preferences kept in ui.json in the data folder.
Json ui_prefs();
Json set_ui_prefs(const Json& changes);

// Recent alerts and collector errors from collector.log.
Json api_log();
// The same over given text (the log's contents), for tests and callers that
// already hold it.
Json log_view(const std::string& text);

// Most points a chart series carries.
inline constexpr size_t SERIES_POINTS = 700;

// Forecasts of every window with their runway, the horizon, money, credits,
// sign-in and version state: everything the page's header and cards show.
Json api_status(store::Store& st, forecast::ResetMode reset_mode, double now);
// One window's readings of the last `hours` (thinned to SERIES_POINTS) and its forecast.
Json api_series(store::Store& st, const std::string& provider, const std::string& win, double hours,
                double now);
// Readings kept when a series is thinned: the last of each of `points` equal
// steps of the series' span.
std::vector<store::LimitRow> thin_series(const std::vector<store::LimitRow>& rows, size_t points);
// Token use by hour (up to 48 h) or local day, with API-equivalent dollars, and the largest
// projects.
Json api_tokens(store::Store& st, double hours, double now);

// The savings estimate of the last `days` days (limited to 1..365).
Json api_savings(store::Store& st, double days, double now);
// Expensive Codex prompts and idle threads of the last `days` days (limited
// to 1..90).
Json api_prompts(store::Store& st, double days, double now);

// A number parameter: the given text as a decimal number, or the default;
// throws std::invalid_argument for text that is not a number.
double number_param(const Query& q, const std::string& name, double dflt);

}  // namespace quelm::dashboard::api
