// Fake `claude` of Claude Code: the runs quelm makes for the usage poller and
// the one-click sign-in. Every call is recorded (fake_tool.hpp).
//
//   --version                     prints $QUELM_FAKE_CLAUDE_VERSION (default
//                                 "2.1.3 (Claude Code)"); $QUELM_FAKE_CLAUDE_VERSION_EXIT
//   -p ... (credential renewal)   $QUELM_FAKE_CLAUDE_RENEW:
//       ok (default)  writes new credentials, prints a result object
//       same          prints a result object, credentials unchanged
//       is_error      prints {"is_error": true}
//       garbage       prints text that is not JSON
//       fail          exits 1
//       hang          sleeps until killed
//   auth login --claudeai         $QUELM_FAKE_CLAUDE_LOGIN: ok (default, writes
//                                 new credentials), fail (exit 1), hang
//
// New credentials go to ~/.claude/.credentials.json with the access token
// $QUELM_FAKE_CLAUDE_TOKEN (default "renewed-token"), valid for an hour.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "fake_tool.hpp"

namespace {

void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void write_credentials() {
  std::string home = fake::env("HOME").value_or(".");
  std::string dir = home + "/.claude";
  mkdir(home.c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  nlohmann::json creds = {
      {"claudeAiOauth",
       {{"accessToken", fake::env("QUELM_FAKE_CLAUDE_TOKEN").value_or("renewed-token")},
        {"refreshToken", "refresh-renewed"},
        {"expiresAt", (static_cast<double>(std::time(nullptr)) + 3600) * 1000}}}};
  std::string tmp = dir + "/.credentials.json.tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << creds.dump();
  }
  std::rename(tmp.c_str(), (dir + "/.credentials.json").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  fake::record("claude", argc, argv);
  std::string first = argc > 1 ? argv[1] : "";

  if (first == "--version") {
    std::cout << fake::env("QUELM_FAKE_CLAUDE_VERSION").value_or("2.1.3 (Claude Code)") << "\n";
    return std::atoi(fake::env("QUELM_FAKE_CLAUDE_VERSION_EXIT").value_or("0").c_str());
  }

  if (first == "auth") {
    std::string mode = fake::env("QUELM_FAKE_CLAUDE_LOGIN").value_or("ok");
    if (mode == "hang") hang();
    if (mode == "fail") {
      std::cout << "Login failed\n";
      return 1;
    }
    write_credentials();
    std::cout << "Login successful\n";
    return 0;
  }

  if (first == "-p") {
    std::string mode = fake::env("QUELM_FAKE_CLAUDE_RENEW").value_or("ok");
    if (mode == "hang") hang();
    if (mode == "fail") return 1;
    if (mode == "garbage") {
      std::cout << "Reply OK.\n";
      return 0;
    }
    if (mode == "is_error") {
      std::cout << R"({"type":"result","is_error":true,"result":"Invalid API key"})"
                << "\n";
      return 0;
    }
    if (mode == "ok") write_credentials();
    std::cout << R"({"type":"result","is_error":false,"result":"OK"})"
              << "\n";
    return 0;
  }

  return fake::give(fake::answer_from_env("QUELM_FAKE_CLAUDE"));
}
