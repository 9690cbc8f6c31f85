/*
 * Reads and writes the rows that move between machines: counts of the four exchanged tables,
 * readers that hand each row to a callback in time order, an import path for cost readings, and a
 * temporary table that holds imported quota readings. An import of limits calls
 * begin_pending_limits, then add_pending_limit once per reading, then take_pending_limits, which
 * replays the readings sorted and empties the table. Every statement goes through the Store's
 * connection, so the temporary table and the temp_store setting belong to that connection.
 */
#include "quelm/store/exchange_queries.hpp"

namespace quelm::store {

namespace {

int64_t count_of(Store& st, const std::string& sql) {
  auto s = st.conn().cached(sql);
  // A COUNT(*) with no GROUP BY yields exactly one row, so the 0 only covers a step that returns
  // nothing.
  return s->step() ? s->col_int(0) : 0;
}

}  // namespace

ExchangeCounts exchange_row_counts(Store& st) {
  ExchangeCounts c;
  c.limit_samples = count_of(st, "SELECT COUNT(*) FROM limit_samples");
  c.credit_samples = count_of(st, "SELECT COUNT(*) FROM credit_samples");
  c.cost_samples = count_of(st, "SELECT COUNT(*) FROM cost_samples");
  c.token_events = count_of(st, "SELECT COUNT(*) FROM token_events");
  return c;
}

void use_temp_files(Store& st) { st.conn().exec("PRAGMA temp_store = FILE"); }

void each_limit_sample(Store& st, double since,
                       const std::function<void(const ExportLimit&)>& row) {
  auto s = st.conn().prepare(
      "SELECT ts, provider, win, used_pct, resets_at, source FROM limit_samples WHERE ts >= ? "
      "ORDER BY ts");
  s.bind(1, since);
  // One ExportLimit is reused for every row and overwritten on each step, so a callback that keeps
  // a row past its call must copy it.
  ExportLimit r;
  while (s.step()) {
    r.ts = s.col_double(0);
    r.provider = s.col_text(1);
    r.win = s.col_text(2);
    r.used_pct = s.col_double(3);
    // resets_at may be NULL in the table; col_opt_double gives an absent value then, not 0.
    r.resets_at = s.col_opt_double(4);
    r.source = s.col_text(5);
    row(r);
  }
}

void each_credit_sample(Store& st, double since,
                        const std::function<void(const ExportCredit&)>& row) {
  auto s = st.conn().prepare(
      "SELECT ts, provider, key, value, source FROM credit_samples WHERE ts >= ? ORDER BY ts");
  s.bind(1, since);
  ExportCredit r;
  while (s.step()) {
    r.ts = s.col_double(0);
    r.provider = s.col_text(1);
    r.key = s.col_text(2);
    // Unlike the used_pct of limit readings, value can be NULL here and is exported as absent.
    r.value = s.col_opt_double(3);
    r.source = s.col_text(4);
    row(r);
  }
}

void each_cost_sample(Store& st, double since, const std::function<void(const ExportCost&)>& row) {
  auto s =
      st.conn().prepare("SELECT ts, session, cost FROM cost_samples WHERE ts >= ? ORDER BY ts");
  s.bind(1, since);
  ExportCost r;
  while (s.step()) {
    r.ts = s.col_double(0);
    r.session = s.col_text(1);
    r.cost = s.col_double(2);
    row(r);
  }
}

void each_token_event(Store& st, double since, const std::function<void(const ExportToken&)>& row) {
  // The LEFT JOIN keeps events that have no event_meta row; their project column comes back NULL.
  auto s = st.conn().prepare(
      "SELECT t.id, t.ts, t.provider, t.session, t.model, t.input, t.output, t.cache_read, "
      "t.cache_write, t.reasoning, m.project FROM token_events t "
      "LEFT JOIN event_meta m ON m.id = t.id WHERE t.ts >= ? ORDER BY t.ts");
  s.bind(1, since);
  ExportToken r;
  while (s.step()) {
    r.row.id = s.col_text(0);
    r.row.ts = s.col_double(1);
    r.row.provider = s.col_text(2);
    r.row.session = s.col_opt_text(3);
    r.row.model = s.col_opt_text(4);
    r.row.input = s.col_int(5);
    r.row.output = s.col_int(6);
    r.row.cache_read = s.col_int(7);
    r.row.cache_write = s.col_int(8);
    r.row.reasoning = s.col_int(9);
    r.project = s.col_opt_text(10);
    // An empty project is turned into an absent one, so an event_meta project of '' is exported
    // like no project at all.
    if (r.project && r.project->empty()) r.project.reset();
    row(r);
  }
}

bool insert_cost_sample(Store& st, double ts, const std::string& session, double cost) {
  st.begin();
  auto s = st.conn().cached(
      "INSERT INTO cost_samples (ts, session, cost) VALUES (?, ?, ?) ON CONFLICT DO NOTHING");
  s->bind_all(ts, session, cost);
  s->run();
  // changes() counts the rows the insert touched; a conflicting row makes ON CONFLICT DO NOTHING
  // skip it, which leaves 0 and returns false.
  return st.conn().changes() > 0;
}

void begin_pending_limits(Store& st) {
  // IF NOT EXISTS lets a later import on the same connection reuse the table, and the DELETE below
  // clears rows left from an earlier one. The table has no source column.
  st.conn().exec(
      "CREATE TEMP TABLE IF NOT EXISTS exchange_pending_limits (ts REAL NOT NULL, provider TEXT "
      "NOT NULL, win TEXT NOT NULL, used_pct REAL NOT NULL, resets_at REAL)");
  st.conn().exec("DELETE FROM exchange_pending_limits");
}

void add_pending_limit(Store& st, const std::string& provider, const std::string& win, double ts,
                       double used_pct, std::optional<double> resets_at) {
  auto s = st.conn().cached(
      "INSERT INTO exchange_pending_limits (ts, provider, win, used_pct, resets_at) VALUES (?, ?, "
      "?, ?, ?)");
  s->bind_all(ts, provider, win, used_pct, resets_at);
  s->run();
}

void take_pending_limits(Store& st, const std::function<void(const ExportLimit&)>& row) {
  {
    // The braces end the reading statement before the table is emptied below.
    auto s = st.conn().prepare(
        "SELECT ts, provider, win, used_pct, resets_at FROM exchange_pending_limits ORDER BY ts, "
        "rowid");
    // r.source is never assigned, so every replayed reading carries an empty source.
    ExportLimit r;
    while (s.step()) {
      r.ts = s.col_double(0);
      r.provider = s.col_text(1);
      r.win = s.col_text(2);
      r.used_pct = s.col_double(3);
      r.resets_at = s.col_opt_double(4);
      row(r);
    }
  }
  st.conn().exec("DELETE FROM exchange_pending_limits");
}

}  // namespace quelm::store
