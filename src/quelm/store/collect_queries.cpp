#include "quelm/store/collect_queries.hpp"

#include "quelm/store/upgrade.hpp"

namespace quelm::store {

std::optional<double> newest_claude_api_reading(Db& db) {
  // Without limit_api (files made before it) the readings table would be read
  // whole; such files get api_readings once the collector has filled it.
  auto s = db.cached(
      api_readings_source(db) == ApiReadings::Table
          ? "SELECT MAX(ts) FROM api_readings WHERE provider = 'claude'"
          : "SELECT MAX(ts) FROM limit_samples WHERE provider = 'claude' AND source = 'api'");
  if (s->step()) return s->col_opt_double(0);
  return std::nullopt;
}

std::optional<double> newest_window_reading(Db& db, const std::string& provider,
                                            const std::string& win) {
  auto s = db.cached("SELECT MAX(ts) FROM limit_samples WHERE provider = ? AND win = ?");
  s->bind_all(provider, win);
  if (s->step()) return s->col_opt_double(0);
  return std::nullopt;
}

std::vector<WindowReading> newest_codex_readings(Db& db) {
  std::vector<WindowReading> out;
  // The join keeps, per Codex window, the rows at that window's newest ts; two rows sharing that
  // ts both come back.
  auto s = db.cached(
      "SELECT l.used_pct, l.resets_at FROM limit_samples l JOIN "
      "(SELECT win, MAX(ts) AS ts FROM limit_samples WHERE provider = 'codex' GROUP BY win) n "
      "ON l.provider = 'codex' AND l.win = n.win AND l.ts = n.ts");
  while (s->step()) out.push_back({s->col_double(0), s->col_opt_double(1)});
  return out;
}

namespace {

std::optional<int64_t> pragma(Db& db, const char* name) {
  Stmt s = db.prepare(std::string("PRAGMA ") + name);
  if (!s.step()) return std::nullopt;
  return s.col_int(0);
}

}  // namespace

std::optional<CacheSettings> cache_settings(Db& db) {
  auto cache = pragma(db, "cache_size");
  auto checkpoint = pragma(db, "wal_autocheckpoint");
  // Both values are needed; either one missing makes the whole pair absent.
  if (!cache || !checkpoint) return std::nullopt;
  return CacheSettings{*cache, *checkpoint};
}

void set_cache_settings(Db& db, const CacheSettings& s) {
  // The values go into the statement text as numbers; a negative cache_size such as -16000 keeps
  // its sign and so still means KiB.
  db.exec("PRAGMA cache_size=" + std::to_string(s.cache_size));
  db.exec("PRAGMA wal_autocheckpoint=" + std::to_string(s.wal_autocheckpoint));
}

}  // namespace quelm::store
