// The plaintext documents the phone app displays. Each starts from one answer
// of the JSON API (the daily rollup from a few store queries instead) and
// keeps only the keys of its allow-list, so a field the API gains later does
// not leave the computer until a list here names it. Every snapshot carries
// "schema": SCHEMA; changing a shape means raising SCHEMA.
//
// The builders only read the store; they never touch the network or write.
// A builder that returns null has nothing to send now (a window without a
// forecast or samples, a day without activity).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::sync::snapshot {

inline constexpr int SCHEMA = 1;

// Span name to hours, for series and token snapshots; absent for other names.
std::optional<double> span_hours(std::string_view span);
// 1 to 16 characters, each a lower-case ASCII letter, a digit or "_": the
// window ids that may become part of a kind name.
bool window_name_ok(std::string_view win);

// The JSON API's answers that snapshots start from. The dashboard answers
// them and sits above this folder, so it registers its functions here
// (cli::install_sources); tests register their own. The guard overview
// defaults to guard::overview. A builder whose source is missing throws.
struct ApiSource {
  std::function<Json(store::Store&, double now)> status;
  std::function<Json(store::Store&, const std::string& provider, const std::string& win,
                     double hours, double now)>
      series;
  std::function<Json(store::Store&, double hours, double now)> tokens;
  std::function<Json(store::Store&, double days, double now)> savings;
  std::function<Json(store::Store&, double days, double now)> prompts;
  std::function<Json(store::Store&, double now)> guard;
  std::function<Json(store::Store&, double now)> audit;
};
void set_api_source(ApiSource source);

// The last component of a folder path; "(unknown)" stays; an empty path or
// one whose last component is empty gives null.
Json project_name(const Json& path);

// The builders, each over the API's answer as of `now` (cleaned: NaN and
// infinities become null) and reduced to its allow-list.
Json status_snapshot(store::Store& st, double now);
Json series_snapshot(store::Store& st, const std::string& provider, const std::string& win,
                     const std::string& span, double now);
Json tokens_snapshot(store::Store& st, const std::string& span, bool projects, double now);
Json savings_snapshot(store::Store& st, double now, int days = 30);
Json prompts_snapshot(store::Store& st, double now, int days = 7, bool projects = false);
Json guard_snapshot(store::Store& st, double now);
Json audit_snapshot(store::Store& st, double now);
// One local calendar day ("YYYY-MM-DD") from the store; null without token
// events and readings that day.
Json rollup_snapshot(store::Store& st, const std::string& day, bool projects = false);
Json alert_snapshot(const std::string& key, const std::string& level, const std::string& provider,
                    const std::string& title, const std::string& body, double ts);

// The local day's bounds [start, end): local midnight of the day and of the
// next (23 or 25 hours across a daylight-saving change). Throws
// std::invalid_argument for text that is not a valid ISO date.
std::pair<double, double> day_bounds(const std::string& day);

// The reductions themselves, over an API answer already in hand.
Json reduce_status(const Json& api);
Json reduce_series(const Json& api, const std::string& provider, const std::string& win,
                   const std::string& span);
Json reduce_tokens(const Json& api, const std::string& span, bool projects);
Json reduce_savings(const Json& api);
Json reduce_prompts(const Json& api, bool projects);
Json reduce_guard(const Json& overview);
Json reduce_audit(const Json& api);

}  // namespace quelm::sync::snapshot
