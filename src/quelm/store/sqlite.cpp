/*
 * Wraps one SQLite connection and its statements, turning every failing result code into a
 * DatabaseError whose message starts with the database path. Db opens the file (either
 * read-write-create or through a read-only URI), switches on extended result codes, and holds a
 * cache of prepared statements that it lends out as StmtRef. Stmt owns a sqlite3_stmt, binds
 * parameters, steps through rows and reads columns. Write transactions open with BEGIN IMMEDIATE,
 * and begin, commit and rollback each do nothing when the connection's autocommit state already
 * matches.
 */
#include "quelm/store/sqlite.hpp"

#include <sqlite3.h>

namespace quelm::store {

// Extended codes keep the primary code in their low 8 bits, so masking with 0xff makes every busy
// or locked variant count here.
bool DatabaseError::busy() const noexcept {
  return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED;
}

bool DatabaseError::unwritable() const noexcept {
  // CANTOPEN: a writable opening of a file in a folder where the write-ahead
  // log or its shared-memory file cannot be made.
  const int primary = code_ & 0xff;
  return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM;
}

namespace {

// "<path>: <what SQLite said>", the form of every DatabaseError.
[[noreturn]] void raise(const std::string& path, const std::string& msg, int rc) {
  throw DatabaseError(path + ": " + msg, rc);
}

}  // namespace

// Letters, digits and -_.~/ pass through unchanged; every other byte becomes %XX in upper-case
// hex. For example, "a b" gives "a%20b", since 0x20 >> 4 = 2 and 0x20 & 15 = 0.
std::string uri_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Throws DatabaseError when the open fails; db_ is then null, and close() has nothing to do.
Db::Db(const std::string& path, Mode mode, int busy_timeout_ms) : path_(path) {
  int rc;
  if (mode == Mode::ReadWriteCreate) {
    rc = sqlite3_open_v2(path.c_str(), &db_,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  } else {
    std::string uri = "file:" + uri_path(path) + "?mode=ro";
    if (mode == Mode::Immutable) uri += "&immutable=1";
    rc = sqlite3_open_v2(uri.c_str(), &db_,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  // A throwing constructor runs no destructor, so a handle that SQLite allocated on failure is
  // closed here by hand. The message is read from it before closing, along with its extended code.
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_) rc = sqlite3_extended_errcode(db_);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    raise(path, msg, rc);
  }
  // Later errors then carry extended codes, which busy() and unwritable() reduce to primary codes.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Db::~Db() { close(); }

void Db::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

// Cached statements are finalized before the handle closes, so close_v2 is not left holding the
// connection open for them; calling close twice is harmless.
void Db::close() {
  cache_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool Db::readonly() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

void Db::fail(int rc) const { raise(path_, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), rc); }

// SQLite allocates the error text, so it is copied before sqlite3_free releases it; exec runs
// every statement in `sql`.
void Db::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    raise(path_, msg, rc);
  }
}

// The explicit byte length means `sql` needs no terminator; only its first statement is compiled.
Stmt Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return Stmt(this, s, true);
}

// Keyed by the exact SQL text. unique_ptr keeps each Stmt at a fixed address while the map
// rehashes, so outstanding StmtRef pointers stay valid.
StmtRef Db::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Stmt>(prepare(sql))).first;
  return StmtRef(*it->second);
}

// Autocommit off means a transaction is open, so nested begin_write calls join the outer one.
bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Db::begin_write() {
  if (!in_transaction()) exec("BEGIN IMMEDIATE");
}

void Db::commit() {
  if (in_transaction()) exec("COMMIT");
}

void Db::rollback() {
  if (in_transaction()) exec("ROLLBACK");
}

int64_t Db::changes() const { return sqlite3_changes64(db_); }
int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

// The source's handle is nulled so its destructor does not finalize the statement now owned here.
Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    owned_ = o.owned_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the bind.
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind_null(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is read before reset, and reset leaves the statement reusable before the throw;
  // the path is empty for a Stmt without a Db.
  int code = rc;
  std::string msg = sqlite3_errmsg(sqlite3_db_handle(s_));
  sqlite3_reset(s_);
  raise(db_ ? db_->path() : std::string(), msg, code);
}

// Rows are discarded; the reset ends the statement's read but keeps its bindings.
void Stmt::run() {
  while (step()) {
  }
  sqlite3_reset(s_);
}

// Clearing bindings as well means a reused cached statement starts with every parameter null.
void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

bool Stmt::is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
bool Stmt::is_real(int c) const { return sqlite3_column_type(s_, c) == SQLITE_FLOAT; }
double Stmt::col_double(int c) const { return sqlite3_column_double(s_, c); }
int64_t Stmt::col_int(int c) const { return sqlite3_column_int64(s_, c); }
// A null column gives an empty string. The length comes from column_bytes after the text call, so
// bytes after an embedded NUL are kept.
std::string Stmt::col_text(int c) const {
  const unsigned char* t = sqlite3_column_text(s_, c);
  if (!t) return {};
  return std::string(reinterpret_cast<const char*>(t),
                     static_cast<size_t>(sqlite3_column_bytes(s_, c)));
}
std::optional<double> Stmt::col_opt_double(int c) const {
  if (is_null(c)) return std::nullopt;
  return col_double(c);
}
std::optional<int64_t> Stmt::col_opt_int(int c) const {
  if (is_null(c)) return std::nullopt;
  return col_int(c);
}
std::optional<std::string> Stmt::col_opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return col_text(c);
}
int Stmt::columns() const { return sqlite3_column_count(s_); }

}  // namespace quelm::store
