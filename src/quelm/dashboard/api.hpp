// The JSON API: every user interface takes its data from here. Queries take
// an open (possibly read-only) Store and plain arguments and answer with
// JSON-ready values; route() picks the query for a request path.
#pragma once

#include <map>
#include <string>

#include "quelm/base/error.hpp"
#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::api {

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

// A number parameter: the given text as a decimal number, or the default;
// throws std::invalid_argument for text that is not a number.
double number_param(const Query& q, const std::string& name, double dflt);

}  // namespace quelm::api
