// Claude usage poller: asks Claude's own usage endpoint with Claude Code's
// stored sign-in, so that readings keep coming while Claude Code is idle.
//
// quelm only reads Claude Code's credentials and never writes them; when the
// access token has expired it lets Claude Code renew its own sign-in by
// running one tiny `claude` request. The access token is never logged,
// printed or stored.
//
// Poll state lives in kv entries shared by every process that polls
// ("claude_api_ok", "claude_api_error", "claude_api_next_ok",
// "claude_api_backoff", "claude_refresh", "claude_refresh_next_ok"), so the
// throttle holds across the collector, `status --poll-claude` and the app.
#pragma once

#include <optional>
#include <string>

#include "quelm/agents/connect.hpp"
#include "quelm/base/error.hpp"
#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::collect::claude_api {

inline constexpr double MIN_INTERVAL = 180;    // spacing of polls, and of renewals after a success
inline constexpr double MAX_BACKOFF = 1800;    // longest wait after HTTP 429
inline constexpr double REFRESH_RETRY = 3600;  // spacing of renewals after a failure
inline constexpr double STALE_AFTER = 1800;    // age from which readings count as stale
inline constexpr double REQUEST_TIMEOUT = 15;
inline constexpr double RENEW_TIMEOUT = 90;
inline constexpr const char* DEFAULT_URL = "https://api.anthropic.com/api/oauth/usage";
inline constexpr const char* FALLBACK_VERSION = "2.1.0";

// The endpoint address: $QUELM_CLAUDE_USAGE_URL when set and non-empty, else
// DEFAULT_URL.
std::string usage_url();

// The access token: $CLAUDE_CODE_OAUTH_TOKEN as it is, else the one in Claude
// Code's credential record (the OS credential store, else
// ~/.claude/.credentials.json), checked against its expiry at `now`. Throws
// ApiError with `auth` set when there is none usable.
std::string get_token(double now);

// One GET of the usage endpoint; the parsed JSON object. Throws ApiError:
// "HTTP {code}" (auth for 401 and 403, with retry_after), or
// "network/parse error: ..." for a failed exchange or an answer that is not a
// JSON object. `timeout` is the whole exchange in seconds.
Json fetch(const std::string& token, double timeout = REQUEST_TIMEOUT);

// Stores one usage answer taken at `t`: window readings (source "api"),
// extra-usage credit readings, kv "claude_money" and
// "claude_7d_window_start"; commits. Fields of the wrong form are skipped.
void record(store::Store& st, const Json& usage, double t);

// One poll at `now`; never throws. Returns a one-line status beginning
// "claude api: ". `force` skips only the throttle (it still sets the next
// allowed time). Commits what it stores.
std::string poll(store::Store& st, double now, bool force = false);

// Lets Claude Code renew its sign-in by running a tiny request (at most once
// per MIN_INTERVAL after a success and per REFRESH_RETRY after a failure);
// true when get_token now gives a token that differs from `rejected`.
// Records the attempt in kv and commits. `timeout` bounds the `claude` run.
bool refresh_with_claude(store::Store& st, double t,
                         const std::optional<std::string>& rejected = std::nullopt,
                         double timeout = RENEW_TIMEOUT);

// Time of the last successful poll, or absent.
std::optional<double> last_ok(store::Store& st);

// The staleness warning for `status`, `watch` and the dashboard, or absent
// while readings are fresh or the poller was never used.
std::optional<std::string> summary_line(store::Store& st, double now);

// True while the newest failure (not superseded by a success) was a
// credentials failure: the user has to sign in again.
bool needs_login(store::Store& st);

// Whether the user allowed the desktop app to poll; absent when never asked.
std::optional<bool> consent(store::Store& st);
// Stores the answer and commits.
void set_consent(store::Store& st, bool allowed);

// The process's one-click sign-in. After `claude auth login` succeeds it
// opens its own store, polls with force and reports whether a sign-in is
// still needed.
extern agents::Login LOGIN;

}  // namespace quelm::collect::claude_api
