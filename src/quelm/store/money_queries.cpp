/*
 * Runs the money subsystem's read-only SQL over credit_samples, token_events, event_meta,
 * limit_samples and forecast_log: each function binds its range, steps a statement and gathers
 * rows into a plain struct, vector or optional. Statements come through the connection's cached(),
 * so repeated calls reuse a prepared statement. Only the per-model Claude totals take a second
 * route: without a session they first try the token sums and fall back to grouping token_events.
 * Ranges include both ends unless the SQL shows an open start (next and last event, window
 * reached) or an open end (event count, forecasts).
 */
#include "quelm/store/money_queries.hpp"

#include <map>

#include "quelm/store/token_sums.hpp"

namespace quelm::store {

namespace {

// claude_token_sums_by_model of every session from the token sums: absent
// when they cannot answer exactly (a start they do not serve, a Claude event
// after `end`, which the sums would count, or a total that is not a 64-bit
// integer). The counts are added as integers and turned into numbers at the
// end, as TOTAL over the events gives them; models come in GROUP BY order.
std::optional<std::vector<ModelTokenSums>> model_sums_from_sums(Store& st, double start,
                                                                double end) {
  // A start the sums cannot serve makes the caller count the events instead.
  if (!token_sums_serve(st.conn(), start)) return std::nullopt;
  {
    // The sums have no upper time bound, so any Claude event after `end` would be counted with the
    // rest; finding one such row is enough to give up.
    auto later =
        st.conn().cached("SELECT 1 FROM token_events WHERE provider = 'claude' AND ts > ? LIMIT 1");
    later->bind(1, end);
    if (later->step()) return std::nullopt;
  }
  // Rows come from the sums query for these columns, bound below as start, then provider; one
  // model can appear on many rows, so they are added up here.
  auto q = st.conn().prepare(
      "SELECT model, input, output, cache_read, cache_write FROM (" +
      token_rows_since_sql({"model", "input", "output", "cache_read", "cache_write"}, true) + ")");
  q.bind_all(start, "claude");
  // n[0..3] follow the selected count columns: input, output, cache_read, cache_write.
  struct Counts {
    int64_t n[4] = {0, 0, 0, 0};
  };
  // Absent models first, as SQLite's GROUP BY puts null first.
  std::optional<Counts> absent;
  std::map<std::string, Counts> models;
  while (q.step()) {
    // Null-model rows share one slot made on first use; named models go into a std::map, which
    // keeps names in byte order, the order GROUP BY gives text.
    Counts& c = q.is_null(0) ? (absent ? *absent : absent.emplace()) : models[q.col_text(0)];
    for (int k = 0; k < 4; ++k) {
      // A stored real cannot be added exactly as an integer, so one makes the whole answer absent.
      if (q.is_real(k + 1)) return std::nullopt;
      // A sum past the 64-bit range (say 2^63 - 1 plus 1) also gives up rather than wrap.
      if (__builtin_add_overflow(c.n[k], q.col_int(k + 1), &c.n[k])) return std::nullopt;
    }
  }
  // Converting once at the end gives the same numbers as TOTAL over the events, as long as the
  // integer sums fit.
  auto row = [](std::optional<std::string> model, const Counts& c) {
    return ModelTokenSums{std::move(model), static_cast<double>(c.n[0]),
                          static_cast<double>(c.n[1]), static_cast<double>(c.n[2]),
                          static_cast<double>(c.n[3])};
  };
  std::vector<ModelTokenSums> out;
  // The absent model goes first, matching the null-first order of the event-based path.
  if (absent) out.push_back(row(std::nullopt, *absent));
  for (const auto& [model, c] : models) out.push_back(row(model, c));
  return out;
}

}  // namespace

// Null values are skipped; readings come oldest first.
std::vector<CreditReading> balance_readings(Store& st, const std::string& provider, double since,
                                            double until) {
  std::vector<CreditReading> out;
  auto s = st.conn().cached(
      "SELECT ts, value FROM credit_samples WHERE provider = ? AND key = 'balance' "
      "AND ts >= ? AND ts <= ? AND value IS NOT NULL ORDER BY ts");
  s->bind_all(provider, since, until);
  while (s->step()) out.emplace_back(s->col_double(0), s->col_double(1));
  return out;
}

std::optional<double> lowest_balance(Store& st, const std::string& provider, double since,
                                     double until) {
  auto s = st.conn().cached(
      "SELECT MIN(value) FROM credit_samples WHERE provider = ? AND key = 'balance' "
      "AND ts >= ? AND ts <= ? AND value IS NOT NULL");
  s->bind_all(provider, since, until);
  // MIN yields one row even with no match, holding NULL, so the null check is what separates "no
  // reading" from a value.
  if (s->step() && !s->is_null(0)) return s->col_double(0);
  return std::nullopt;
}

// The newest is found by descending ts with LIMIT 1; null values are skipped, so an older non-null
// reading can be returned.
std::optional<double> newest_balance(Store& st, const std::string& provider, double until) {
  auto s = st.conn().cached(
      "SELECT value FROM credit_samples WHERE provider = ? AND key = 'balance' "
      "AND ts <= ? AND value IS NOT NULL ORDER BY ts DESC LIMIT 1");
  s->bind_all(provider, until);
  if (s->step()) return s->col_double(0);
  return std::nullopt;
}

std::vector<CreditReading> claude_extra_used_readings(Store& st, double since, double until) {
  std::vector<CreditReading> out;
  auto s = st.conn().cached(
      "SELECT ts, value FROM credit_samples WHERE provider = 'claude' AND key = 'extra_used' "
      "AND ts >= ? AND ts <= ? AND value IS NOT NULL ORDER BY ts");
  s->bind_all(since, until);
  while (s->step()) out.emplace_back(s->col_double(0), s->col_double(1));
  return out;
}

// TOTAL returns 0.0, not NULL, on no rows, so an empty range gives all zeros.
CodexTokenTotals codex_token_totals(Store& st, double start, double end) {
  auto s = st.conn().cached(
      "SELECT TOTAL(input), TOTAL(output), TOTAL(cache_read) FROM token_events "
      "WHERE provider = 'codex' AND ts >= ? AND ts <= ?");
  s->bind_all(start, end);
  if (!s->step()) return {};
  return {s->col_double(0), s->col_double(1), s->col_double(2)};
}

// One event object is reused: every field is reassigned on each row, including nulls, so `each`
// moving strings out leaves nothing stale for the next event.
void each_claude_token_event(Store& st, double from, double to,
                             const std::function<void(ClaudeTokenEvent&)>& each) {
  auto s = st.conn().cached(
      "SELECT ts, session, model, input, output, cache_read, cache_write FROM token_events "
      "WHERE provider = 'claude' AND ts >= ? AND ts <= ? ORDER BY ts");
  s->bind_all(from, to);
  ClaudeTokenEvent e;
  while (s->step()) {
    e.ts = s->col_double(0);
    e.session = s->col_opt_text(1);
    e.model = s->col_opt_text(2);
    e.input = s->col_double(3);
    e.output = s->col_double(4);
    e.cache_read = s->col_double(5);
    e.cache_write = s->col_double(6);
    each(e);
  }
}

// A session filter always reads the events, as the sums path takes no session; without one, the
// sums answer when they can and the SQL below runs only when they return absent.
std::vector<ModelTokenSums> claude_token_sums_by_model(Store& st, double start, double end,
                                                       const std::optional<std::string>& session) {
  if (!session) {
    if (auto out = model_sums_from_sums(st, start, end)) return std::move(*out);
  }
  // Built once per process; the two texts stay distinct, so each keeps its own cached statement.
  static const std::string base =
      "SELECT model, TOTAL(input), TOTAL(output), TOTAL(cache_read), TOTAL(cache_write) "
      "FROM token_events WHERE provider = 'claude' AND ts >= ? AND ts <= ?";
  static const std::string all = base + " GROUP BY model";
  static const std::string one = base + " AND session = ? GROUP BY model";
  auto s = st.conn().cached(session ? one : all);
  s->bind_all(start, end);
  // The session is the third parameter, after start and end.
  if (session) s->bind(3, *session);
  std::vector<ModelTokenSums> out;
  while (s->step())
    out.push_back({s->col_opt_text(0), s->col_double(1), s->col_double(2), s->col_double(3),
                   s->col_double(4)});
  return out;
}

// Strictly after `after`, so passing the time of one event gives the next distinct time.
std::optional<double> next_claude_token_event(Store& st, double after) {
  auto s = st.conn().cached(
      "SELECT ts FROM token_events WHERE provider = 'claude' AND ts > ? ORDER BY ts LIMIT 1");
  s->bind(1, after);
  if (s->step()) return s->col_double(0);
  return std::nullopt;
}

// The end is excluded, so counts of adjacent ranges [a, b) and [b, c) add up without counting an
// event at b twice.
int64_t claude_token_event_count(Store& st, double from, double before) {
  auto s = st.conn().cached(
      "SELECT COUNT(*) FROM token_events WHERE provider = 'claude' AND ts >= ? AND ts < ?");
  s->bind_all(from, before);
  return s->step() ? s->col_int(0) : 0;
}

bool codex_window_reached(Store& st, const std::string& win, double after, double until,
                          double min_used) {
  // Open at `after`, closed at `until`; one matching row is enough.
  auto s = st.conn().cached(
      "SELECT 1 FROM limit_samples WHERE provider = 'codex' AND win = ? AND ts > ? AND ts <= ? "
      "AND used_pct >= ? LIMIT 1");
  s->bind_all(win, after, until, min_used);
  return s->step();
}

// Takes the newest 7d row even when its resets_at is null; that gives absent rather than an older
// row's reset.
std::optional<double> newest_claude_weekly_reset(Store& st) {
  auto s = st.conn().cached(
      "SELECT resets_at FROM limit_samples WHERE provider = 'claude' AND win = '7d' "
      "ORDER BY ts DESC LIMIT 1");
  if (s->step()) return s->col_opt_double(0);
  return std::nullopt;
}

std::optional<double> credit_value_at(Store& st, const std::string& provider,
                                      const std::string& key, double until) {
  // Same lookup as newest_balance for any provider and key.
  auto s = st.conn().cached(
      "SELECT value FROM credit_samples WHERE provider = ? AND key = ? AND ts <= ? "
      "AND value IS NOT NULL ORDER BY ts DESC LIMIT 1");
  s->bind_all(provider, key, until);
  if (s->step()) return s->col_double(0);
  return std::nullopt;
}

std::vector<LoggedForecast> forecast_log_resets_between(Store& st, double from, double before) {
  std::vector<LoggedForecast> out;
  // Filtered by the window's reset time but ordered by the time the projection was logged.
  auto s = st.conn().cached(
      "SELECT ts, provider, win, resets_at, used, projected, level FROM forecast_log "
      "WHERE resets_at >= ? AND resets_at < ? ORDER BY ts");
  s->bind_all(from, before);
  while (s->step()) {
    LoggedForecast r;
    r.ts = s->col_double(0);
    r.provider = s->col_text(1);
    r.win = s->col_text(2);
    r.resets_at = s->col_double(3);
    r.used = s->col_double(4);
    r.projected = s->col_double(5);
    // A null level becomes "".
    r.level = s->col_opt_text(6).value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<double> forecast_log_first_ts(Store& st) {
  // MIN over an empty table yields NULL, read here as absent.
  auto s = st.conn().cached("SELECT MIN(ts) FROM forecast_log");
  if (s->step()) return s->col_opt_double(0);
  return std::nullopt;
}

std::vector<LimitRow> readings_of_reset(Store& st, const std::string& provider,
                                        const std::string& win, double since, double resets_at,
                                        double tol) {
  // The reset-time range is the index's (limit_resets); the few readings of
  // one window are then sorted by time. "+ts" keeps the planner off the
  // primary key's time range, which runs from the window's start to the
  // newest reading of the store (30 ms a window on a year of readings,
  // against 1 ms through the index).
  std::vector<LimitRow> out;
  auto s = st.conn().cached(
      "SELECT ts, used_pct, resets_at FROM limit_samples WHERE provider = ? AND win = ? "
      "AND resets_at >= ? AND resets_at <= ? AND +ts >= ? ORDER BY ts");
  // With resets_at 1000 and tol 60 the readings with reset times 940 to 1060 are taken, from
  // `since` on.
  s->bind_all(provider, win, resets_at - tol, resets_at + tol, since);
  while (s->step()) out.push_back({s->col_double(0), s->col_double(1), s->col_opt_double(2)});
  return out;
}

std::optional<double> last_token_event(Store& st, const std::string& provider, double after,
                                       double until) {
  // MAX yields NULL when nothing lies in the range, giving absent.
  auto s = st.conn().cached(
      "SELECT MAX(ts) FROM token_events WHERE provider = ? AND ts > ? AND ts <= ?");
  s->bind_all(provider, after, until);
  if (s->step()) return s->col_opt_double(0);
  return std::nullopt;
}

std::vector<CodexCall> codex_turn_calls(Store& st, double since, double until) {
  std::vector<CodexCall> out;
  // The inner join drops events without an event_meta row, and null or empty turns are excluded;
  // token counts are read as integers.
  auto s = st.conn().cached(
      "SELECT t.ts, t.session, m.turn, m.project, t.input, t.cache_read, t.output "
      "FROM token_events t JOIN event_meta m ON m.id = t.id "
      "WHERE t.provider = 'codex' AND t.ts >= ? AND t.ts <= ? AND m.turn IS NOT NULL "
      "AND m.turn != '' ORDER BY t.ts");
  s->bind_all(since, until);
  while (s->step()) {
    CodexCall c;
    c.ts = s->col_double(0);
    c.session = s->col_opt_text(1).value_or("");
    c.turn = s->col_text(2);
    c.project = s->col_opt_text(3).value_or("");
    c.input = s->col_int(4);
    c.cache_read = s->col_int(5);
    c.output = s->col_int(6);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CodexCall> codex_last_calls(Store& st, double since, double until) {
  // SQLite takes the bare columns of an aggregate query from the row that
  // holds the MAX, so each session's last call comes whole in one pass.
  std::vector<CodexCall> out;
  // Events without a session are left out; the LEFT JOIN keeps sessions whose last event has no
  // meta row, their project becoming "".
  auto s = st.conn().cached(
      "SELECT l.ts, l.session, m.project, l.input, l.cache_read, l.output FROM ("
      "SELECT id, MAX(ts) AS ts, session, input, cache_read, output FROM token_events "
      "WHERE provider = 'codex' AND ts >= ? AND ts <= ? AND session IS NOT NULL "
      "GROUP BY session) l LEFT JOIN event_meta m ON m.id = l.id");
  s->bind_all(since, until);
  while (s->step()) {
    CodexCall c;
    c.ts = s->col_double(0);
    c.session = s->col_text(1);
    c.project = s->col_opt_text(2).value_or("");
    c.input = s->col_int(3);
    c.cache_read = s->col_int(4);
    c.output = s->col_int(5);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quelm::store
