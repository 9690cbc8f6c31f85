// Opening a Store: the schema and its upgrades, the fallbacks of a file that
// can be read but not written, and the building of a new file aside. The
// write rules and queries are in db.cpp.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "quelm/base/log.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "quelm/store/upgrade.hpp"

namespace quelm::store {

namespace fs = std::filesystem;

namespace {

const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS limit_samples (
  ts REAL NOT NULL, provider TEXT NOT NULL, win TEXT NOT NULL, used_pct REAL NOT NULL,
  resets_at REAL, source TEXT NOT NULL, PRIMARY KEY (provider, win, ts)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS credit_samples (
  ts REAL NOT NULL, provider TEXT NOT NULL, key TEXT NOT NULL, value REAL,
  source TEXT NOT NULL, PRIMARY KEY (provider, key, ts)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS token_events (
  id TEXT PRIMARY KEY, ts REAL NOT NULL, provider TEXT NOT NULL, session TEXT, model TEXT,
  input INTEGER NOT NULL DEFAULT 0, output INTEGER NOT NULL DEFAULT 0,
  cache_read INTEGER NOT NULL DEFAULT 0, cache_write INTEGER NOT NULL DEFAULT 0,
  reasoning INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS event_meta (id TEXT PRIMARY KEY, project TEXT, turn TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS file_offsets (path TEXT PRIMARY KEY, offset INTEGER NOT NULL, aux TEXT);
CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS cost_samples (
  ts REAL NOT NULL, session TEXT NOT NULL, cost REAL NOT NULL, PRIMARY KEY (session, ts));
CREATE TABLE IF NOT EXISTS forecast_log (
  ts REAL NOT NULL, provider TEXT NOT NULL, win TEXT NOT NULL, resets_at REAL NOT NULL,
  used REAL NOT NULL, projected REAL NOT NULL, rate REAL, confidence TEXT, level TEXT,
  PRIMARY KEY (provider, win, ts));
CREATE TABLE IF NOT EXISTS queue_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created REAL NOT NULL, provider TEXT NOT NULL,
  cwd TEXT NOT NULL, prompt TEXT NOT NULL, state TEXT NOT NULL, started REAL, ended REAL,
  pid INTEGER, error TEXT, result TEXT, session TEXT, thread TEXT, idle_minutes REAL,
  max_5h REAL, max_7d REAL, stop_at REAL, if_busy TEXT, forked INTEGER);
)SQL";

// The secondary indexes of every file. A file built aside gets them only
// when it is published, after its rows: building an index in one go is much
// cheaper than keeping it up to date row by row.
const char* INDEXES = R"SQL(
CREATE INDEX IF NOT EXISTS token_ts ON token_events (provider, ts);
CREATE INDEX IF NOT EXISTS limit_resets ON limit_samples (provider, win, resets_at, used_pct);
)SQL";

// Indexes that only files made by this version get, created together with
// the readings table: building them over a file that already holds a year of
// readings takes seconds under the write lock, and the opening that would do
// it may be a hook's. Queries work without them, only slower.
const char* NEW_FILE_INDEXES = R"SQL(
CREATE INDEX IF NOT EXISTS limit_api ON limit_samples (provider, ts) WHERE source = 'api';
)SQL";

// Columns of queue_tasks that files made before them lack, in the order they are added.
const std::pair<const char*, const char*> QUEUE_COLUMNS[] = {
    {"session", "TEXT"}, {"thread", "TEXT"},  {"idle_minutes", "REAL"}, {"max_5h", "REAL"},
    {"max_7d", "REAL"},  {"stop_at", "REAL"}, {"if_busy", "TEXT"},      {"forked", "INTEGER"}};

bool has_column(Db& db, const std::string& table, const std::string& column) {
  Stmt s = db.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  s.bind_all(table, column);
  return s.step();
}

bool table_exists(Db& db, const std::string& table) {
  Stmt s = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  s.bind(1, table);
  return s.step();
}

// True when the file already has every table, index, added column and
// migration flag: opening can then skip the schema transaction, which would
// take the write lock (hooks open the store on every prompt and tool call).
// The added columns are checked by naming them in subqueries that read no
// row: a file that lacks one fails to prepare the statement (cheaper than
// listing the tables' columns).
bool schema_current(Db& db) {
  try {
    Stmt s = db.prepare(
        "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('limit_samples', "
        "'credit_samples', "
        "'token_events', 'token_ts', 'limit_resets', 'event_meta', 'file_offsets', 'kv', "
        "'cost_samples', "
        "'forecast_log', 'queue_tasks')) = 11 "
        "AND NOT EXISTS (SELECT session, thread, idle_minutes, max_5h, max_7d, stop_at, if_busy, "
        "forked "
        "FROM queue_tasks WHERE 0) "
        "AND NOT EXISTS (SELECT turn FROM event_meta WHERE 0) "
        "AND EXISTS (SELECT 1 FROM kv WHERE key = 'project_meta_v1')");
    return s.step() && s.col_int(0) == 1 && upgrades_prepared(db);
  } catch (const DatabaseError&) {
    return false;
  }
}

std::string journal_mode(Db& db) {
  Stmt s = db.prepare("PRAGMA journal_mode");
  return s.step() ? s.col_text(0) : "";
}

int read_user_version(Db& db) {
  Stmt s = db.prepare("PRAGMA user_version");
  return s.step() ? static_cast<int>(s.col_int(0)) : 0;
}

}  // namespace

fs::path Store::default_path() { return util::home() / "quelm.db"; }

Store::Store(std::optional<fs::path> path, Access access)
    : readonly_(access == Access::ReadOnly), building_(access == Access::Build) {
  path_ = (path ? *path : default_path()).string();
  if (readonly_) {
    open_readonly();
    return;
  }
  std::optional<DatabaseError> refused;
  try {
    db_ = std::make_unique<Db>(path_, Db::Mode::ReadWriteCreate);
    open_writable();
    // A file whose schema is current is only read while opening: SQLite
    // knows by now whether it could write it.
    if (access == Access::ReadWrite || !db_->readonly()) return;
    refused.emplace(path_ + ": attempt to write a readonly database", SQLITE_READONLY);
  } catch (const DatabaseError& e) {
    if (db_) db_->close();
    if (access == Access::ReadWrite || !e.unwritable()) throw;
    refused = e;
  } catch (...) {
    if (db_) db_->close();
    throw;
  }
  db_.reset();
  try {
    open_readonly();
  } catch (const DatabaseError&) {
    throw *refused;  // the reason it could not be written says more
  }
  readonly_ = true;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::string why = refused->what();
    if (why.rfind(path_ + ": ", 0) == 0) why.erase(0, path_.size() + 2);
    log::Logger(2, "quelm.store")
        .warning(path_ + " can be read but not written (" + why +
                 "): showing what it holds; nothing will be recorded");
  }
}

