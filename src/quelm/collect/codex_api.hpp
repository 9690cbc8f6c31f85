// Codex app-server client: reads Codex's "limit resets" (free credits that
// reset the 5-hour and weekly windows, each with an expiry) and, from the same
// answer, the current rate limits; lists and reminds about them; redeems one
// on request with an idempotency key, so that a retried redeem cannot spend
// two credits.
//
// Each request is one JSON-RPC conversation with `codex app-server` over its
// stdin and stdout: one JSON object per line in both directions. The Codex
// sign-in already on the machine is used; quelm never sees a token. Every
// conversation ends with the app-server killed and reaped.
//
// State is kv-only and shared by every process: "codex_api_next_ok",
// "codex_reset_credits" and "codex_redeem_pending".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelm/agents/codex.hpp"
#include "quelm/base/error.hpp"
#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::collect::codex_api {

inline constexpr double MIN_INTERVAL = 300;
inline constexpr double BUSY_INTERVAL = 60;
inline constexpr double BUSY_PCT = 75;
inline constexpr double ERROR_INTERVAL = 3600;
inline constexpr double TIMEOUT = 25;  // one conversation, from start to answer
inline constexpr double WORKS_TTL = agents::codex::WORKS_TTL;
inline constexpr double PENDING_TTL = 3600;
inline constexpr double REMIND_BEFORE_S = 14400;

inline constexpr const char* NO_BINARY = "no codex binary found (set QUELM_CODEX_BIN)";
inline constexpr const char* NOT_READABLE = "limit resets not readable (run `quelm poll-codex`)";
inline constexpr const char* NONE_TO_REDEEM = "no limit reset available to redeem";

// The four answers of a redeem, with the text shown to the user.
const std::vector<std::pair<std::string, std::string>>& OUTCOMES();
// The text of an outcome, or absent for an unknown one.
std::optional<std::string> outcome_text(const std::string& outcome);

// Finding Codex (shared with compaction, replies and tasks).
using agents::codex::candidates;
using agents::codex::find;
using agents::codex::runs;

struct Credit {
  std::string id;
  std::string title;
  std::optional<double> granted_at;
  std::optional<double> expires_at;
  Json to_json() const;  // {"id", "title", "granted_at", "expires_at"}
};

// A reading of the limit-reset credits: how many are available, the credits
// (soonest expiry first, those without expiry last) and when they were read.
struct Reading {
  int64_t count = 0;
  std::vector<Credit> credits;
  std::optional<double> ts;
  Json to_json() const;  // {"count", "credits", "ts"}
};

// One request to `{codex} app-server`: "initialize", "initialized", then
// `method` with `params` (sent only when given). Returns the answer's result
// (an empty object when it has none). Throws CodexError: "cannot start
// codex: ...", the server's error message (cut to 120 characters), "no
// response (timeout or not logged in)" when the output ends or `timeout`
// seconds pass first, "app-server: ..." for a failed read or write.
Json rpc(const std::filesystem::path& codex, const std::string& method = "account/rateLimits/read",
         const std::optional<Json>& params = std::nullopt, double timeout = TIMEOUT);

// The credits of an "account/rateLimits/read" result (only those "available"),
// or absent when the result does not report limit resets. `ts` stays absent.
std::optional<Reading> parse(const Json& result);

// Seconds until the next poll: BUSY_INTERVAL while a Codex window's newest
// reading (of a window that has not reset by `now`) is at BUSY_PCT or above,
// else MIN_INTERVAL.
double interval(store::Store& st, double now);

// One poll at `now`; never throws. Tries every candidate in turn, records
// the rate limits of the answer (source "api") and the reading, sets the next
// allowed time and commits. Returns a one-line status beginning
// "codex api: ". `force` skips the throttle.
std::string poll(store::Store& st, double now, bool force = false);

// The stored reading with the credits that expired by `now` dropped (and the
// count reduced accordingly), or absent when none is stored.
std::optional<Reading> load(store::Store& st, double now);

// Credits of `reading` that expire within `window` seconds after `now`, in
// the reading's order.
std::vector<Credit> expiring(const std::optional<Reading>& reading, double now,
                             double window = REMIND_BEFORE_S);

// "Mar 5 14:30" in local time; "never" for an absent or zero time.
std::string fmt_expiry(std::optional<double> ts);

// "Codex limit resets: ..." for `status`, the app and the dashboard, or
// absent without a reading.
std::optional<std::string> summary_line(const std::optional<Reading>& reading, double now);

// The limit-reset line of `status`: summary_line of the stored reading with
// expired credits dropped, or absent.
std::optional<std::string> status_line(store::Store& st, double now);

// Redeems the credit `credit_id` (absent: the server's choice) at `now` and
// returns the outcome ("reset", "nothingToReset", "noCredit",
// "alreadyRedeemed"). The idempotency key is stored and committed before
// anything is sent, and reused for the same credit within PENDING_TTL, so a
// retry after a lost answer repeats the same attempt. Throws CodexError.
std::string redeem(store::Store& st, const std::optional<std::string>& credit_id, double now);

// The dashboard's redeem of the soonest-expiring credit; never throws.
// {"ok", "outcome", "message", "credit"}, or {"error": text}. Reads the
// clock itself, since it polls before and after the redeem.
Json redeem_soonest(store::Store& st);

// The dashboard action: path "/api/codex/redeem" -> an action that opens its
// own store, runs redeem_soonest and closes the store.
std::map<std::string, std::function<Json()>> actions();

}  // namespace quelm::collect::codex_api
