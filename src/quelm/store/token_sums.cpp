#include "quelm/store/token_sums.hpp"

#include <array>
#include <utility>

namespace quelm::store {

std::string token_bucket_sql(std::string_view ts) {
  // SQLite's 'unixepoch' modifier takes (int64)(ts * 1000.0 + 210866760000000.0 + 0.5)
  // milliseconds of Julian day: the same floating-point steps here give the
  // same whole millisecond.
  return "((CAST(" + std::string(ts) + " * 1000.0 + 210866760000000.0 + 0.5 AS INTEGER) - " +
         "210866760000000) / " + std::to_string(TOKEN_BUCKET_S * 1000) + ")";
}

namespace {

constexpr std::array<const char*, 5> COUNTERS = {"input", "output", "cache_read", "cache_write",
                                                 "reasoning"};

constexpr const char* BUMP_TOKENS =
    "UPDATE data_rev SET rev = rev + 1 WHERE name LIKE 'token\\_events:%' ESCAPE '\\'";

constexpr const char* TABLES = R"SQL(
CREATE TABLE IF NOT EXISTS token_sums (
  bucket INTEGER NOT NULL, provider TEXT NOT NULL, model NOT NULL, project NOT NULL,
  session NOT NULL, n NOT NULL, input NOT NULL, output NOT NULL, cache_read NOT NULL,
  cache_write NOT NULL, reasoning NOT NULL,
  PRIMARY KEY (bucket, provider, model, project, session)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS data_rev (name TEXT PRIMARY KEY, rev INTEGER NOT NULL) WITHOUT ROWID;
INSERT OR IGNORE INTO data_rev VALUES ('token_events:claude', random() >> 2),
  ('token_events:codex', random() >> 2), ('cost_samples', random() >> 2);
)SQL";

// Triggers that keep the sums, dropped and created together.
constexpr std::array<const char*, 7> SUM_TRIGGERS = {
    "token_sums_insert",     "token_sums_raise",       "token_sums_move",
    "token_sums_delete",     "token_sums_meta_insert", "token_sums_meta_update",
    "token_sums_meta_delete"};
constexpr std::array<const char*, 3> COST_TRIGGERS = {
    "cost_samples_rev_insert", "cost_samples_rev_update", "cost_samples_rev_delete"};

std::string join_counters(const std::string& pattern) {
  // `pattern` holds "$" where each counter's name goes.
  std::string out;
  for (const char* c : COUNTERS) {
    if (!out.empty()) out += ", ";
    for (char ch : pattern) {
      if (ch == '$')
        out += c;
      else
        out += ch;
    }
  }
  return out;
}

// Every value below that is compared with a key column is wrapped in a
// function, so that it has no affinity: the absent marker 0 must never be
// converted to the text "0".
std::string project_of(const std::string& id) {
  return "coalesce((SELECT project FROM event_meta WHERE id = " + id + "), 0)";
}

// The sums statements of the triggers; `guard(id)` limits them to events the
// sums already hold while older ones are being added up.
class TriggerSql {
 public:
  explicit TriggerSql(bool filling) : filling_(filling) {}

  std::string guard(const std::string& id) const {
    return filling_ ? " AND " + id + " <= (SELECT cursor FROM token_sums_fill)" : "";
  }

  static std::string upsert_tail() {
    return " ON CONFLICT DO UPDATE SET n = n + 1, " + join_counters("$ = $ + excluded.$") + ";\n";
  }

  static std::string key(const std::string& r, const std::string& project,
                         const std::string& table = "") {
    const std::string t = table.empty() ? "" : table + ".";
    return t + "bucket = " + token_bucket_sql(r + ".ts") + " AND " + t + "provider = " + r +
           ".provider AND " + t + "model = coalesce(" + r + ".model, 0) AND " + t +
           "project = " + project + " AND " + t + "session = coalesce(" + r + ".session, 0)";
  }

