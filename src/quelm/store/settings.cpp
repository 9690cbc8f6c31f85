/*
 * Decodes two kv settings into typed values: the Claude money currency and exponent, with each
 * part falling back to its default on its own, and the guard event log filtered by time and kind.
 * divisor() turns stored minor units into major ones.
 */
#include "quelm/store/settings.hpp"

#include <cmath>

namespace quelm::store {

// exp 2 gives 100, so 1234 minor units read as 12.34.
double ClaudeMoney::divisor() const { return std::pow(10.0, exp); }

ClaudeMoney claude_money_of(const Json& stored) {
  ClaudeMoney m;
  const Json& cur = json::get(stored, "currency");
  if (cur.is_string()) m.currency = cur.get<std::string>();
  // NaN and infinity fail the range check as well.
  if (auto e = json::number(json::get(stored, "exp")); e && *e >= 0 && *e <= MAX_MONEY_EXP)
    m.exp = static_cast<int>(*e);
  return m;
}

ClaudeMoney claude_money(Store& st) {
  return claude_money_of(st.kv_get("claude_money", Json(nullptr)));
}

Json guard_events(Store& st, double since, const std::vector<std::string>& kinds) {
  Json out = Json::array();
  Json list = st.kv_get("guard_events", Json::array());
  // A stored value that is not an array gives an empty result, as does a missing one.
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    auto ts = json::number(json::get(e, "ts"));
    const Json& kind = json::get(e, "kind");
    if (!ts || *ts < since || !kind.is_string()) continue;
    for (const auto& k : kinds)
      if (kind == k) out.push_back(e);
  }
  return out;
}

}  // namespace quelm::store
