// A thin RAII layer over SQLite's C API: a connection (Db) with a cache of
// prepared statements, statements (Stmt) and a scoped write transaction (Txn).
// Every write transaction begins with BEGIN IMMEDIATE: a deferred transaction
// that later upgrades to a write fails at once with BUSY whatever the busy
// timeout, while an immediate one waits for the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quelm/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quelm::store {

// An error reported by SQLite (a locked database, a corrupt file, a failed
// constraint). Its kind is "DatabaseError"; its message begins with the
// database file's path; code() is SQLite's (extended) result code.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& msg, int code) : Error("DatabaseError", msg), code_(code) {}
  int code() const noexcept { return code_; }
  bool busy() const noexcept;
  // The file can perhaps be read but not written: a read-only file, folder or
  // file system, or a file SQLite may only read.
  bool unwritable() const noexcept;

 private:
  int code_;
};

class Db;

class Stmt {
 public:
  Stmt() = default;
  Stmt(Db* db, sqlite3_stmt* s, bool owned) : db_(db), s_(s), owned_(owned) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binding by 1-based index; chainable.
  Stmt& bind(int i, double v);
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind_null(int i);
  template <typename T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind_null(i);
  }
  template <typename... Args>
  Stmt& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances; true while a row is available.
  bool step();
  // Runs to completion (for statements without rows).
  void run();
  void reset();

  bool is_null(int col) const;
  // The value is a floating-point number (not an integer, text or null).
  bool is_real(int col) const;
  double col_double(int col) const;
  int64_t col_int(int col) const;
  std::string col_text(int col) const;
  std::optional<double> col_opt_double(int col) const;
  std::optional<int64_t> col_opt_int(int col) const;
  std::optional<std::string> col_opt_text(int col) const;
  int columns() const;

 private:
  Db* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  bool owned_ = true;
};

// A cached statement on loan: reset when the loan ends, so that a statement
// read only partly never keeps a read transaction open.
class StmtRef {
 public:
  explicit StmtRef(Stmt& s) : s_(&s) {}
  ~StmtRef() { s_->reset(); }
  StmtRef(const StmtRef&) = delete;
  StmtRef& operator=(const StmtRef&) = delete;
  Stmt* operator->() const { return s_; }
  Stmt& operator*() const { return *s_; }

 private:
  Stmt* s_;
};

// How long a statement waits for another connection's lock before failing.
inline constexpr int BUSY_TIMEOUT_MS = 10000;
// How long a hook waits for the write lock before it goes on without writing:
// another process holding the lock must not hold up the assistant.
inline constexpr int HOOK_LOCK_WAIT_MS = 1000;

class Db {
 public:
  // ReadOnly opens through the mode=ro URI form. Immutable adds immutable=1:
  // SQLite then takes no lock and reads no write-ahead log, which lets it read
  // a file in a folder where it cannot create the log's shared-memory file;
  // only right for a file that nothing writes and whose log is empty.
  enum class Mode { ReadWriteCreate, ReadOnly, Immutable };
  // Opens `path` (a file path, percent-encoded in the URI forms) with the
  // given busy timeout in milliseconds.
  Db(const std::string& path, Mode mode, int busy_timeout_ms = BUSY_TIMEOUT_MS);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return db_; }
  // How long later statements wait for another connection's lock.
  void set_busy_timeout(int ms);
  const std::string& path() const { return path_; }
  // Whether SQLite treats the file as read-only (known once it has been read).
  bool readonly() const;
  void exec(const std::string& sql);
  // A new statement owned by the caller.
  Stmt prepare(std::string_view sql);
  // A statement kept in this connection's cache, reset when the loan ends.
  StmtRef cached(const std::string& sql);
  bool in_transaction() const;
  // BEGIN IMMEDIATE unless a transaction is already open.
  void begin_write();
  void commit();
  void rollback();
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // Throws the connection's last error as a DatabaseError naming the file.
  [[noreturn]] void fail(int rc) const;
  void close();

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> cache_;
};

// Percent-encodes a path for an SQLite file: URI.
std::string uri_path(const std::string& path);

}  // namespace quelm::store
