/*
 * Checks how a stored `claude_money` value becomes a currency code and a decimal exponent.
 * `claude_money_of` takes each field on its own, falling back to "USD" or to 2 when that field is
 * absent or invalid. `divisor()` is ten to the exponent. `claude_money` applies the same decoding
 * to the store's kv entry.
 */
#include "quelm/store/settings.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "testing.hpp"

namespace quelm::store {
namespace {

TEST(ClaudeMoneySetting, DecodesOneWayForEveryReader) {
  // Expected currency, exponent and divisor for one stored JSON value.
  struct Case {
    const char* name;
    Json stored;
    std::string currency;
    int exp;
    double divisor;
  } cases[] = {
      {"nothing stored", nullptr, "USD", 2, 100},
      {"not an object", "EUR", "USD", 2, 100},
      {"valid", {{"currency", "KWD"}, {"exp", 3}}, "KWD", 3, 1000},
      {"zero decimals are kept", {{"currency", "JPY"}, {"exp", 0}}, "JPY", 0, 1},
      {"largest exponent", {{"currency", "XXX"}, {"exp", 18}}, "XXX", 18, 1e18},
      {"a fraction is cut", {{"currency", "EUR"}, {"exp", 2.9}}, "EUR", 2, 100},
      {"negative", {{"currency", "EUR"}, {"exp", -1}}, "EUR", 2, 100},
      {"above the range", {{"currency", "EUR"}, {"exp", 19}}, "EUR", 2, 100},
      {"huge", {{"exp", 1e300}}, "USD", 2, 100},
      {"exponent of the wrong type", {{"currency", 5}, {"exp", "two"}}, "USD", 2, 100},
      {"exponent true", {{"exp", true}}, "USD", 2, 100},
      {"exponent missing", {{"currency", "GBP"}}, "GBP", 2, 100},
  };
  // The currency and exponent fall back independently: "EUR" with exponent -1 keeps "EUR" but gets
  // 2.
  for (const auto& c : cases) {
    // Accepted exponents run from 0 to 18, a fraction is truncated (2.9 gives 2), and booleans or
    // strings are refused.
    const ClaudeMoney m = claude_money_of(c.stored);
    EXPECT_EQ(m.currency, c.currency) << c.name;
    EXPECT_EQ(m.exp, c.exp) << c.name;
    // A double comparison, since the divisor is a double and reaches 1e18 at the largest exponent.
    EXPECT_DOUBLE_EQ(m.divisor(), c.divisor) << c.name;
  }
  // NaN and infinity (possible in a value built in memory) fall back too.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(claude_money_of(Json{{"exp", bad}}).exp, 2) << bad;
}

TEST(ClaudeMoneySetting, ReadsTheStoredValue) {
  testing::TempDir d;
  Store st(d / "quelm.db");
  // With no key stored, the store reader gives the same defaults as a null value.
  EXPECT_EQ(claude_money(st).currency, "USD");
  st.kv_set("claude_money", Json{{"currency", "JPY"}, {"exp", 0}});
  const ClaudeMoney m = claude_money(st);
  EXPECT_EQ(m.currency, "JPY");
  EXPECT_EQ(m.exp, 0);
  // An out-of-range exponent stored in the kv table is refused on reading, not on writing.
  st.kv_set("claude_money", Json{{"currency", "EUR"}, {"exp", 1e300}});
  EXPECT_EQ(claude_money(st).exp, 2);
}

}  // namespace
}  // namespace quelm::store
