/*
 * Runs the command line's queries over the store's connection. Grouped token sums first try the
 * precomputed sums, when token_sums_serve accepts `since`. They fall back to grouping token_events
 * joined with event_meta in SQL when the sums cannot give an exact answer. group_of builds the
 * grouping expression for both paths, so their keys and order match.
 */
#include "quelm/store/cli_queries.hpp"

#include <map>

#include "quelm/store/kappa_sessions.hpp"
#include "quelm/store/token_sums.hpp"

namespace quelm::store {

// A negative cache_size is read as KiB, so -16000 asks for about 16 MB rather than 16000 pages.
void enlarge_page_cache(Store& st) { st.conn().exec("PRAGMA cache_size = -16000"); }

void delete_log_derived_rows(Store& st) {
  auto& db = st.conn();
  db.exec("DELETE FROM limit_samples WHERE provider = 'codex'");
  db.exec("DELETE FROM credit_samples WHERE provider = 'codex'");
  // The two kappa session calls wrap the bulk deletion of token events; keep the three calls
  // together in this order.
  kappa_sessions_before_bulk_delete(db);
  delete_all_token_events(db);
  kappa_sessions_after_bulk_delete(db);
  // With no offsets kept, the next pass reads each log from its start and rebuilds the deleted
  // rows.
  db.exec("DELETE FROM file_offsets");
}

std::vector<SampleCount> limit_sample_counts(Store& st) {
  std::vector<SampleCount> out;
  auto s = st.conn().prepare(
      "SELECT provider, win, COUNT(*) FROM limit_samples GROUP BY provider, win ORDER BY "
      "provider, win");
  while (s.step()) out.push_back({s.col_text(0), s.col_text(1), s.col_int(2)});
  return out;
}

namespace {

// The group key of `by` over columns model, project and session, and the
// extra column of the session grouping (the session's largest project).
std::pair<std::string, std::string> group_of(const std::string& by, const std::string& event,
                                             const std::string& meta) {
  // `event` and `meta` are column prefixes: "t." and "m." over the join, empty over the sums'
  // rows. An empty project becomes "(unknown)", and an empty session becomes NULL.
  if (by == "project") return {"COALESCE(NULLIF(" + meta + "project, ''), '(unknown)')", ""};
  // Only the session grouping gets an extra column, e.g. ", MAX(m.project)".
  if (by == "session") return {"NULLIF(" + event + "session, '')", ", MAX(" + meta + "project)"};
  return {"COALESCE(" + event + "model, '')", ""};
}

}  // namespace

namespace {

// token_sums_by from the sums: the rows (whole buckets and the edge bucket's
// events) are grouped here, in a map ordered as SQLite orders the groups, so
// that the database neither sorts nor moves the rows through a subquery.
// Absent when a sum read as a floating-point number or a total left 64 bits.
std::optional<std::vector<TokenGroupSums>> groups_from_sums(Store& st, const std::string& provider,
                                                            double since, const std::string& by) {
  // With empty prefixes the key reads the subquery's own column names.
  const std::string key = group_of(by, "", "").first;
  std::vector<std::string> columns = {"input", "cache_read", "cache_write", "output"};
  // The row source is asked only for what the grouping reads: model for by model, project
  // otherwise, and also session for by session.
  columns.emplace_back(by == "model" ? "model" : "project");
  if (by == "session") columns.emplace_back("session");
  // The project column is only read for the session grouping.
  Stmt s = st.conn().prepare("SELECT " + key + ", input, cache_read, cache_write, output, " +
                             (by == "session" ? "project" : "NULL") + " FROM (" +
                             token_rows_since_sql(columns, true) + ")");
  s.bind_all(since, provider);
  // A map keyed by optional puts the absent key first and texts in byte order, the order SQLite's
  // GROUP BY gives with NULL first and binary collation.
  std::map<std::optional<std::string>, TokenGroupSums> groups;
  while (s.step()) {
    // A floating-point sum cannot be added exactly as an integer, so the whole answer is left to
    // the event query.
    for (int c = 1; c <= 4; ++c)
      if (s.is_real(c)) return std::nullopt;
    auto [it, added] = groups.try_emplace(s.col_opt_text(0));
    TokenGroupSums& g = it->second;
    // Each addition is checked; a total past int64, e.g. g.input at INT64_MAX plus 1, gives up on
    // the sums instead of wrapping.
    if (__builtin_add_overflow(g.input, s.col_int(1), &g.input) ||
        __builtin_add_overflow(g.cache_read, s.col_int(2), &g.cache_read) ||
        __builtin_add_overflow(g.cache_write, s.col_int(3), &g.cache_write) ||
        __builtin_add_overflow(g.output, s.col_int(4), &g.output))
      return std::nullopt;
    // MAX() of texts, nulls left out.
    if (by == "session" && !s.is_null(5)) {
      std::string p = s.col_text(5);
      // The first non-null project is taken, then any greater one by byte comparison, as MAX()
      // over texts yields.
      if (!g.project || *g.project < p) g.project = std::move(p);
    }
  }
  std::vector<TokenGroupSums> out;
  out.reserve(groups.size());
  for (auto& [k, g] : groups) {
    g.key = k;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

std::vector<TokenGroupSums> token_sums_by(Store& st, const std::string& provider, double since,
                                          const std::string& by) {
  // When groups_from_sums refuses, the events are grouped directly below, so the caller gets one
  // answer either way.
  if (token_sums_serve(st.conn(), since)) {
    if (auto out = groups_from_sums(st, provider, since, by)) return std::move(*out);
  }
  std::vector<TokenGroupSums> out;
  const auto [key, extra] = group_of(by, "t.", "m.");
  Stmt s = st.conn().prepare(
      "SELECT " + key + ", SUM(t.input), SUM(t.cache_read), SUM(t.cache_write), SUM(t.output)" +
      extra +
      " FROM token_events t LEFT JOIN event_meta m ON m.id = t.id "
      "WHERE t.provider = ? AND t.ts >= ? GROUP BY 1 ORDER BY 1");
  s.bind_all(provider, since);
  while (s.step()) {
    TokenGroupSums r;
    r.key = s.col_opt_text(0);
    r.input = s.col_int(1);
    r.cache_read = s.col_int(2);
    r.cache_write = s.col_int(3);
    r.output = s.col_int(4);
    // Column 5 exists only in the session grouping's statement, so it is read only then.
    if (by == "session") r.project = s.col_opt_text(5);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::pair<std::string, double>> token_totals_between(Store& st, double from,
                                                                 double to) {
  std::vector<std::pair<std::string, double>> out;
  auto q = st.conn().cached(
      "SELECT provider, SUM(input + cache_read + cache_write + output) FROM token_events "
      "WHERE ts > ? AND ts <= ? GROUP BY provider ORDER BY provider");
  q->bind_all(from, to);
  while (q->step()) out.emplace_back(q->col_text(0), q->col_double(1));
  return out;
}

std::optional<UsageReading> newest_codex_reading(Store& st, const std::string& win, double since) {
  auto s = st.conn().cached(
      "SELECT used_pct, resets_at FROM limit_samples WHERE provider = 'codex' AND win = ? AND ts "
      ">= ? "
      "ORDER BY ts DESC LIMIT 1");
  s->bind_all(win, since);
  // No reading at or after `since` gives absent; resets_at stays absent when its column is null.
  if (!s->step()) return std::nullopt;
  return UsageReading{s->col_double(0), s->col_opt_double(1)};
}

}  // namespace quelm::store
