/*
 * Builds the command line that runs this program, quoting each word for a POSIX shell and joining
 * the words with spaces; the first word is where PATH finds quelm, made absolute, else the target
 * of /proc/self/exe, else the bare name.
 */
#include "quelm/guard/invocation.hpp"

#include <filesystem>
#include <string_view>

#include "quelm/base/process.hpp"

namespace quelm::guard {

namespace fs = std::filesystem;

namespace {

bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(const std::string& w) {
  bool plain = !w.empty();
  for (char c : w) plain = plain && safe_char(c);
  if (plain) return w;
  std::string out = "'";
  for (char c : w) {
    // Single quotes cannot hold a quote, so each one closes the quoting, adds the quote inside
    // double quotes and reopens it: it's becomes 'it'"'"'s'.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + shell_quote(words[i]);
  return out;
}

std::vector<std::string> invocation_prefix() {
  if (auto p = process::which("quelm")) return {fs::absolute(*p).string()};
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return {self.string()};
  return {"quelm"};
}

std::string invocation_prefix_text() { return shell_join(invocation_prefix()); }

}  // namespace quelm::guard
