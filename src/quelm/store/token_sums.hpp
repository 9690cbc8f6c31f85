// Token sums: the token events added up per 15-minute bucket of UTC time,
// provider, model, project and session (table token_sums), so that a query
// over a month of events reads a few thousand sums instead of every event
// and its metadata. Triggers on token_events and event_meta keep the sums
// exact under every write: a new event, a counter raised by the merge by
// maximum, a project that arrives before or after its event or changes, a
// deleted event. A query over an arbitrary span combines the whole buckets
// inside it with the events of the bucket at its edge.
//
// A sum whose events have all gone (moved to another key or deleted) stays
// with n = 0 and zero counters; queries skip it.
//
// In the sums an absent model, project or session is stored as the integer
// 0 (the columns have no type affinity, so it never equals the text "0"):
// key columns of a WITHOUT ROWID table cannot hold null, and queries must
// still tell an absent value from an empty text as the queries over the
// events do.
//
// The same triggers count changes of the token events of Claude and of Codex
// and of cost_samples in data_rev: a revision that changes whenever the data
// does, from a random start so that a recreated file never repeats one.
// Other providers' events have no revision.
//
// Stores made before the sums existed get them empty on their first
// writable opening, with triggers that keep only the events already added
// up (ids up to a cursor in token_sums_fill); the collector then adds the
// older events in short batches (fill_token_sums), so no process holds the
// write lock for long, and swaps in the plain triggers when it is done.
// Until then queries read the events as before.
//
// Tables: token_sums, token_sums_fill, data_rev (written); token_events,
// event_meta (read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/store/sqlite.hpp"

namespace quelm::store {

// Length of a bucket. Every time zone in use has an offset of a whole number
// of quarter hours, so a bucket lies within one local hour; queries check
// each bucket they label with a local hour anyway.
inline constexpr int64_t TOKEN_BUCKET_S = 900;

// SQL for the bucket of the time expression `ts`: the time rounded to whole
// milliseconds as SQLite's date functions round it, in whole buckets since
// 1970. The events of one bucket (from 1970 on) therefore share the whole
// second range [bucket * 900, bucket * 900 + 899] that the date functions
// see, and the bucket never decreases as the time grows.
std::string token_bucket_sql(std::string_view ts);

// Spans whose start lies in [TOKEN_SUMS_FROM, TOKEN_SUMS_UNTIL) are read
// from the sums; others (the distant past or future, where buckets of the
// rounding above are not 900 seconds wide) read the events.
inline constexpr double TOKEN_SUMS_FROM = 1.0;
inline constexpr double TOKEN_SUMS_UNTIL = 1e11;
// Any event of the bucket of a start `since` within that range lies before
// since + TOKEN_EDGE_S.
inline constexpr double TOKEN_EDGE_S = 2.0 * TOKEN_BUCKET_S;

// Whether a query over the events with ts >= `since` can read the sums:
// they are ready and `since` lies in the range above.
bool token_sums_serve(Db& db, double since);

// SQL of a subquery whose rows stand for the token events with ts >= ?1
// (and, with `one_provider`, of provider ?2): the sums of the whole buckets
// after the one holding ?1, and the events of that bucket from ?1 on. Its
// columns are `columns`, among provider, model, project, session (null when
// absent), time (the bucket's first second for a sum, ts for an event),
// input, output, cache_read, cache_write, reasoning. A sum that left the
// range of 64-bit integers reads as a floating-point number; a query that
// meets one reads the events instead.
std::string token_rows_since_sql(const std::vector<std::string>& columns, bool one_provider);
// The second part alone: the events of the bucket holding ?1, from ?1 on.
std::string token_edge_rows_sql(const std::vector<std::string>& columns, bool one_provider);

enum class TokenSumsState {
  Absent,   // a file not yet opened writable by this version
  Filling,  // older events are still being added up
  Ready,
};
TokenSumsState token_sums_state(Db& db);

// Whether every table and trigger of the sums and revisions exists.
bool token_sums_present(Db& db);

// Creates the sums, the revision table and their triggers inside the
// caller's write transaction. A file that holds no token event gets ready
// sums; otherwise the sums start empty and fill_token_sums adds the stored
// events.
void create_token_sums(Db& db);

// Adds up to `rows` more of the events stored before the sums existed,
// inside the caller's write transaction; once none is left, swaps in the
// plain triggers. Returns true when the sums are ready (also when they were
// already).
bool fill_token_sums(Db& db, int64_t rows);

// Before an ingestion into an empty token_events (a first pass, or one after
// rebuild): leaves the events to fill_token_sums afterwards, which adds them
// up in one read instead of one sum per event (half the cost of the sums).
// Inside the caller's write transaction; true when deferred.
bool defer_token_sums(Db& db);
// Whether defer_token_sums would defer: ready sums and no event (a read).
bool token_sums_deferrable(Db& db);

// Number of stored events the sums do not hold yet (0 when ready).
int64_t token_sums_unfilled(Db& db);

// Deletes every token event, its metadata and their sums inside the
// caller's write transaction, without running the triggers once per row,
// and leaves the sums ready (and empty). Revisions of token events move on.
void delete_all_token_events(Db& db);

// The revision of `name` ("token_events:claude", "token_events:codex" or
// "cost_samples"):
// absent before the first change, or when the file has no revision table.
// `present` tells the two apart.
struct Revision {
  bool present = false;  // the file keeps revisions
  std::optional<int64_t> rev;
};
Revision data_revision(Db& db, const std::string& name);

}  // namespace quelm::store
