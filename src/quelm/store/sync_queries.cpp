/*
 * Reads the daily aggregates of token events, limit samples and credit samples from the store's
 * connection, each over the half-open range start <= ts < end. Each function borrows a cached
 * statement, binds its parameters in order, and copies the result rows into plain structs.
 */
#include "quelm/store/sync_queries.hpp"

namespace quelm::store {

std::vector<DayModelTokens> day_model_tokens(Store& st, double start, double end) {
  // COALESCE in the key puts events with a null model into one group whose model reads as the
  // empty string.
  auto s = st.conn().cached(
      "SELECT provider, COALESCE(model, ''), SUM(input), SUM(output), SUM(cache_read), "
      "SUM(cache_write), SUM(reasoning) FROM token_events WHERE ts >= ? AND ts < ? "
      "GROUP BY provider, COALESCE(model, '') ORDER BY provider, COALESCE(model, '')");
  s->bind_all(start, end);
  std::vector<DayModelTokens> out;
  while (s->step())
    out.push_back({s->col_text(0), s->col_text(1), s->col_int(2), s->col_int(3), s->col_int(4),
                   s->col_int(5), s->col_int(6)});
  return out;
}

std::vector<DayPeak> day_peaks(Store& st, double start, double end) {
  auto s = st.conn().cached(
      "SELECT provider, win, MAX(used_pct) FROM limit_samples WHERE ts >= ? AND ts < ? "
      "GROUP BY provider, win ORDER BY provider, win");
  s->bind_all(start, end);
  std::vector<DayPeak> out;
  while (s->step()) out.push_back({s->col_text(0), s->col_text(1), s->col_double(2)});
  return out;
}

// Returns nothing when no row matches, and also when the newest row's value is null: that row
// still wins the ORDER BY and is not skipped in favour of an older one.
std::optional<double> credit_before(Store& st, const std::string& provider, const std::string& key,
                                    double end) {
  auto s = st.conn().cached(
      "SELECT value FROM credit_samples WHERE provider = ? AND key = ? AND ts < ? "
      "ORDER BY ts DESC LIMIT 1");
  s->bind_all(provider, key, end);
  if (!s->step()) return std::nullopt;
  return s->col_opt_double(0);
}

std::vector<DayProjectTokens> day_project_tokens(Store& st, double start, double end, int limit) {
  // NULLIF turns an empty project into null, so events with an empty project, or with no
  // event_meta row under the LEFT JOIN, share the "(unknown)" group. Reasoning tokens are left out
  // of the total. Equal totals are ordered by provider, then project.
  auto s = st.conn().cached(
      "SELECT e.provider, COALESCE(NULLIF(m.project, ''), '(unknown)') AS p, "
      "SUM(e.input + e.output + e.cache_read + e.cache_write) AS t "
      "FROM token_events e LEFT JOIN event_meta m ON m.id = e.id "
      "WHERE e.ts >= ? AND e.ts < ? GROUP BY e.provider, p ORDER BY t DESC, e.provider, p "
      "LIMIT ?");
  s->bind_all(start, end, limit);
  std::vector<DayProjectTokens> out;
  while (s->step()) out.push_back({s->col_text(0), s->col_text(1), s->col_int(2)});
  return out;
}

}  // namespace quelm::store
