// Expensive prompts and idle threads (Codex only): prompts whose answer was
// short but whose token bill was large, each explained in plain words with
// tips, and threads idle long enough for their history to have left the
// provider's prompt cache.
//
// Every model call carries the whole conversation so far; the provider serves
// it from its cache only for a while, so the first call after a long pause
// reads the whole history at the uncached price (a cold call), and a prompt
// that makes many calls pays for the history on each of them. The Codex logs
// tag every call with the turn id of its prompt, which groups calls into
// prompts.
//
// A prompt's share of the 5-hour meter is given only when a reading of the
// same window exists just before it started, and only as an upper bound
// (other sessions may have added to the rise).
//
// Everything is a read of the store as of `now`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::money::waste {

inline constexpr const char* PROVIDER = "codex";
inline constexpr double CACHE_TTL_S = 3600;       // idle this long: the cache is gone
inline constexpr int64_t BIG_CONTEXT = 100000;    // tokens of history of a long thread
inline constexpr int64_t COLD_UNCACHED = 50000;   // least fresh input of a cold first call
inline constexpr double COLD_CACHED_SHARE = 0.5;  // cached share under which it is cold
inline constexpr int64_t SMALL_ANSWER = 3000;     // output tokens of a small answer
inline constexpr int64_t MIN_TOTAL = 250000;      // least total tokens to be flagged
inline constexpr double NOTE_PCT = 5.0;           // 5-hour points worth mentioning
inline constexpr double ALERT_WINDOW_S = 1800;    // alerted on until this long after its end
inline constexpr double SETTLE_S = 60;            // and not before this long after it
inline constexpr int MIN_COLD_SAMPLES = 3;        // measured cold prompts for a typical cost
inline constexpr double ALERT_REACH_S = 21600;    // prompts the alerts look at
inline constexpr const char* ADVICE =
    "For a quick question, start a new thread (or run the command yourself, e.g. git status).";

// One prompt: the model calls of one turn of one session.
struct Prompt {
  std::string turn;
  std::string session;
  std::string project;  // of its first call; "" when unknown
  double start = 0;     // its first call
  double end = 0;       // its last call
  int calls = 0;
  int64_t uncached = 0;  // fresh input tokens
  int64_t cached = 0;    // cached input tokens
  int64_t output = 0;
  int64_t ctx = 0;                    // largest context of one call (fresh + cached input)
  std::optional<double> idle_before;  // since the session's previous call
  bool cold = false;                  // its first call found the cache expired
  int64_t first_uncached = 0;
  int64_t total = 0;                // uncached + cached + output
  bool parallel = false;            // another session made a call during it
  std::optional<double> pct;        // 5-hour points the meter rose across it
  bool flagged = false;             // much spent for a small answer
  std::vector<std::string> causes;  // flagged prompts only
  // {"turn", "session", "project", "start", "end", "calls", "uncached",
  //  "cached", "output", "ctx", "idle_before", "cold", "first_uncached",
  //  "total", "parallel", "pct", "flagged", "causes"}
  Json to_json() const;
};

// Every Codex prompt with a turn id whose calls lie in [start, now], in order
// of first call. A failing query gives none.
std::vector<Prompt> turns(store::Store& st, double start, double now);

// Why a prompt cost much, what to do about it, and its one-line summary.
std::vector<std::string> causes(const Prompt& p);
std::vector<std::string> tips(const Prompt& p);
std::string headline(const Prompt& p);

// The median 5-hour cost of prompts that started cold, measured and not run
// beside another session; absent with fewer than MIN_COLD_SAMPLES of them.
struct ColdCost {
  double median_pct;
  int n;
};
std::optional<ColdCost> cold_start_cost(const std::vector<Prompt>& prompts);

// A thread whose next prompt will re-read a long history uncached.
struct IdleThread {
  std::string session;
  std::string project;  // of its last call
  double last = 0;      // its last call
  double idle = 0;      // seconds since
  int64_t ctx = 0;      // context of its last call
  std::optional<double> typical_pct;
  // {"session", "project", "last", "idle", "ctx", "typical_pct"}
  Json to_json() const;
};
// Codex sessions with calls in the last `days` days, idle at least
// CACHE_TTL_S with a context of at least BIG_CONTEXT, largest context first.
std::vector<IdleThread> idle_threads(store::Store& st, double now, double days = 7,
                                     const std::optional<ColdCost>& cost = std::nullopt);

// {"days", "prompts", "flagged", "flagged_tokens", "total_tokens", "items",
//  "idle", "cold_cost", "cache_ttl_s", "big_context", "advice"}: the prompts
// that ended in the last `days` days, the flagged ones (with "headline",
// "advice" and "tips"), latest end first, at most `limit`; at most 5 idle
// threads. The cold-start cost is measured over at least 30 days.
Json overview(store::Store& st, double now, double days = 7, int limit = 12);

// The prompts to alert on now: flagged, cold or worth NOTE_PCT points, ended
// between SETTLE_S and ALERT_WINDOW_S ago.
struct AlertItem {
  std::string turn;
  std::string title;
  std::string body;
};
std::vector<AlertItem> alerts(store::Store& st, double now);

// The `prompts` report of an overview.
std::vector<std::string> report_lines(const Json& overview);

}  // namespace quelm::money::waste