  // Adds the event row `r` (NEW or OLD) under `project`.
  std::string add(const std::string& r, const std::string& project) const {
    const std::string values = token_bucket_sql(r + ".ts") + ", " + r + ".provider, coalesce(" + r +
                               ".model, 0), " + project + ", coalesce(" + r + ".session, 0), 1, " +
                               join_counters(r + ".$");
    if (!filling_) return "INSERT INTO token_sums VALUES (" + values + ")" + upsert_tail();
    return "INSERT INTO token_sums SELECT " + values + " WHERE 1" + guard(r + ".id") +
           upsert_tail();
  }

  // Takes the event row `r` away from the sums under `project`. A sum left
  // without events stays, with n = 0 (queries skip it): deleting it would
  // double the statements here, and with them the schema every connection
  // parses.
  std::string remove(const std::string& r, const std::string& project) const {
    return "UPDATE token_sums SET n = n - 1, " + join_counters("$ = $ - " + r + ".$") + " WHERE " +
           key(r, project) + guard(r + ".id") + ";\n";
  }

  // Moves stored events between projects: `deltas` is SQL of rows (id, p, s)
  // meaning "add s times event id to its sum under project p"; a move is a
  // -1 from one project and a +1 to another. One statement for any number of
  // moves keeps the text short (every connection parses it).
  std::string move(const std::string& deltas) const {
    return "INSERT INTO token_sums SELECT " + token_bucket_sql("t.ts") +
           ", t.provider, coalesce(t.model, 0), d.p, coalesce(t.session, 0), d.s, " +
           join_counters("d.s * t.$") + " FROM (" + deltas +
           ") AS d JOIN token_events t ON t.id = d.id WHERE 1" + guard("d.id") +
           " ON CONFLICT DO UPDATE SET n = n + excluded.n, " + join_counters("$ = $ + excluded.$") +
           ";\n";
  }
  static std::string delta(const std::string& id, const std::string& project, int sign) {
    return "SELECT " + id + " AS id, " + project + " AS p, " + std::to_string(sign) + " AS s";
  }

  // A plain update of a row made with the table: an upsert drawing a random
  // start would cost as much as the sum itself on every event.
  static std::string bump(const std::string& provider) {
    return "UPDATE data_rev SET rev = rev + 1 WHERE name = 'token_events:' || " + provider + ";\n";
  }

