// Typed accessors of settings kept in the kv table: each stored setting is
// decoded and validated in one place, so every reader gets the same value for
// the same stored text.
#pragma once

#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::store {

// kv "claude_money": the currency of Claude's extra-usage amounts and its
// decimal places. The amounts are stored in minor units; divide by divisor()
// for major units.
struct ClaudeMoney {
  std::string currency = "USD";
  int exp = 2;
  // 10 to the power exp.
  double divisor() const;
};

// The largest number of decimal places taken from a stored or reported
// exponent; a larger one falls back to the default.
inline constexpr int MAX_MONEY_EXP = 18;

// Decodes a stored "claude_money" value. The currency is taken when it is
// text, else "USD". The exponent is taken when it is a number from 0 to
// MAX_MONEY_EXP (a fraction is cut to its whole part; 0 is kept, for
// currencies without minor units); a missing, non-numeric or out-of-range
// exponent gives 2.
ClaudeMoney claude_money_of(const Json& stored);
// claude_money_of the stored value (defaults when none is stored).
ClaudeMoney claude_money(Store& st);

// kv "guard_events": the limit guard's event log, oldest first. The logged
// events with ts >= since whose kind is one of `kinds`; entries without a
// numeric ts or a text kind are passed over.
Json guard_events(Store& st, double since, const std::vector<std::string>& kinds);

}  // namespace quelm::store
