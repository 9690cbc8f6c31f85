/*
 * Checks two text helpers. `banner` keeps whole lines of a body while they fit within 200
 * characters: an overlong first line is cut to 199 characters plus `dots`, and any dropped lines
 * become `dots` on a line of their own. `strip` trims only the white space at both ends.
 */
#include "quelm/platforms/text.hpp"

#include <gtest/gtest.h>

namespace quelm::platforms {
namespace {

// Concatenates `n` copies of `s`; an `n` of zero or below yields an empty string.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each case pairs an input body with the exact expected output, so a change to the limit or to how
// lines are counted shows up here.
TEST(Banner, TakesWholeLinesUpToTheLimit) {
  const std::string dots = "\xE2\x80\xA6";
  const std::string e = "\xC3\xA9";  // é: two bytes, one character
  struct Case {
    std::string body, want;
    const char* what;
  } cases[] = {
      {rep("a", 150) + "\n" + rep("b", 100), rep("a", 150) + "\n" + dots,
       "next line would pass 200"},
      {rep("c", 300), rep("c", 199) + dots, "single long line is cut"},
      {rep("c", 300) + "\nmore", rep("c", 199) + dots + "\n" + dots,
       "cut first line, then nothing fits"},
      {rep("x", 200) + "\ny", rep("x", 200) + "\n" + dots,
       "first line of exactly 200 is kept whole"},
      {rep("a", 150) + "\n" + rep("b", 48), rep("a", 150) + "\n" + rep("b", 48),
       "151 + 49 fits exactly"},
      {"one\n\ntwo", "one\n\ntwo", "short body unchanged, empty line kept"},
      {"", "", "empty body"},
      {rep(e, 150) + "\n" + rep(e, 48), rep(e, 150) + "\n" + rep(e, 48),
       "characters, not bytes, count"},
      {rep(e, 300), rep(e, 199) + dots, "a cut never splits a character"},
  };
  // The streamed `what` names the failing case, since every case shares this one assertion.
  for (const auto& c : cases) EXPECT_EQ(banner(c.body), c.want) << c.what;
}

TEST(Strip, RemovesSurroundingWhiteSpaceOnly) {
  // The inner space survives; tabs, carriage returns and newlines at the ends do not.
  EXPECT_EQ(strip(" \t a b \r\n"), "a b");
  EXPECT_EQ(strip("\n\n"), "");
  EXPECT_EQ(strip("x"), "x");
}

}  // namespace
}  // namespace quelm::platforms
