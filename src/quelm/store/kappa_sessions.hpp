// Kappa sessions: one row per session that reported a cost through the
// status-line hook (table kappa_sessions), with its highest reported cost,
// the time of its last report and, once priced, the list-price cost of its
// Claude token events up to that time. Kappa then adds up these rows instead
// of pricing the whole token history of every session on every change.
//
// Triggers keep the rows true under every write:
// - a new cost report raises the session's highest cost and last time; a
//   later last time takes the session's price away (it covers more events);
// - a changed or deleted report rebuilds the session's row from its reports;
// - a Claude token event of a session that is added, changed or deleted at
//   or before the session's last report takes the session's price away.
// A row without a price (or priced by other list prices, see `priced_by`) is
// priced by whoever reads it; the collector writes the prices back in short
// steps (price_sessions in money/pricing), so readers rarely price more than
// the sessions that are still reporting.
//
// The price of one session comes from the token sums (token_sums module)
// through their session index: the whole buckets before the one of its last
// report and the events of that bucket, so pricing a session reads its own
// sums only.
//
// Stores made before the table existed get it empty on their first writable
// opening, with its triggers, and a marker (kappa_sessions_fill) that the
// collector's upgrade steps work off: the rows of the sessions reported so
// far, added in session order, and the session index of the token sums.
// Until then kappa reads the reports themselves.
//
// Tables: kappa_sessions, kappa_sessions_fill (written); cost_samples,
// token_events, token_sums (read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/store/sqlite.hpp"

namespace quelm::store {

// Creates the table, its triggers and, for a file that already holds cost
// reports or token sums, the fill marker; quick whatever the file's size.
void create_kappa_sessions(Db& db);
// Whether the table and all its triggers exist.
bool kappa_sessions_present(Db& db);
// Whether the rows are complete and the sums can price a session.
bool kappa_sessions_ready(Db& db);
// Whether the fill is still to do.
bool kappa_sessions_filling(Db& db);
// One step of the fill inside the caller's write transaction: at most `rows`
// sessions. Returns true when nothing is left.
bool fill_kappa_sessions(Db& db, int64_t rows);

// Rebuilding the token events deletes them all at once: the triggers that
// would visit each are dropped before and made again after, with every
// session's price taken away.
void kappa_sessions_before_bulk_delete(Db& db);
void kappa_sessions_after_bulk_delete(Db& db);

struct KappaSession {
  std::string session;
  double reported = 0;  // highest reported cost
  double last_ts = 0;   // time of the last report
  // List-price cost of its events up to last_ts and the version of the list
  // prices it was computed with; absent while the session needs pricing.
  std::optional<double> priced;
  int64_t priced_by = 0;
};
// Every row, in session order.
std::vector<KappaSession> kappa_session_rows(Db& db);
// Keeps the price of a session whose row still has `last_ts` and no price.
void set_session_price(Db& db, const std::string& session, double last_ts, double priced,
                       int64_t priced_by);

// The sessions' reports as of `now` read from cost_samples themselves (for a
// time before the newest report, or before the table is ready): highest cost
// and last time of the reports with ts <= now, in session order.
std::vector<KappaSession> cost_reports_until(Db& db, double now);
// The first report after `after`, if any.
std::optional<double> next_cost_report_after(Db& db, double after);

// Token counts of one model.
struct ModelCounts {
  std::optional<std::string> model;
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
};
// The session's Claude token events with ts <= until, added up per model in
// GROUP BY order (absent model first), as TOTAL over the events gives them.
std::vector<ModelCounts> session_model_counts(Db& db, const std::string& session, double until);

// The same for many sessions at once, each with its own `until`, in one
// pass over the Claude token sums in their stored order: many sessions'
// sums lie scattered over the whole table, and fetching each through the
// session index costs a page read per sum. Sessions the sums cannot give
// exactly are counted from their events. One result per session, in order.
std::vector<std::vector<ModelCounts>> sessions_model_counts(
    Db& db, const std::vector<std::pair<std::string, double>>& sessions);

}  // namespace quelm::store
