/*
 * Tests the JSON helpers and pyfmt number text. It covers the shortest round-trip float text, dump
 * options for spacing, escaping, key order and non-finite numbers, parsing with truthiness and
 * lookup, and the nesting limit that is checked before parsing. The expected strings are exact, so
 * any change in spacing or exponent form fails here.
 */
#include "quelm/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quelm/base/pyfmt.hpp"

namespace quelm {
namespace {

// The cases show the switch points: 1e15 is written out and 1e16 uses an exponent, 0.0001 is
// written out and 0.00001 uses one. Exponents keep a sign and at least two digits, and whole
// numbers keep .0.
TEST(Json, FloatTextReadsLikePython) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{100.0, "100.0"},
               {1e15, "1000000000000000.0"},
               {1e16, "1e+16"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {0.1, "0.1"},
               {-2.5, "-2.5"},
               {1.5e-7, "1.5e-07"},
               {123456789.125, "123456789.125"},
               {1e22, "1e+22"},
               {-0.0, "-0.0"},
               {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : cases) EXPECT_EQ(json::float_repr(c.v), c.text);
}

TEST(Json, DumpFormsAndNonFiniteNumbers) {
  Json v = {{"b", 1}, {"a", {1.0, "é", nullptr, true}}, {"c", Json::object()}};
  // By default keys keep insertion order, separators are ", " and ": ", and non-ASCII text stays
  // as raw UTF-8.
  EXPECT_EQ(json::dump(v), R"({"b": 1, "a": [1.0, "é", null, true], "c": {}})");
  json::DumpOptions compact;
  compact.compact = true;
  compact.ensure_ascii = true;
  compact.sort_keys = true;
  EXPECT_EQ(json::dump(v, compact), R"({"a":[1.0,"\u00e9",null,true],"b":1,"c":{}})");
  EXPECT_EQ(json::dump_indent(Json{{"k", Json::array({1})}}), "{\n  \"k\": [\n    1\n  ]\n}");
  EXPECT_EQ(json::dump(Json("q\"\\\n\x01")), R"("q\"\\\n\u0001")");

  Json inf = {{"x", std::numeric_limits<double>::infinity()}};
  // By default infinity is written as the bare word Infinity, which standard JSON does not allow.
  // NonFinite::Null writes null instead, and canonical refuses with domain_error.
  EXPECT_EQ(json::dump(inf), R"({"x": Infinity})");
  json::DumpOptions nulls;
  nulls.non_finite = json::NonFinite::Null;
  EXPECT_EQ(json::dump(inf, nulls), R"({"x": null})");
  EXPECT_THROW(json::canonical(inf), std::domain_error);
  // canonical sorts keys and drops spaces, but leaves a four-byte UTF-8 character as raw bytes.
  EXPECT_EQ(json::canonical(Json{{"z", 1}, {"a", "\xf0\x9f\x98\x80"}}),
            "{\"a\":\"\xf0\x9f\x98\x80\",\"z\":1}");
}

TEST(Json, ParseTruthyAndGet) {
  EXPECT_FALSE(json::parse("{bad"));
  // A string holding a byte that is not valid UTF-8 is refused, just like broken syntax.
  EXPECT_FALSE(json::parse("\"\xff\""));
  EXPECT_TRUE(json::parse("null")->is_null());
  struct Case {
    const char* text;
    bool truthy;
  } cases[] = {{"true", true}, {"false", false}, {"0", false},    {"0.0", false},
               {"-1", true},   {"\"\"", false},  {"\"x\"", true}, {"[]", false},
               {"[0]", true},  {"{}", false},    {"null", false}};
  // false, 0, 0.0, an empty string, an empty array, an empty object and null are falsy, and every
  // other case is truthy.
  for (const auto& c : cases) EXPECT_EQ(json::truthy(*json::parse(c.text)), c.truthy) << c.text;
  Json o = {{"a", 1}};
  EXPECT_EQ(json::get(o, "a"), 1);
  EXPECT_TRUE(json::get(o, "b").is_null());
  // A missing key, or a value that is not an object, gives null instead of throwing.
  EXPECT_TRUE(json::get(Json::array(), "a").is_null());
}

// Deeper nesting is refused before parsing: copying, writing and freeing such a
// value recurse once per level. Brackets inside strings do not count.
TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly MAX_DEPTH levels parse, for both arrays and objects, and one level more is refused.
  EXPECT_TRUE(json::parse(nested(json::MAX_DEPTH, "[", "]")));
  EXPECT_TRUE(json::parse(nested(json::MAX_DEPTH, "{\"a\":", "}")));
  EXPECT_FALSE(json::parse(nested(json::MAX_DEPTH + 1, "[", "]")));
  EXPECT_TRUE(json::too_deep(nested(json::MAX_DEPTH + 1, "{\"a\":", "}")));
  // Even 100000 object levels are just refused, because the depth check runs before any parsing.
  EXPECT_FALSE(json::parse(nested(100000, "{\"a\":", "}")));
  // Brackets in strings, also after escaped quotes and backslashes.
  std::string text =
      "[\"" + std::string(1000, '[') + "\\\"\\\\\", \"" + std::string(1000, '{') + "\"]";
  // The brackets and braces sit inside two strings, the first of which ends in an escaped quote
  // and an escaped backslash. The scanner must count none of them, so the depth stays at one
  // array.
  EXPECT_FALSE(json::too_deep(text));
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[1], std::string(1000, '{'));
}

TEST(PyFmt, NumberForms) {
  // The thousands separator goes into the integer part, so 1234567.891 at two places gives
  // 1,234,567.89.
  EXPECT_EQ(pyfmt::fixed(1234567.891, 2, true), "1,234,567.89");
  EXPECT_EQ(pyfmt::fixed(-1234.5, 0, true), "-1,234");
  EXPECT_EQ(pyfmt::fixed(0.125, 2), "0.12");  // exact half goes to even
  EXPECT_EQ(pyfmt::fixed(2.5, 0), "2");
  EXPECT_EQ(pyfmt::fixed(3.14159, 1, false, true), "+3.1");
  // -0.04 rounded to one place keeps its minus sign as -0.0 when the sign is asked for.
  EXPECT_EQ(pyfmt::fixed(-0.04, 1, false, true), "-0.0");
  // g keeps six significant digits and drops trailing zeros, so 1234567 becomes 1.23457e+06.
  EXPECT_EQ(pyfmt::g(3.0), "3");
  EXPECT_EQ(pyfmt::g(2.5), "2.5");
  EXPECT_EQ(pyfmt::g(85), "85");
  EXPECT_EQ(pyfmt::g(1234567), "1.23457e+06");
  EXPECT_EQ(pyfmt::percent(0.42), "42%");
  EXPECT_EQ(pyfmt::percent(0.125, 1), "12.5%");
  // ljust pads by characters, not bytes, so the multi-byte arrow counts as one.
  EXPECT_EQ(pyfmt::ljust("→x", 4), "→x  ");
  EXPECT_EQ(pyfmt::rjust("ab", 4), "  ab");
}

}  // namespace
}  // namespace quelm
