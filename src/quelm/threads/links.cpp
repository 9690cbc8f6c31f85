/*
 * Validates thread ids and decodes web-link tokens, builds desktop-app links and resume commands
 * from them, and hands accepted links to the platform opener. Every link or command built from an
 * id first passes valid_id, so only 8-4-4-4-12 hexadecimal strings are ever placed into a link or
 * a shell line. web_url decodes URL-safe Base64 with libsodium, then filters the text through
 * UTF-8, length, white-space, scheme and host checks. open_session and open_web wrap these and
 * turn each refusal into an {"ok": false} object.
 */
#include "quelm/threads/links.hpp"

#include <sodium.h>

#include <vector>

#include "quelm/base/text.hpp"
#include "quelm/guard/invocation.hpp"
#include "quelm/platforms/platforms.hpp"

namespace quelm::threads {

namespace {

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Json refusal(const char* error) { return Json{{"ok", false}, {"error", error}}; }

// The number of code points of valid UTF-8 text.
size_t code_points(std::string_view s) {
  // Each byte that is not a continuation byte (top bits 10) starts one code point; e.g. "aé" is
  // three bytes and counts 2.
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Whether the text holds white space or a control character, in ASCII or
// beyond it (the C1 controls, the Unicode spaces and line separators).
bool has_space_or_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Every byte up to 0x20, the plain space included, and DEL refuse the text.
    if (c <= 0x20 || c == 0x7F) return true;
    if (c < 0x80) continue;
    // Decode one code point (the text is valid UTF-8 here).
    uint32_t cp = 0;
    // The lead byte gives the sequence length and its own payload bits, and each continuation byte
    // adds six bits; e.g. E3 80 80 gives len 3 and cp 0x3000, which is refused. The i + k bound
    // stops a sequence cut at the end from reading past the text.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len - 1;
    if ((cp >= 0x80 && cp <= 0xA0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
        cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
        cp == 0xFEFF)
      return true;
  }
  return false;
}

// The host part of "scheme://authority/..." without user information and
// port; empty when there is none.
std::string host_of(std::string_view rest) {
  // The authority ends at the first '/', '?' or '#', or takes the whole rest when there is none;
  // text up to the last '@' is user information. E.g. "u@h:80/x" gives "h".
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  // A bracketed host is returned without its brackets; an unclosed bracket gives empty, which
  // web_url refuses.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    return close == std::string_view::npos ? std::string() : std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

}  // namespace

bool valid_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes are required at offsets 8, 13, 18 and 23 and hex digits everywhere else, so braces,
    // missing dashes or other lengths fail.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !hex(id[i])) return false;
  }
  return true;
}

std::optional<std::string> app_url(std::string_view provider, std::string_view id) {
  if (!valid_id(id)) return std::nullopt;
  if (provider == "claude") return "claude://resume?session=" + std::string(id);
  if (provider == "codex") return "codex://threads/" + std::string(id);
  return std::nullopt;
}

std::optional<std::string> resume_cmd(std::string_view provider, std::string_view id,
                                      const std::optional<std::string>& cwd) {
  if (!valid_id(id)) return std::nullopt;
  std::string cmd;
  if (provider == "claude")
    cmd = "claude --resume " + std::string(id);
  else if (provider == "codex")
    cmd = "codex resume " + std::string(id);
  else
    return std::nullopt;
  // The folder is shell-quoted, while the id needs no quoting because valid_id admits only hex
  // digits and dashes.
  if (cwd && !cwd->empty()) cmd = "cd " + guard::shell_quote(*cwd) + " && " + cmd;
  return cmd;
}

std::optional<std::string> web_url(std::string_view token) {
  // Empty and oversized tokens are refused before decoding; the bound also caps the buffer
  // allocated below.
  if (token.empty() || token.size() > 16384) return std::nullopt;
  // Padding is restored up to a multiple of four; e.g. a 22-character token gets two '='.
  std::string padded(token);
  while (padded.size() % 4) padded += '=';
  std::vector<unsigned char> bin(padded.size());
  size_t len = 0;
  const char* end = nullptr;
  // Decoding must consume the whole padded text; an end short of it means a character outside the
  // alphabet, and the token is refused.
  if (sodium_base642bin(bin.data(), bin.size(), padded.data(), padded.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE) != 0 ||
      end != padded.data() + padded.size())
    return std::nullopt;
  std::string url(reinterpret_cast<const char*>(bin.data()), len);
  // valid_utf8 returns a repaired copy, so any difference means invalid bytes; the checks below
  // rely on valid UTF-8.
  if (text::valid_utf8(url) != url) return std::nullopt;
  if (code_points(url) > WEB_URL_MAX || has_space_or_control(url)) return std::nullopt;
  std::string head = text::lower(url.substr(0, 8));
  size_t rest_at = 0;
  if (head.rfind("http://", 0) == 0)
    rest_at = 7;
  else if (head.rfind("https://", 0) == 0)
    rest_at = 8;
  else
    return std::nullopt;
  if (host_of(std::string_view(url).substr(rest_at)).empty()) return std::nullopt;
  return url;
}

Json open_session(std::string_view provider, std::string_view id) {
  auto link = app_url(provider, id);
  if (!link) return refusal("bad session");
  if (!platforms::open_link(*link)) return refusal("could not open it");
  return Json{{"ok", true}};
}

Json open_web(std::string_view token) {
  std::optional<std::string> link;
  // Any exception from web_url is turned into a "bad url" refusal, so open_web returns a result in
  // every case.
  try {
    link = web_url(token);
  } catch (...) {
    link.reset();
  }
  if (!link) return refusal("bad url");
  if (!platforms::open_link(*link)) return refusal("could not open it");
  return Json{{"ok", true}};
}

}  // namespace quelm::threads
