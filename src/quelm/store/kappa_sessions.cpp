#include "quelm/store/kappa_sessions.hpp"

#include <array>
#include <map>
#include <unordered_map>

#include "quelm/store/token_sums.hpp"

namespace quelm::store {

namespace {

constexpr const char* TABLE = R"SQL(
CREATE TABLE IF NOT EXISTS kappa_sessions (
  session TEXT PRIMARY KEY, reported REAL NOT NULL, last_ts REAL NOT NULL, priced REAL,
  priced_by INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
)SQL";

// The session index of the token sums: pricing a session reads its own sums.
constexpr const char* SUMS_INDEX =
    "CREATE INDEX IF NOT EXISTS token_sums_session ON token_sums (session, provider, bucket)";

// A session's row made again from all its reports (none: no row).
std::string rebuild_row(const std::string& session) {
  return "DELETE FROM kappa_sessions WHERE session = " + session +
         ";\nINSERT INTO kappa_sessions (session, reported, last_ts) SELECT session, max(cost), "
         "max(ts) FROM cost_samples WHERE session = " +
         session + " GROUP BY session;\n";
}

// Takes the price of the session of event row `r` (NEW or OLD) away when the
// event lies within what its reports cover.
std::string unprice(const std::string& r) {
  return "UPDATE kappa_sessions SET priced = NULL WHERE " + r +
         ".provider = 'claude' AND session = " + r + ".session AND priced IS NOT NULL AND " + r +
         ".ts <= last_ts;\n";
}

constexpr std::array<const char*, 3> COST_TRIGGERS = {"kappa_cost_insert", "kappa_cost_update",
                                                      "kappa_cost_delete"};
constexpr std::array<const char*, 3> TOKEN_TRIGGERS = {"kappa_tokens_insert", "kappa_tokens_update",
                                                       "kappa_tokens_delete"};

std::string cost_triggers() {
  std::string sql;
  // A report at or before the last one changes nothing that was priced.
  sql +=
      "CREATE TRIGGER IF NOT EXISTS kappa_cost_insert AFTER INSERT ON cost_samples BEGIN\n"
      "INSERT INTO kappa_sessions (session, reported, last_ts) VALUES (NEW.session, NEW.cost, "
      "NEW.ts) ON CONFLICT DO UPDATE SET reported = max(reported, excluded.reported), priced = "
      "CASE WHEN excluded.last_ts > last_ts THEN NULL ELSE priced END, last_ts = max(last_ts, "
      "excluded.last_ts);\nEND;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS kappa_cost_update AFTER UPDATE ON cost_samples BEGIN\n" +
         rebuild_row("OLD.session") + rebuild_row("NEW.session") + "END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS kappa_cost_delete AFTER DELETE ON cost_samples BEGIN\n" +
         rebuild_row("OLD.session") + "END;\n";
  return sql;
}

std::string token_triggers() {
  std::string sql;
  sql +=
      "CREATE TRIGGER IF NOT EXISTS kappa_tokens_insert AFTER INSERT ON token_events WHEN "
      "NEW.session IS NOT NULL BEGIN\n" +
      unprice("NEW") + "END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS kappa_tokens_update AFTER UPDATE ON token_events BEGIN\n" +
         unprice("OLD") + unprice("NEW") + "END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS kappa_tokens_delete AFTER DELETE ON token_events BEGIN\n" +
         unprice("OLD") + "END;\n";
  return sql;
}

bool exists(Db& db, const char* name) {
  auto s = db.cached("SELECT 1 FROM sqlite_master WHERE name = ?");
  s->bind(1, name);
  return s->step();
}

bool any_row(Db& db, const char* table) {
  Stmt s = db.prepare(std::string("SELECT 1 FROM ") + table + " LIMIT 1");
  return s.step();
}

}  // namespace

void create_kappa_sessions(Db& db) {
  const bool had_table = exists(db, "kappa_sessions");
  db.exec(TABLE);
  db.exec(cost_triggers());
  db.exec(token_triggers());
  if (had_table) return;
  // On a file without sums the index is built for nothing now; otherwise
  // the collector builds it with the fill.
  if (!any_row(db, "token_sums")) db.exec(SUMS_INDEX);
  if (any_row(db, "cost_samples") || !exists(db, "token_sums_session"))
    db.exec(
        "CREATE TABLE IF NOT EXISTS kappa_sessions_fill (cursor); INSERT INTO kappa_sessions_fill "
        "VALUES (NULL)");
}

bool kappa_sessions_present(Db& db) {
  if (!exists(db, "kappa_sessions")) return false;
  for (const char* t : COST_TRIGGERS)
    if (!exists(db, t)) return false;
  for (const char* t : TOKEN_TRIGGERS)
    if (!exists(db, t)) return false;
  return true;
}

bool kappa_sessions_filling(Db& db) { return exists(db, "kappa_sessions_fill"); }

bool kappa_sessions_ready(Db& db) {
  return exists(db, "kappa_sessions") && !kappa_sessions_filling(db);
}

bool fill_kappa_sessions(Db& db, int64_t rows) {
  if (!kappa_sessions_filling(db)) return true;
  if (!exists(db, "token_sums_session")) {
    db.exec(SUMS_INDEX);
    return false;
  }
  std::optional<std::string> cursor;
  {
    Stmt s = db.prepare("SELECT cursor FROM kappa_sessions_fill");
    if (s.step()) cursor = s.col_opt_text(0);
  }
  std::optional<std::string> last;
  {
    // The reports' key index gives the sessions in order.
    Stmt s = db.prepare(std::string("SELECT max(session) FROM (SELECT DISTINCT session FROM "
                                    "cost_samples") +
                        (cursor ? " WHERE session > ?1" : "") + " ORDER BY session LIMIT ?2)");
    if (cursor) s.bind(1, *cursor);
    s.bind(2, rows);
    if (s.step()) last = s.col_opt_text(0);
  }
  if (!last) {
    db.exec("DROP TABLE kappa_sessions_fill");
    return true;
  }
  // Reports written since the table exists already made rows: the highest
  // cost and the last time merge either way.
  Stmt add = db.prepare(
      std::string("INSERT INTO kappa_sessions (session, reported, last_ts) SELECT session, "
                  "max(cost), max(ts) FROM cost_samples WHERE ") +
      (cursor ? "session > ?1 AND " : "") +
      "session <= ?2 GROUP BY session ON CONFLICT DO UPDATE SET reported = max(reported, "
      "excluded.reported), priced = NULL, last_ts = max(last_ts, excluded.last_ts)");
  if (cursor) add.bind(1, *cursor);
  add.bind(2, *last);
  add.run();
  Stmt move = db.prepare("UPDATE kappa_sessions_fill SET cursor = ?");
  move.bind(1, *last);
  move.run();
  return false;
}

void kappa_sessions_before_bulk_delete(Db& db) {
  for (const char* t : TOKEN_TRIGGERS) db.exec(std::string("DROP TRIGGER IF EXISTS ") + t);
}

void kappa_sessions_after_bulk_delete(Db& db) {
  if (!exists(db, "kappa_sessions")) return;
  db.exec("UPDATE kappa_sessions SET priced = NULL WHERE priced IS NOT NULL");
  db.exec(token_triggers());
}

namespace {

KappaSession session_row(Stmt& s) {
  KappaSession k;
  k.session = s.col_text(0);
  k.reported = s.col_double(1);
  k.last_ts = s.col_double(2);
  if (!s.is_null(3)) k.priced = s.col_double(3);
  k.priced_by = s.col_int(4);
  return k;
}

}  // namespace

std::vector<KappaSession> kappa_session_rows(Db& db) {
  std::vector<KappaSession> out;
  auto s = db.cached(
      "SELECT session, reported, last_ts, priced, priced_by FROM kappa_sessions ORDER BY session");
  while (s->step()) out.push_back(session_row(*s));
  return out;
}

void set_session_price(Db& db, const std::string& session, double last_ts, double priced,
                       int64_t priced_by) {
  auto s = db.cached(
      "UPDATE kappa_sessions SET priced = ?3, priced_by = ?4 WHERE session = ?1 AND last_ts = ?2 "
      "AND (priced IS NULL OR priced_by IS NOT ?4)");
  s->bind_all(session, last_ts, priced, priced_by);
  s->run();
}

std::vector<KappaSession> cost_reports_until(Db& db, double now) {
  std::vector<KappaSession> out;
  auto s = db.cached(
      "SELECT session, max(cost), max(ts), NULL, 0 FROM cost_samples WHERE ts <= ? GROUP BY "
      "session ORDER BY session");
  s->bind(1, now);
  while (s->step()) out.push_back(session_row(*s));
  return out;
}

std::optional<double> next_cost_report_after(Db& db, double after) {
  auto s = db.cached("SELECT min(ts) FROM cost_samples WHERE ts > ?");
  s->bind(1, after);
  if (s->step() && !s->is_null(0)) return s->col_double(0);
  return std::nullopt;
}

namespace {

struct Counts {
  int64_t n[4] = {0, 0, 0, 0};
};

// Token counts per model, added up as integers; absent models first (as
// GROUP BY puts null first), then in byte order.
class ModelSums {
 public:
  // False when a total leaves the 64-bit integers or a sum is not an
  // integer (a sum beyond them turned into a floating-point number).
  bool add(Stmt& s, int model_col) {
    Counts& c = s.is_null(model_col) ? (absent_ ? *absent_ : absent_.emplace())
                                     : models_[s.col_text(model_col)];
    for (int k = 0; k < 4; ++k) {
      if (s.is_real(model_col + 1 + k)) return false;
      if (__builtin_add_overflow(c.n[k], s.col_int(model_col + 1 + k), &c.n[k])) return false;
    }
    return true;
  }
  std::vector<ModelCounts> rows() const {
    auto row = [](std::optional<std::string> model, const Counts& c) {
      return ModelCounts{std::move(model), static_cast<double>(c.n[0]), static_cast<double>(c.n[1]),
                         static_cast<double>(c.n[2]), static_cast<double>(c.n[3])};
    };
    std::vector<ModelCounts> out;
    if (absent_) out.push_back(row(std::nullopt, *absent_));
    for (const auto& [model, c] : models_) out.push_back(row(model, c));
    return out;
  }

