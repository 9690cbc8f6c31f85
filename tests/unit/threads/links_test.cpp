/*
 * Checks web_url, which decodes a URL-safe Base64 token and returns the link only if it is a plain
 * http or https address with a host, at most 2000 characters, and free of spaces, control
 * characters and bad UTF-8. It also checks open_web and open_session, which pass a checked link or
 * a session's app link to xdg-open and report ok or a short reason as JSON. token lets each case
 * be written as plain text and encoded before use.
 */
#include "quelm/threads/links.hpp"

#include <gtest/gtest.h>

#include "../platforms/tool_env.hpp"

namespace quelm::threads {
namespace {

// URL-safe Base64 without padding, as the page sends links.
std::string token(const std::string& s) {
  // The URL-safe Base64 alphabet, with "-" and "_" where the standard one has "+" and "/".
  static const char* ABC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes becomes a 24-bit value, written as four 6-bit digits from the
  // top.
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                 (static_cast<unsigned char>(s[i + 1]) << 8) | static_cast<unsigned char>(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += ABC[(v >> k) & 63];
  }
  if (size_t rest = s.size() - i) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += ABC[(v >> 18) & 63];
    out += ABC[(v >> 12) & 63];
    if (rest == 2) out += ABC[(v >> 6) & 63];
  }
  return out;
}

TEST(WebLinks, OnlyPlainWebLinksWithAHostAreAccepted) {
  struct Case {
    std::string link;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"https://example.com/a?b=c&d=e#f", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTPS://Example.com", true},
      {"https://user@example.com/", true},
      {"https://[::1]:8080/", true},
      {"https://example.com/" + std::string(1980, 'a'), true},  // exactly 2000
      {"https://example.com/" + std::string(1981, 'a'), false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"http:///no-host", false},
      {"https://user@/", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/\x01", false},
      {"https://example.com/\xc2\x85", false},      // a C1 control (NEL)
      {"https://example.com/\xe2\x80\xa8", false},  // the line separator
      {"https://example.com/\xff", false},          // not UTF-8
      {"", false},
  };
  for (const auto& c : cases) {
    // web_url gets the token, never the raw text, so decoding is tested with every case. An
    // accepted link must come back byte for byte, letter case included.
    auto got = web_url(token(c.link));
    if (c.accepted)
      EXPECT_EQ(got, c.link) << c.link;
    else
      EXPECT_EQ(got, std::nullopt) << c.link;
  }
  // Padding may be given; other Base64 alphabets and broken text may not.
  EXPECT_EQ(web_url(token("https://a.b/c") + "=="), "https://a.b/c");
  EXPECT_EQ(web_url(token("https://a.b/c") + "==="), std::nullopt);
  EXPECT_EQ(web_url(token("https://a.b/cd") + "="), "https://a.b/cd");
  EXPECT_EQ(web_url("aHR0cHM6Ly9hLmIvPz4+Pz8/"), std::nullopt);  // "+" and "/" are not URL-safe
  // "!" is outside the alphabet, and a single character holds only 6 bits, less than one byte.
  EXPECT_EQ(web_url("!!!!"), std::nullopt);
  EXPECT_EQ(web_url("a"), std::nullopt);
}

TEST(WebLinks, OpeningHandsTheLinkToTheOpenerOrSaysWhyNot) {
  // ToolEnv stands in for xdg-open and records each call with its tool name and arguments.
  testing::ToolEnv tools;
  EXPECT_EQ(open_web(token("https://example.com/pr/1")), (Json{{"ok", true}}));
  EXPECT_EQ(open_web(token("javascript:alert(1)")), (Json{{"ok", false}, {"error", "bad url"}}));
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(open_session("claude", id), (Json{{"ok", true}}));
  EXPECT_EQ(open_session("claude", std::string(36, '-')),
            (Json{{"ok", false}, {"error", "bad session"}}));
  // Only two calls are logged: the refused link and the bad session id never reached the opener.
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["tool"], "xdg-open");
  EXPECT_EQ(calls[0]["argv"], Json::array({"https://example.com/pr/1"}));
  EXPECT_EQ(calls[1]["argv"], Json::array({"claude://resume?session=" + id}));

  // The opener exits 4, and the call reports "could not open it".
  testing::EnvGuard failing{{"QUELM_FAKE_XDG_OPEN_EXIT", "4"}};
  EXPECT_EQ(open_session("codex", id), (Json{{"ok", false}, {"error", "could not open it"}}));
  // Both guards are active now. With PATH pointing nowhere, the opener cannot be started, and the
  // same error comes back.
  testing::EnvGuard missing{{"PATH", "/nonexistent"}};
  EXPECT_EQ(open_web(token("https://example.com/")),
            (Json{{"ok", false}, {"error", "could not open it"}}));
}

}  // namespace
}  // namespace quelm::threads
