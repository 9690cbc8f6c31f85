#include "quelm/store/cli_queries.hpp"

#include "quelm/store/token_sums.hpp"

namespace quelm::store {

void enlarge_page_cache(Store& st) { st.conn().exec("PRAGMA cache_size = -16000"); }

void delete_log_derived_rows(Store& st) {
  auto& db = st.conn();
  db.exec("DELETE FROM limit_samples WHERE provider = 'codex'");
  db.exec("DELETE FROM credit_samples WHERE provider = 'codex'");
  delete_all_token_events(db);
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
  if (by == "project") return {"COALESCE(NULLIF(" + meta + "project, ''), '(unknown)')", ""};
  if (by == "session") return {"NULLIF(" + event + "session, '')", ", MAX(" + meta + "project)"};
  return {"COALESCE(" + event + "model, '')", ""};
}

// Reads the groups of token_sums_by. With `whole_only`, stops and returns
// false at a sum read as a floating-point number (sums that left the range of
// 64-bit integers).
bool read_groups(Stmt& s, const std::string& by, std::vector<TokenGroupSums>& out,
                 bool whole_only) {
  while (s.step()) {
    for (int c = 1; whole_only && c <= 4; ++c)
      if (s.is_real(c)) return false;
    TokenGroupSums r;
    r.key = s.col_opt_text(0);
    r.input = s.col_int(1);
    r.cache_read = s.col_int(2);
    r.cache_write = s.col_int(3);
    r.output = s.col_int(4);
    if (by == "session") r.project = s.col_opt_text(5);
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace

std::vector<TokenGroupSums> token_sums_by(Store& st, const std::string& provider, double since,
                                          const std::string& by) {
  std::vector<TokenGroupSums> out;
  const std::string sums = ", SUM(input), SUM(cache_read), SUM(cache_write), SUM(output)";
  if (token_sums_serve(st.conn(), since)) {
    const auto [key, extra] = group_of(by, "", "");
    std::vector<std::string> columns = {"input", "cache_read", "cache_write", "output"};
    if (by == "model") columns.emplace_back("model");
    if (by != "model") columns.emplace_back("project");
    if (by == "session") columns.emplace_back("session");
    Stmt s = st.conn().prepare("SELECT " + key + sums + extra + " FROM (" +
                               token_rows_since_sql(columns, true) + ") GROUP BY 1 ORDER BY 1");
    s.bind_all(since, provider);
    if (read_groups(s, by, out, true)) return out;
    out.clear();
  }
  const auto [key, extra] = group_of(by, "t.", "m.");
  Stmt s = st.conn().prepare(
      "SELECT " + key + ", SUM(t.input), SUM(t.cache_read), SUM(t.cache_write), SUM(t.output)" +
      extra +
      " FROM token_events t LEFT JOIN event_meta m ON m.id = t.id "
      "WHERE t.provider = ? AND t.ts >= ? GROUP BY 1 ORDER BY 1");
  s.bind_all(provider, since);
  read_groups(s, by, out, false);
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
  if (!s->step()) return std::nullopt;
  return UsageReading{s->col_double(0), s->col_opt_double(1)};
}

}  // namespace quelm::store
