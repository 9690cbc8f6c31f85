#include "quelm/store/dashboard_queries.hpp"

namespace quelm::store {

std::vector<TokenBucketSum> token_sums_by_bucket(Store& st, double since, bool by_hour) {
  auto q = st.conn().prepare(
      std::string("SELECT strftime('") + (by_hour ? "%Y-%m-%d %H:00" : "%Y-%m-%d") +
      "', ts, 'unixepoch', 'localtime') AS b, provider, model, SUM(input), SUM(output), "
      "SUM(cache_read), SUM(cache_write) FROM token_events WHERE ts >= ? "
      "GROUP BY b, provider, model ORDER BY b, provider");
  q.bind(1, since);
  std::vector<TokenBucketSum> out;
  while (q.step()) {
    TokenBucketSum s;
    s.bucket = q.col_text(0);
    s.provider = q.col_text(1);
    if (!q.is_null(2)) s.model = q.col_text(2);
    s.input = q.col_double(3);
    s.output = q.col_double(4);
    s.cache_read = q.col_double(5);
    s.cache_write = q.col_double(6);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ProjectTokens> top_projects_by_tokens(Store& st, double since) {
  auto q = st.conn().prepare(
      "SELECT t.provider, COALESCE(m.project, '(unknown)') AS proj, "
      "SUM(t.input + t.cache_read + t.cache_write + t.output) AS total, COUNT(DISTINCT t.session) "
      "FROM token_events t LEFT JOIN event_meta m ON m.id = t.id WHERE t.ts >= ? "
      "GROUP BY t.provider, proj ORDER BY total DESC LIMIT 12");
  q.bind(1, since);
  std::vector<ProjectTokens> out;
  while (q.step()) out.push_back({q.col_text(0), q.col_text(1), q.col_int(2), q.col_int(3)});
  return out;
}

}  // namespace quelm::store