  std::string create() const {
    const std::string same =
        "OLD.id IS NEW.id AND OLD.ts IS NEW.ts AND OLD.provider IS NEW.provider AND OLD.model IS "
        "NEW.model AND OLD.session IS NEW.session";
    std::string changed;
    for (const char* c : COUNTERS) {
      if (!changed.empty()) changed += " OR ";
      changed += std::string("OLD.") + c + " IS NOT NEW." + c;
    }
    const std::string new_project = project_of("NEW.id");
    const std::string old_project = project_of("OLD.id");
    std::string sql;
    sql += "CREATE TRIGGER token_sums_insert AFTER INSERT ON token_events BEGIN\n" +
           add("NEW", new_project) + bump("NEW.provider") + "END;\n";
    // The merge by maximum raises counters of a stored event in place.
    sql += "CREATE TRIGGER token_sums_raise AFTER UPDATE ON token_events WHEN " + same + " AND (" +
           changed + ") BEGIN\nUPDATE token_sums SET " + join_counters("$ = $ + (NEW.$ - OLD.$)") +
           " WHERE " + TriggerSql::key("NEW", new_project) + guard("NEW.id") + ";\n" +
           bump("NEW.provider") + "END;\n";
    sql += "CREATE TRIGGER token_sums_move AFTER UPDATE ON token_events WHEN NOT (" + same +
           ") BEGIN\n" + remove("OLD", old_project) + add("NEW", new_project) +
           bump("OLD.provider") + bump("NEW.provider") + "END;\n";
    sql += "CREATE TRIGGER token_sums_delete AFTER DELETE ON token_events BEGIN\n" +
           remove("OLD", old_project) + bump("OLD.provider") + "END;\n";
    const std::string old_p = "coalesce(OLD.project, 0)", new_p = "coalesce(NEW.project, 0)";
    sql +=
        "CREATE TRIGGER token_sums_meta_insert AFTER INSERT ON event_meta WHEN NEW.project IS NOT "
        "NULL AND EXISTS (SELECT 1 FROM token_events WHERE id = NEW.id) BEGIN\n" +
        move(delta("NEW.id", "0", -1) + " UNION ALL " + delta("NEW.id", new_p, 1)) + "END;\n";
    // A new project, or metadata moved to another id (the old id's event
    // goes back to no project, the new id's event to the project).
    sql +=
        "CREATE TRIGGER token_sums_meta_update AFTER UPDATE ON event_meta WHEN OLD.project IS NOT "
        "NEW.project OR OLD.id IS NOT NEW.id BEGIN\n" +
        move(delta("OLD.id", old_p, -1) + " UNION ALL " + delta("OLD.id", "0", 1) + " UNION ALL " +
             delta("NEW.id", "0", -1) + " UNION ALL " + delta("NEW.id", new_p, 1)) +
        "END;\n";
    sql +=
        "CREATE TRIGGER token_sums_meta_delete AFTER DELETE ON event_meta WHEN OLD.project IS NOT "
        "NULL BEGIN\n" +
        move(delta("OLD.id", old_p, -1) + " UNION ALL " + delta("OLD.id", "0", 1)) + "END;\n";
    return sql;
  }

 private:
  bool filling_;
};

std::string cost_triggers() {
  const std::string bump = "UPDATE data_rev SET rev = rev + 1 WHERE name = 'cost_samples';";
  std::string sql;
  const char* events[] = {"INSERT", "UPDATE", "DELETE"};
  for (size_t i = 0; i < COST_TRIGGERS.size(); ++i)
    sql += std::string("CREATE TRIGGER IF NOT EXISTS ") + COST_TRIGGERS[i] + " AFTER " + events[i] +
           " ON cost_samples BEGIN " + bump + " END;\n";
  return sql;
}

void drop_sum_triggers(Db& db) {
  for (const char* t : SUM_TRIGGERS) db.exec(std::string("DROP TRIGGER IF EXISTS ") + t);
}

bool exists(Db& db, const char* name) {
  auto s = db.cached("SELECT 1 FROM sqlite_master WHERE name = ?");
  s->bind(1, name);
  return s->step();
}

}  // namespace

bool token_sums_serve(Db& db, double since) {
  return since >= TOKEN_SUMS_FROM && since < TOKEN_SUMS_UNTIL &&
         token_sums_state(db) == TokenSumsState::Ready;
}

namespace {

// A column of token_rows_since_sql as the sums and as the events give it.
std::pair<std::string, std::string> row_column(const std::string& name) {
  if (name == "time")
    return {"bucket * " + std::to_string(TOKEN_BUCKET_S) + " AS time", "t.ts AS time"};
  if (name == "project") return {"NULLIF(project, 0) AS project", "m.project AS project"};
  if (name == "model" || name == "session")
    return {"NULLIF(" + name + ", 0) AS " + name, "t." + name + " AS " + name};
  return {name, "t." + name + " AS " + name};
}

}  // namespace

std::string token_edge_rows_sql(const std::vector<std::string>& columns, bool one_provider) {
  const std::string b = token_bucket_sql("?1");
  std::string select;
  bool project = false;
  for (const std::string& c : columns) {
    select += (select.empty() ? "" : ", ") + row_column(c).second;
    project = project || c == "project";
  }
  // Found through token_ts, one range per provider that has a sum in the
  // bucket (every provider with an event there).
  return "SELECT " + select + " FROM token_events t" +
         (project ? " LEFT JOIN event_meta m ON m.id = t.id" : "") + " WHERE " +
         (one_provider
              ? std::string("t.provider = ?2")
              : "t.provider IN (SELECT provider FROM token_sums WHERE bucket = " + b + ")") +
         " AND t.ts >= ?1 AND t.ts < ?1 + " + std::to_string(static_cast<int64_t>(TOKEN_EDGE_S)) +
         " AND " + token_bucket_sql("t.ts") + " = " + b;
}

std::string token_rows_since_sql(const std::vector<std::string>& columns, bool one_provider) {
  std::string select;
  for (const std::string& c : columns) select += (select.empty() ? "" : ", ") + row_column(c).first;
  return "SELECT " + select + " FROM token_sums WHERE bucket > " + token_bucket_sql("?1") +
         (one_provider ? " AND provider = ?2" : "") + " AND n > 0 UNION ALL " +
         token_edge_rows_sql(columns, one_provider);
}

TokenSumsState token_sums_state(Db& db) {
  auto s = db.cached(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'token_sums'), "
      "(SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'token_sums_fill')");
  if (!s->step() || s->col_int(0) == 0) return TokenSumsState::Absent;
  return s->col_int(1) ? TokenSumsState::Filling : TokenSumsState::Ready;
}

