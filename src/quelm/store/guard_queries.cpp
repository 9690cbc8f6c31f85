/*
 * Finds the newest reading that this machine took for one provider's window, stamped at or before
 * a given time, for the limit guard. Imported readings are always excluded from the search.
 */
#include "quelm/store/guard_queries.hpp"

namespace quelm::store {

std::optional<LimitRow> newest_limit_sample(Store& st, const std::string& provider,
                                            const std::string& win, double until) {
  auto s = st.conn().cached(
      "SELECT ts, used_pct, resets_at FROM limit_samples WHERE provider = ? AND win = ? AND ts "
      "<= ? "
      "AND source != 'import' ORDER BY ts DESC LIMIT 1");
  s->bind_all(provider, win, until);
  if (!s->step()) return std::nullopt;
  return LimitRow{s->col_double(0), s->col_double(1), s->col_opt_double(2)};
}

}  // namespace quelm::store
