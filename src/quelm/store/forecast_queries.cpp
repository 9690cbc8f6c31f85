/*
 * Queries limit readings, the forecast log and alert keys for the forecaster. Several readers take
 * a Readings choice: Local adds source != 'import' to the WHERE clause, so only readings taken on
 * this machine count, and All runs the same query without that filter or, for limit_readings,
 * hands off to Store::limit_samples. Each statement is bound with bind_all in parameter order. The
 * readers return plain vectors or optionals, and the only writer is insert_forecast_log.
 */
#include "quelm/store/forecast_queries.hpp"

#include <algorithm>
#include <tuple>

namespace quelm::store {

std::vector<LimitRow> limit_readings(Store& st, const std::string& provider, const std::string& win,
                                     double since, Readings which) {
  // Only Local is answered by the query below.
  if (which == Readings::All) return st.limit_samples(provider, win, since);
  std::vector<LimitRow> out;
  auto s = st.conn().cached(
      "SELECT ts, used_pct, resets_at FROM limit_samples WHERE provider = ? AND win = ? AND ts >= "
      "? AND source != 'import' ORDER BY ts");
  s->bind_all(provider, win, since);
  while (s->step()) out.push_back({s->col_double(0), s->col_double(1), s->col_opt_double(2)});
  return out;
}

std::optional<LimitRow> newest_limit_reading_before(Store& st, const std::string& provider,
                                                    const std::string& win, double since,
                                                    double before, Readings which) {
  auto s = st.conn().cached(
      which == Readings::All
          ? "SELECT ts, used_pct, resets_at FROM limit_samples WHERE provider = ? AND win = ? "
            "AND ts >= ? AND ts < ? ORDER BY ts DESC LIMIT 1"
          : "SELECT ts, used_pct, resets_at FROM limit_samples WHERE provider = ? AND win = ? "
            "AND ts >= ? AND ts < ? AND source != 'import' ORDER BY ts DESC LIMIT 1");
  s->bind_all(provider, win, since, before);
  // before is exclusive: with readings at 100, 200 and 300, since 0 and before 300 give the
  // reading at 200.
  if (s->step()) return LimitRow{s->col_double(0), s->col_double(1), s->col_opt_double(2)};
  return std::nullopt;
}

std::vector<LimitRow> limit_readings_without_reset(Store& st, const std::string& provider,
                                                   const std::string& win, double since,
                                                   Readings which) {
  std::vector<LimitRow> out;
  auto s = st.conn().cached(
      which == Readings::All
          ? "SELECT ts, used_pct FROM limit_samples WHERE provider = ? AND win = ? AND ts >= ? "
            "ORDER BY ts"
          : "SELECT ts, used_pct FROM limit_samples WHERE provider = ? AND win = ? AND ts >= ? "
            "AND source != 'import' ORDER BY ts");
  s->bind_all(provider, win, since);
  while (s->step()) out.push_back({s->col_double(0), s->col_double(1), std::nullopt});
  return out;
}

std::optional<double> limit_reset_at(Store& st, const std::string& provider, const std::string& win,
                                     double ts) {
  // ts is matched exactly, so the caller must pass a time read back from the table; a time that
  // differs in its last bit finds nothing.
  auto s = st.conn().cached(
      "SELECT resets_at FROM limit_samples WHERE provider = ? AND win = ? AND ts = ?");
  s->bind_all(provider, win, ts);
  // A matching row can still have a NULL resets_at, which also returns absent.
  if (s->step()) return s->col_opt_double(0);
  return std::nullopt;
}

std::optional<double> first_reading_at_limit(Store& st, const std::string& provider,
                                             const std::string& win, double since, double resets_lo,
                                             double resets_hi, double min_used) {
  // BETWEEN includes both bounds: with resets_lo 1000 and resets_hi 1060, readings whose reset
  // time is 1000 or 1060 both qualify.
  auto s = st.conn().cached(
      "SELECT ts FROM limit_samples WHERE provider = ? AND win = ? AND ts >= ? "
      "AND resets_at BETWEEN ? AND ? AND used_pct >= ? ORDER BY ts LIMIT 1");
  s->bind_all(provider, win, since, resets_lo, resets_hi, min_used);
  if (s->step()) return s->col_double(0);
  return std::nullopt;
}

std::vector<std::pair<double, double>> limit_peaks_by_reset(Store& st, const std::string& provider,
                                                            const std::string& win) {
  std::vector<std::pair<double, double>> out;
  // Grouping by reset time gives one pair per distinct reset: readings (500, 40), (500, 70) and
  // (900, 10) give (500, 70) and (900, 10).
  auto s = st.conn().prepare(
      "SELECT resets_at, MAX(used_pct) FROM limit_samples WHERE provider = ? AND win = ? AND "
      "resets_at IS NOT NULL GROUP BY resets_at ORDER BY resets_at");
  s.bind_all(provider, win);
  while (s.step()) out.emplace_back(s.col_double(0), s.col_double(1));
  return out;
}

void insert_forecast_log(Store& st, const ForecastLogRow& row) {
  // A row whose key is already logged is skipped silently, so the first projection for that key
  // stays.
  auto s = st.conn().cached(
      "INSERT INTO forecast_log (ts, provider, win, resets_at, used, projected, rate, "
      "confidence, level) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
  s->bind_all(row.ts, row.provider, row.win, row.resets_at, row.used, row.projected, row.rate,
              row.confidence, row.level);
  s->run();
}

std::vector<ForecastLogRow> forecast_log_reset_before(Store& st, double resets_before) {
  std::vector<ForecastLogRow> out;
  // The SELECT has no ORDER BY; the order is set by the sort below.
  auto s = st.conn().prepare(
      "SELECT ts, provider, win, resets_at, used, projected, confidence FROM forecast_log WHERE "
      "resets_at < ?");
  s.bind(1, resets_before);
  while (s.step()) {
    ForecastLogRow r;
    r.ts = s.col_double(0);
    r.provider = s.col_text(1);
    r.win = s.col_text(2);
    r.resets_at = s.col_double(3);
    r.used = s.col_double(4);
    r.projected = s.col_double(5);
    // A NULL confidence becomes the empty string.
    r.confidence = s.col_opt_text(6).value_or("");
    out.push_back(std::move(r));
  }
  // Read in key order and sorted here: SQLite's sorter took longer over a
  // year of logged rows than the whole scoring of them.
  std::sort(out.begin(), out.end(), [](const ForecastLogRow& a, const ForecastLogRow& b) {
    // Rows are compared by ts, then provider, then window name.
    return std::tie(a.ts, a.provider, a.win) < std::tie(b.ts, b.provider, b.win);
  });
  return out;
}

ForecastLogExtent forecast_log_extent(Store& st) {
  // An aggregate without GROUP BY returns one row even on an empty table: COUNT 0, and a NULL MIN
  // that leaves first_ts absent.
  auto s = st.conn().prepare("SELECT COUNT(*), MIN(ts) FROM forecast_log");
  ForecastLogExtent out;
  if (s.step()) {
    out.rows = s.col_int(0);
    out.first_ts = s.col_opt_double(1);
  }
  return out;
}

std::vector<std::string> alert_state_keys(Store& st) {
  std::vector<std::string> out;
  // ';' is the ASCII character right after ':', so this range takes exactly the keys that begin
  // with "alert:".
  auto q = st.conn().cached("SELECT key FROM kv WHERE key >= 'alert:' AND key < 'alert;'");
  while (q->step()) out.push_back(q->col_text(0));
  return out;
}

}  // namespace quelm::store