bool token_sums_present(Db& db) {
  std::string tables = "'token_sums', 'data_rev'";
  for (const char* t : COST_TRIGGERS) tables += std::string(", '") + t + "'";
  std::string triggers;
  for (const char* t : SUM_TRIGGERS)
    triggers += std::string(triggers.empty() ? "'" : ", '") + t + "'";
  // Deferred sums (a fill table and no sum trigger yet) are present too.
  auto s = db.prepare("SELECT (SELECT count(*) FROM sqlite_master WHERE name IN (" + tables +
                      ")), (SELECT count(*) FROM sqlite_master WHERE name IN (" + triggers +
                      ")), (SELECT count(*) FROM sqlite_master WHERE name = 'token_sums_fill')");
  if (!s.step() || s.col_int(0) != static_cast<int64_t>(2 + COST_TRIGGERS.size())) return false;
  return s.col_int(1) == static_cast<int64_t>(SUM_TRIGGERS.size()) ||
         (s.col_int(1) == 0 && s.col_int(2) == 1);
}

void create_token_sums(Db& db) {
  const bool had_sums = exists(db, "token_sums");
  db.exec(TABLES);
  db.exec(cost_triggers());
  if (had_sums && exists(db, "token_sums_insert")) return;
  drop_sum_triggers(db);
  bool any_event = false;
  {
    Stmt s = db.prepare("SELECT 1 FROM token_events LIMIT 1");
    any_event = s.step();
  }
  // Sums that exist without their triggers may miss changes: start over.
  db.exec("DELETE FROM token_sums; DROP TABLE IF EXISTS token_sums_fill");
  if (any_event) {
    // No event is held yet: a null cursor is below every id.
    db.exec("CREATE TABLE token_sums_fill (cursor); INSERT INTO token_sums_fill VALUES (NULL)");
  }
  db.exec(TriggerSql(any_event).create());
}