 private:
  std::optional<Counts> absent_;
  std::map<std::string, Counts> models_;
};

// Whether the sums can count a session's events up to `until`: they are
// complete and `until` lies where buckets are 900 seconds wide. Buckets never
// decrease as the time grows: every event of a bucket before the one of
// `until` lies at or before it, and the events of that bucket lie within
// TOKEN_EDGE_S before it.
bool sums_count(Db& db, double until) {
  return until >= TOKEN_SUMS_FROM + TOKEN_EDGE_S && until < TOKEN_SUMS_UNTIL &&
         token_sums_state(db) == TokenSumsState::Ready;
}

// The events of the bucket of ?2 up to ?2 of session ?1: model, counters.
std::string edge_sql() {
  return "SELECT model, input, output, cache_read, cache_write FROM token_events WHERE provider = "
         "'claude' AND ts <= ?2 AND ts >= ?2 - " +
         std::to_string(static_cast<int64_t>(TOKEN_EDGE_S)) + " AND " + token_bucket_sql("ts") +
         " = " + token_bucket_sql("?2") + " AND session = ?1";
}

bool add_edge(Db& db, const std::string& session, double until, ModelSums& sums) {
  auto s = db.cached(edge_sql());
  s->bind_all(session, until);
  while (s->step())
    if (!sums.add(*s, 0)) return false;
  return true;
}

// The session's counts from the sums through their session index, or
// nothing when they cannot give them exactly.
std::optional<std::vector<ModelCounts>> counts_from_sums(Db& db, const std::string& session,
                                                         double until) {
  if (!sums_count(db, until) || !exists(db, "token_sums_session")) return std::nullopt;
  auto s = db.cached(
      "SELECT NULLIF(model, 0), input, output, cache_read, cache_write FROM token_sums WHERE "
      "session = ?1 AND provider = 'claude' AND bucket < " +
      token_bucket_sql("?2") + " AND n > 0");
  s->bind_all(session, until);
  ModelSums sums;
  while (s->step())
    if (!sums.add(*s, 0)) return std::nullopt;
  if (!add_edge(db, session, until, sums)) return std::nullopt;
  return sums.rows();
}

std::vector<ModelCounts> counts_from_events(Db& db, const std::string& session, double until) {
  auto s = db.cached(
      "SELECT model, TOTAL(input), TOTAL(output), TOTAL(cache_read), TOTAL(cache_write) FROM "
      "token_events WHERE provider = 'claude' AND ts <= ? AND session = ? GROUP BY model");
  s->bind_all(until, session);
  std::vector<ModelCounts> out;
  while (s->step())
    out.push_back({s->col_opt_text(0), s->col_double(1), s->col_double(2), s->col_double(3),
                   s->col_double(4)});
  return out;
}

}  // namespace

std::vector<std::vector<ModelCounts>> sessions_model_counts(
    Db& db, const std::vector<std::pair<std::string, double>>& sessions) {
  struct Pending {
    int64_t bucket = 0;
    bool counted = false;  // the sums can count it
    bool exact = true;     // no total left the integers
    ModelSums sums;
  };
  std::vector<Pending> pending(sessions.size());
  std::unordered_map<std::string, size_t> index;
  {
    auto b = db.cached("SELECT " + token_bucket_sql("?1"));
    for (size_t i = 0; i < sessions.size(); ++i) {
      const auto& [session, until] = sessions[i];
      if (!sums_count(db, until)) continue;
      b->reset();
      b->bind(1, until);
      if (!b->step()) continue;
      pending[i].bucket = b->col_int(0);
      pending[i].counted = true;
      index.emplace(session, i);
    }
  }
  if (!index.empty()) {
    // In stored order: the table's pages are read once, one after another.
    auto s = db.cached(
        "SELECT session, bucket, NULLIF(model, 0), input, output, cache_read, cache_write FROM "
        "token_sums NOT INDEXED WHERE provider = 'claude' AND n > 0 AND typeof(session) = 'text'");
    while (s->step()) {
      auto it = index.find(s->col_text(0));
      if (it == index.end()) continue;
      Pending& p = pending[it->second];
      if (s->col_int(1) >= p.bucket || !p.exact) continue;
      p.exact = p.sums.add(*s, 2);
    }
  }
  std::vector<std::vector<ModelCounts>> out;
  out.reserve(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& [session, until] = sessions[i];
    Pending& p = pending[i];
    if (p.counted && p.exact && add_edge(db, session, until, p.sums))
      out.push_back(p.sums.rows());
    else
      out.push_back(counts_from_events(db, session, until));
  }
  return out;
}

std::vector<ModelCounts> session_model_counts(Db& db, const std::string& session, double until) {
  if (auto out = counts_from_sums(db, session, until)) return std::move(*out);
  return counts_from_events(db, session, until);
}

}  // namespace quelm::store