void Store::open_readonly() {
  try {
    db_ = std::make_unique<Db>(path_, Db::Mode::ReadOnly);
    // The opening itself reads nothing; the first read shows whether SQLite
    // can read the file in this folder.
    read_user_version(*db_);
  } catch (const DatabaseError& e) {
    // In a folder where the write-ahead log's shared-memory file cannot be
    // made, SQLite reads a WAL file only as immutable. That reads no log, so
    // it is right only when the log holds nothing (a closed store removes
    // it; a store nobody can write gains none).
    std::error_code ec, wal_ec;
    const bool exists = fs::exists(path_, ec);
    const auto wal = fs::file_size(path_ + "-wal", wal_ec);
    if (!e.unwritable() || !exists || (!wal_ec && wal > 0)) throw;
    try {
      db_ = std::make_unique<Db>(path_, Db::Mode::Immutable);
      read_user_version(*db_);
    } catch (const DatabaseError&) {
      throw e;
    }
  }
}

void Store::open_writable() {
  int found = read_user_version(*db_);
  if (found > SCHEMA_VERSION) {
    db_->close();
    char msg[64];
    std::snprintf(msg, sizeof msg, "%d", SCHEMA_VERSION);
    throw SchemaTooNew(path_ + " has schema version " + std::to_string(found) +
                       "; this quelm understands up to " + msg + ". Upgrade quelm.");
  }
  // A write whose triggers write further rows keeps a statement journal of
  // the pages it changes: in memory it costs nothing, in a temporary file one
  // system call per page (twice the time of an ingestion pass).
  db_->exec("PRAGMA temp_store=MEMORY");
  // A row that an INSERT OR REPLACE pushes out then runs its delete triggers
  // (only with this setting), so the token sums stay exact under any write.
  db_->exec("PRAGMA recursive_triggers=ON");
  if (building_) {
    // A file no other process sees until it is renamed into place: a crash
    // leaves only the temporary file behind, so it needs neither a journal
    // nor an fsync before then.
    db_->exec("PRAGMA journal_mode=OFF");
    db_->exec("PRAGMA synchronous=OFF");
    db_->exec("PRAGMA locking_mode=EXCLUSIVE");
  } else {
    // In WAL mode NORMAL keeps the database consistent on a crash; only the
    // last commits before a power loss may be lost, and each commit skips an
    // fsync.
    db_->exec("PRAGMA synchronous=NORMAL");
    if (found == SCHEMA_VERSION && journal_mode(*db_) == "wal" && schema_current(*db_)) return;
  }
  // Switching a new file to WAL takes an exclusive lock for which SQLite
  // does not wait: when another process opens the same new file at that
  // moment, the change fails at once with "database is locked". Try again
  // for as long as the busy timeout would have waited; once the other
  // process has made the switch it is a no-op.
  for (int waited_ms = 0; !building_; waited_ms += 20) {
    try {
      db_->exec("PRAGMA journal_mode=WAL");
      break;
    } catch (const DatabaseError& e) {
      if (!e.busy() || waited_ms >= BUSY_TIMEOUT_MS) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Every opening step runs in one transaction: a failure leaves no half-made schema.
  db_->begin_write();
  try {
    const bool new_file = !table_exists(*db_, "limit_samples");
    db_->exec(SCHEMA);
    if (!building_) db_->exec(INDEXES);
    // limit_api covers only the poller's readings, which a first pass does
    // not write: a file being built gets it at once too, so that it needs
    // no api_readings table.
    if (new_file) db_->exec(NEW_FILE_INDEXES);
    // Quick whatever the file's size: what takes long is left to the collector.
    if (!upgrades_prepared(*db_)) prepare_upgrades(*db_);
    if (found < SCHEMA_VERSION) db_->exec("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION));
    for (const auto& [col, type] : QUEUE_COLUMNS) {
      if (!has_column(*db_, "queue_tasks", col))
        db_->exec(std::string("ALTER TABLE queue_tasks ADD COLUMN ") + col + " " + type);
    }
    if (!has_column(*db_, "event_meta", "turn")) {
      db_->exec("ALTER TABLE event_meta ADD COLUMN turn TEXT");
      kv_set("rebuild_tokens", true);
    }
    if (!kv_get("project_meta_v1")) {
      kv_set("project_meta_v1", true);
      kv_set("rebuild_tokens", true);
    }
    db_->commit();
  } catch (...) {
    db_->rollback();
    throw;
  }
}

int Store::schema_version() { return read_user_version(*db_); }

void Store::finish_build() {
  if (!building_) throw std::logic_error("finish_build on a store that is not being built");
  db_->commit();
  for (auto& w : writes_) w.reset();
  db_->begin_write();
  db_->exec(INDEXES);
  db_->exec(NEW_FILE_INDEXES);
  db_->commit();
  // Leaving exclusive locking mode takes effect at the next access of the file.
  db_->exec("PRAGMA locking_mode=NORMAL");
  db_->exec("PRAGMA journal_mode=WAL");
  db_->exec("PRAGMA synchronous=NORMAL");
  building_ = false;
  close();
}

}  // namespace quelm::store
