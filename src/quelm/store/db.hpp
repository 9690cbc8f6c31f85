// The store: one SQLite database (quelm.db in the data directory) holding
// every reading, token event, read offset and kv setting, with the write
// rules every collector relies on (stale-echo filter, thinning, token merge by
// maximum, cost de-duplication).
//
// A Store belongs to the thread that opened it. Writes go into one
// transaction that begins (BEGIN IMMEDIATE) with the first change and ends at
// commit() or close(). Other modules run their own statements on conn(),
// calling begin() before any write of their own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/sqlite.hpp"

namespace quelm::store {

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr double RESET_TOL = 120.0;
inline constexpr double THIN_SECONDS = 120.0;

// Whether a quota reading can be true at all: a finite time, a finite
// percentage of the window used between 0 and MAX_USED_PCT (a window can be
// overrun a little, never doubled), and a reset time, when given, that is
// not negative and lies no further than MAX_RESET_AHEAD after the reading's
// own time. The bound catches the faults seen (a time in milliseconds is a
// thousand times too far, 1e20 further still); a reading of an already reset
// window does no harm to the stale-echo filter, whose anchor only moves
// forward, so the past is not bounded.
inline constexpr double MAX_USED_PCT = 200.0;
inline constexpr double MAX_RESET_AHEAD = 100 * 365.25 * 86400.0;
bool plausible_reading(double ts, double used_pct, std::optional<double> resets_at);

struct LimitRow {
  double ts;
  double used_pct;
  std::optional<double> resets_at;
};

struct TokenRow {
  std::string id;
  double ts = 0;
  std::string provider;
  std::optional<std::string> session;
  std::optional<std::string> model;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
};

struct CreditRow {
  std::string key;
  double ts;
  std::optional<double> value;
};

// id -> value, for event_meta; an id missing from the map leaves its column alone.
using MetaMap = std::unordered_map<std::string, std::string>;

struct FileOffset {
  int64_t offset = 0;
  Json state = Json::object();  // empty object when there is none
};

// How a Store opens its file: ReadWrite creates and upgrades the schema;
// ReadOnly opens with mode=ro and changes nothing. WriteIfPossible, for
// commands that mainly read, opens like ReadWrite, and when the file can be
// read but not written, read-only instead: the first such fallback of a
// process says so on standard error, since nothing can be recorded. Build
// fills a new file that no other process sees until it is published (a
// temporary file renamed into place): no journal, no fsync, the secondary
// indexes made only by finish_build(), after the rows.
enum class Access { ReadWrite, ReadOnly, WriteIfPossible, Build };

class Store {
 public:
  // Opens `path` (default: quelm.db in the data directory). Writable stores
  // create and upgrade the schema; read-only ones open with mode=ro and do
  // nothing else. Throws SchemaTooNew for a newer file (left untouched) and
  // DatabaseError for SQLite's failures, among them a writable opening of a
  // file that cannot be written (unwritable() is then true).
  explicit Store(std::optional<std::filesystem::path> path = std::nullopt,
                 Access access = Access::ReadWrite);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  static std::filesystem::path default_path();

  const std::string& path() const { return path_; }
  bool readonly() const { return readonly_; }
  Db& conn() { return *db_; }
  // Opens the write transaction unless one is open (waiting up to the busy
  // timeout for another connection's write lock). When a hook has left
  // readings in the spool, they are taken in first, in a transaction of
  // their own.
  void begin();
  // begin(), waiting at most `wait_ms` for the write lock: false when another
  // connection held it all that time (no transaction is open then).
  bool try_begin(int wait_ms);

  // Leave a reading or a cost sample in the spool for the next writer, for a
  // hook that could not get the write lock. False when the spool refused it
  // (full or unusable).
  bool spool_limit_sample(const std::string& provider, const std::string& win, double ts,
                          double used_pct, std::optional<double> resets_at,
                          const std::string& source);
  bool spool_cost_sample(double ts, const std::string& session, double cost);

  // For a Build store: commits, creates the secondary indexes, switches the
  // file to write-ahead logging as every store is, and closes it. The file is
  // then complete and can be renamed into place.
  void finish_build();

  int schema_version();
  std::string device_id();
  void commit();
  void close();

  // Stores one quota reading through the stale-echo filter and thinning.
  // A reading that fails plausible_reading() is refused before either (the
  // first refusal of a process is written to standard error), so it can never
  // become the anchor that judges later readings.
  bool add_limit_sample(const std::string& provider, const std::string& win, double ts,
                        double used_pct, std::optional<double> resets_at,
                        const std::string& source);
  std::vector<LimitRow> limit_samples(const std::string& provider, const std::string& win,
                                      double since = 0);
  std::vector<std::pair<std::string, std::string>> windows(double since = 0);
  // Forgets every judged window state; the next reading reloads it.
  void clear_window_cache() {
    win_state_.clear();
    last_state_ = nullptr;
  }

  void add_cost_sample(double ts, const std::string& session, double cost);
  void add_credit(const std::string& provider, const std::string& key, double ts,
                  std::optional<double> value, const std::string& source);
  // add_credit for each row in turn, of one provider and source.
  void add_credits(const std::string& provider, const std::string& source,
                   const std::vector<CreditRow>& rows);
  std::optional<std::pair<double, std::optional<double>>> latest_credit(const std::string& provider,
                                                                        const std::string& key);

  void upsert_tokens(const std::vector<TokenRow>& rows, const MetaMap* projects = nullptr,
                     const MetaMap* turns = nullptr);

  FileOffset get_offset(const std::string& path);
  void set_offset(const std::string& path, int64_t offset, const Json& state = Json::object());

  // The stored value, or absent when the key has no row (a stored null is null).
  std::optional<Json> kv_get(const std::string& key);
  Json kv_get(const std::string& key, const Json& dflt);
  void kv_set(const std::string& key, const Json& value);
  void kv_del(const std::string& key);

  int stale_skipped = 0;

 private:
  struct WinState {
    double lts = 0;
    std::optional<double> lpct, lres, pres, ppct;
  };
  WinState& state_for(const std::string& provider, const std::string& win);
  std::optional<double> peak_near(const std::string& provider, const std::string& win,
                                  double anchor);
  WinState load_state(const std::string& provider, const std::string& win);
  void open_writable();
  void drain_spool();
  void apply_spooled(const Json& entry);
  void open_readonly();

  // The insert statements that an ingestion pass runs for every token event,
  // reading, credit row and file: prepared once per Store and lent out
  // without the cache's lookup by SQL text. Each runs to completion, which
  // resets it.
  enum class Write { Limit, Credit, Token, Meta, Offset, Count_ };
  Stmt& write_stmt(Write w);

  std::string path_;
  bool readonly_ = false;
  bool draining_ = false;
  bool building_ = false;
  std::unique_ptr<Db> db_;
  std::unique_ptr<Stmt> writes_[static_cast<int>(Write::Count_)];
  std::map<std::pair<std::string, std::string>, WinState> win_state_;
  std::pair<std::string, std::string> last_pair_;
  WinState* last_state_ = nullptr;
};

}  // namespace quelm::store