bool fill_token_sums(Db& db, int64_t rows) {
  if (token_sums_state(db) != TokenSumsState::Filling) return true;
  if (!exists(db, "token_sums_insert")) {
    // Deferred sums: from here on the events up to the cursor are held, so
    // their changes must reach the sums. The revisions move on as well: the
    // events written without triggers did not move them.
    db.exec(TriggerSql(true).create());
    db.exec(BUMP_TOKENS);
  }
  std::optional<std::string> cursor;
  {
    Stmt s = db.prepare("SELECT cursor FROM token_sums_fill");
    if (s.step()) cursor = s.col_opt_text(0);
  }
  std::optional<std::string> last;
  {
    Stmt s = db.prepare(cursor ? "SELECT max(id) FROM (SELECT id FROM token_events WHERE id > ?1 "
                                 "ORDER BY id LIMIT ?2)"
                               : "SELECT max(id) FROM (SELECT id FROM token_events "
                                 "ORDER BY id LIMIT ?2)");
    if (cursor) s.bind(1, *cursor);
    s.bind(2, rows);
    if (s.step()) last = s.col_opt_text(0);
  }
  if (!last) {
    drop_sum_triggers(db);
    db.exec("DROP TABLE token_sums_fill");
    db.exec(TriggerSql(false).create());
    return true;
  }
  // One row at a time through the upsert: a sum that leaves the range of
  // 64-bit integers turns into a floating-point number (which queries notice)
  // instead of failing the batch as SUM() would.
  Stmt add = db.prepare(
      "INSERT INTO token_sums SELECT " + token_bucket_sql("t.ts") +
      ", t.provider, coalesce(t.model, 0), coalesce(m.project, 0), coalesce(t.session, 0), 1, " +
      join_counters("t.$") + " FROM token_events t LEFT JOIN event_meta m ON m.id = t.id WHERE " +
      (cursor ? "t.id > ?1 AND " : "") + "t.id <= ?2" + TriggerSql::upsert_tail());
  if (cursor) add.bind(1, *cursor);
  add.bind(2, *last);
  add.run();
  Stmt move = db.prepare("UPDATE token_sums_fill SET cursor = ?");
  move.bind(1, *last);
  move.run();
  return false;
}

bool token_sums_deferrable(Db& db) {
  if (token_sums_state(db) != TokenSumsState::Ready) return false;
  Stmt s = db.prepare("SELECT 1 FROM token_events LIMIT 1");
  return !s.step();
}

bool defer_token_sums(Db& db) {
  if (!token_sums_deferrable(db)) return false;
  // No event is held (the cursor is null), so no trigger is needed until the
  // fill starts: the pass writes its events without running one per event.
  drop_sum_triggers(db);
  db.exec(
      "DELETE FROM token_sums; CREATE TABLE token_sums_fill (cursor); INSERT INTO "
      "token_sums_fill VALUES (NULL)");
  db.exec(BUMP_TOKENS);
  return true;
}

int64_t token_sums_unfilled(Db& db) {
  if (token_sums_state(db) != TokenSumsState::Filling) return 0;
  std::optional<std::string> cursor;
  {
    Stmt s = db.prepare("SELECT cursor FROM token_sums_fill");
    if (s.step()) cursor = s.col_opt_text(0);
  }
  Stmt s = db.prepare(cursor ? "SELECT count(*) FROM token_events WHERE id > ?"
                             : "SELECT count(*) FROM token_events");
  if (cursor) s.bind(1, *cursor);
  return s.step() ? s.col_int(0) : 0;
}

void delete_all_token_events(Db& db) {
  const TokenSumsState state = token_sums_state(db);
  if (state == TokenSumsState::Absent) {
    db.exec("DELETE FROM token_events; DELETE FROM event_meta");
    return;
  }
  // Without triggers the deletes empty the tables at once instead of
  // taking every event away from its sum.
  drop_sum_triggers(db);
  db.exec(
      "DELETE FROM token_events; DELETE FROM event_meta; DELETE FROM token_sums; DROP TABLE IF "
      "EXISTS token_sums_fill");
  db.exec(BUMP_TOKENS);
  db.exec(TriggerSql(false).create());
}

Revision data_revision(Db& db, const std::string& name) {
  Revision r;
  if (!exists(db, "data_rev")) return r;
  // Token events written while the sums are deferred move no revision.
  if (name.rfind("token_events:", 0) == 0 && !exists(db, "token_sums_insert")) return r;
  r.present = true;
  auto s = db.cached("SELECT rev FROM data_rev WHERE name = ?");
  s->bind(1, name);
  if (s->step()) r.rev = s->col_int(0);
  return r;
}

}  // namespace quelm::store
