#include "quelm/guard/guard.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "quelm/base/process.hpp"

namespace quelm::guard {

namespace fs = std::filesystem;

namespace {

const char* NOT_QUOTA_BILLED[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                                  "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"};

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

bool quota_billed(const std::string& provider,
                  const std::optional<std::map<std::string, std::string>>& environment) {
  if (provider != "claude") return true;
  for (const char* name : NOT_QUOTA_BILLED) {
    if (environment) {
      auto it = environment->find(name);
      if (it != environment->end() && !it->second.empty()) return false;
    } else if (const char* v = std::getenv(name); v && *v) {
      return false;
    }
  }
  return true;
}

}  // namespace quelm::guard
