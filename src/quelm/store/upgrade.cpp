/*
 * Prepares and advances the upgrades of an older file that are too slow for one transaction.
 * prepare_upgrades adds only empty tables, triggers and a cursor row. upgrade_step then fills the
 * token sums, the poller readings and the kappa sessions in that order, one bounded step per call.
 * The poller readings' copy keeps its position as a key in api_readings_fill, and dropping that
 * table marks the copy complete; upgrade_state, upgrade_pending and api_readings_source read the
 * same markers.
 */
#include "quelm/store/upgrade.hpp"

#include <string>

#include "quelm/store/kappa_sessions.hpp"
#include "quelm/store/token_sums.hpp"

namespace quelm::store {

namespace {

bool exists(Db& db, const char* name) {
  auto s = db.cached("SELECT 1 FROM sqlite_master WHERE name = ?");
  s->bind(1, name);
  return s->step();
}

constexpr const char* API_TRIGGERS[] = {"api_readings_insert", "api_readings_delete",
                                        "api_readings_update"};

// The poller readings as their own small table. The triggers mirror every
// change of limit_samples at once; the fill copies the readings stored before
// in key order. A reading copied twice, or removed before the fill reaches
// it, comes out the same either way.
constexpr const char* API_READINGS = R"SQL(
CREATE TABLE IF NOT EXISTS api_readings (provider TEXT NOT NULL, ts REAL NOT NULL,
  win TEXT NOT NULL, PRIMARY KEY (provider, ts, win)) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS api_readings_insert AFTER INSERT ON limit_samples
WHEN NEW.source = 'api' BEGIN
  INSERT OR IGNORE INTO api_readings VALUES (NEW.provider, NEW.ts, NEW.win);
END;
CREATE TRIGGER IF NOT EXISTS api_readings_delete AFTER DELETE ON limit_samples
WHEN OLD.source = 'api' BEGIN
  DELETE FROM api_readings WHERE provider = OLD.provider AND ts = OLD.ts AND win = OLD.win;
END;
CREATE TRIGGER IF NOT EXISTS api_readings_update AFTER UPDATE ON limit_samples
WHEN OLD.source = 'api' OR NEW.source = 'api' BEGIN
  DELETE FROM api_readings WHERE provider = OLD.provider AND ts = OLD.ts AND win = OLD.win;
  INSERT OR IGNORE INTO api_readings SELECT NEW.provider, NEW.ts, NEW.win WHERE NEW.source = 'api';
END;
)SQL";

// True only when the table and all three triggers exist; otherwise prepare_upgrades runs the whole
// script again, whose IF NOT EXISTS clauses create just what is absent.
bool api_side_present(Db& db) {
  if (!exists(db, "api_readings")) return false;
  for (const char* t : API_TRIGGERS)
    if (!exists(db, t)) return false;
  return true;
}

// One step of copying the stored poller readings; true when done.
bool fill_api_readings(Db& db, int64_t rows) {
  if (!exists(db, "api_readings_fill")) return true;
  std::optional<std::string> provider, win;
  double ts = 0;
  {
    Stmt s = db.prepare("SELECT provider, win, ts FROM api_readings_fill");
    // A null provider is the cursor's first state, as prepare_upgrades inserts it, so the copy
    // starts at the first key.
    if (s.step() && !s.is_null(0)) {
      provider = s.col_text(0);
      win = s.col_text(1);
      ts = s.col_double(2);
    }
  }
  const std::string after = provider ? "(provider, win, ts) > (?1, ?2, ?3)" : "1";
  // The key of the last reading of this step, read from the key index alone.
  Stmt end = db.prepare("SELECT provider, win, ts FROM limit_samples WHERE " + after +
                        " ORDER BY provider, win, ts LIMIT 1 OFFSET ?4");
  if (provider) end.bind(1, *provider).bind(2, *win).bind(3, ts);
  // OFFSET rows - 1 lands on the rows-th key after the cursor: with rows = 500 the step spans keys
  // 1 to 500. The keys counted include readings of every source while the copy keeps only source
  // 'api', so a step may copy fewer readings than rows.
  end.bind(4, rows - 1);
  const bool last = !end.step();
  std::string upto = last ? "" : " AND (provider, win, ts) <= (?4, ?5, ?6)";
  Stmt copy = db.prepare(
      "INSERT OR IGNORE INTO api_readings SELECT provider, ts, win FROM limit_samples WHERE " +
      after + upto + " AND source = 'api'");
  if (provider) copy.bind(1, *provider).bind(2, *win).bind(3, ts);
  // end still holds its row here and at the cursor move below, so its key bounds this copy
  // inclusively and then becomes the next exclusive start.
  if (!last) copy.bind(4, end.col_text(0)).bind(5, end.col_text(1)).bind(6, end.col_double(2));
  copy.run();
  if (last) {
    db.exec("DROP TABLE api_readings_fill");
    return true;
  }
  Stmt move = db.prepare("UPDATE api_readings_fill SET provider = ?, win = ?, ts = ?");
  move.bind(1, end.col_text(0)).bind(2, end.col_text(1)).bind(3, end.col_double(2));
  move.run();
  return false;
}

}  // namespace

void prepare_upgrades(Db& db) {
  if (!token_sums_present(db)) create_token_sums(db);
  if (!kappa_sessions_present(db)) create_kappa_sessions(db);
  if (exists(db, "limit_api") || api_side_present(db)) return;
  db.exec(API_READINGS);
  bool any = false;
  {
    Stmt s = db.prepare("SELECT 1 FROM limit_samples LIMIT 1");
    any = s.step();
  }
  // An empty limit_samples needs no copy: the triggers already mirror every later reading, so the
  // table counts as complete at once.
  if (any)
    db.exec(
        "CREATE TABLE IF NOT EXISTS api_readings_fill (provider, win, ts); INSERT INTO "
        "api_readings_fill VALUES (NULL, NULL, NULL)");
}

bool upgrades_prepared(Db& db) {
  return token_sums_present(db) && kappa_sessions_present(db) &&
         (exists(db, "limit_api") || api_side_present(db));
}

UpgradeState upgrade_state(Db& db) {
  UpgradeState u;
  u.token_events_left = token_sums_unfilled(db);
  u.readings_left = exists(db, "api_readings_fill");
  u.sessions_left = kappa_sessions_filling(db);
  return u;
}

bool upgrade_pending(Db& db) {
  return token_sums_state(db) == TokenSumsState::Filling || exists(db, "api_readings_fill") ||
         kappa_sessions_filling(db);
}

bool upgrade_step(Db& db, int64_t rows) {
  // A later part runs only once the earlier ones report done, though a part that finishes in this
  // call lets the next one take a step in the same call.
  if (!fill_token_sums(db, rows)) return false;
  if (!fill_api_readings(db, rows)) return false;
  return fill_kappa_sessions(db, rows);
}

ApiReadings api_readings_source(Db& db) {
  if (exists(db, "limit_api")) return ApiReadings::Index;
  // A table whose copy is unfinished lacks older readings, so it is not yet a source.
  if (exists(db, "api_readings") && !exists(db, "api_readings_fill")) return ApiReadings::Table;
  return ApiReadings::None;
}

}  // namespace quelm::store
