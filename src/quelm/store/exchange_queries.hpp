// The statements of export and import between machines.
//
// Tables: limit_samples, credit_samples, cost_samples, token_events,
// event_meta (read for export; cost_samples written on import), and the
// connection's temporary table exchange_pending_limits, which holds an
// import's quota readings until they are stored in time order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quelm/store/db.hpp"

namespace quelm::store {

// Rows of the four tables that an exchange carries.
struct ExchangeCounts {
  int64_t limit_samples = 0;
  int64_t credit_samples = 0;
  int64_t cost_samples = 0;
  int64_t token_events = 0;
};
ExchangeCounts exchange_row_counts(Store& st);

// Puts the connection's temporary storage (sorts of large results,
// temporary tables) in files instead of memory, which stores open with so
// that hooks and reports sort in memory: an export sorts whole tables and an
// import keeps its readings aside, and neither may grow the process with the
// store or the file. Call outside a transaction; the connection's temporary
// tables are dropped.
void use_temp_files(Store& st);

// ------------------------------------------------------------- export ---
// Each reader calls `row` once per row with ts >= since, in time order.
// The rows are read through one statement: memory does not grow with the
// table (SQLite sorts a large result in temporary files).

struct ExportLimit {
  double ts = 0;
  std::string provider, win;
  double used_pct = 0;
  std::optional<double> resets_at;
  std::string source;
};
void each_limit_sample(Store& st, double since, const std::function<void(const ExportLimit&)>& row);

struct ExportCredit {
  double ts = 0;
  std::string provider, key;
  std::optional<double> value;
  std::string source;
};
void each_credit_sample(Store& st, double since,
                        const std::function<void(const ExportCredit&)>& row);

struct ExportCost {
  double ts = 0;
  std::string session;
  double cost = 0;
};
void each_cost_sample(Store& st, double since, const std::function<void(const ExportCost&)>& row);

// A token event with its project (absent when event_meta has none, or an
// empty one).
struct ExportToken {
  TokenRow row;
  std::optional<std::string> project;
};
void each_token_event(Store& st, double since, const std::function<void(const ExportToken&)>& row);

// ------------------------------------------------------------- import ---

// Stores a session's cost reading unless one of the same (session, ts) is
// stored; unlike Store::add_cost_sample, no reading is left out for being
// close to the session's newest. True when a row was added.
bool insert_cost_sample(Store& st, double ts, const std::string& session, double cost);

// The quota readings of one import waiting to be stored in time order, kept
// in a temporary table of the connection (in SQLite's temporary storage, not
// in memory). begin_pending_limits() empties it; the caller has begun the
// write transaction, and a rollback takes the pending rows with it.
void begin_pending_limits(Store& st);
void add_pending_limit(Store& st, const std::string& provider, const std::string& win, double ts,
                       double used_pct, std::optional<double> resets_at);
// Each pending reading by time (equal times in the order added), then empties the table.
void take_pending_limits(Store& st, const std::function<void(const ExportLimit&)>& row);

}  // namespace quelm::store
