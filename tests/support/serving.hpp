// `quelm serve --port 0` in a sandbox, as a user runs it, for the tests that
// talk to the program over HTTP; and the helpers they share.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "quelm/base/process.hpp"
#include "testing.hpp"

namespace quelm::testing {

// The server, its output going to a file; `port` is 0 when it did not print
// its address within 10 seconds.
struct Serving {
  const Sandbox& sb;
  std::filesystem::path out = sb.dir / "serve.out";
  process::Child child;
  std::string line;  // the first line it printed
  int port = 0;

  static inline const std::string HEAD = "quelm dashboard at http://127.0.0.1:";

  explicit Serving(const Sandbox& s, std::map<std::string, std::optional<std::string>> env = {})
      : sb(s), child(spec(s, out, std::move(env))) {
    for (int i = 0; i < 200 && line.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string text = std::filesystem::exists(out) ? read_file(out) : "";
      if (text.find('\n') != std::string::npos) line = text.substr(0, text.find('\n'));
    }
    if (line.rfind(HEAD, 0) == 0) port = std::stoi(line.substr(HEAD.size()));
  }

  static process::Child::Spawn spec(const Sandbox& sb, const std::filesystem::path& out,
                                    std::map<std::string, std::optional<std::string>> env) {
    process::Child::Spawn spec;
    spec.argv = {quelm_bin(), "serve", "--port", "0"};
    spec.env = std::move(env);
    spec.env["HOME"] = sb.home().string();
    spec.env["QUELM_HOME"] = sb.data().string();
    spec.env["XDG_DATA_HOME"] = std::nullopt;
    spec.pipe_stdin = false;
    spec.pipe_stdout = false;
    spec.stdout_file = out;
    return spec;
  }

  // Waits up to `seconds` for the server to end: its exit status, or absent.
  std::optional<int> ended_within(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::optional<int> status;
    while (!(status = child.poll()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status;
  }
};

// True while the process `pid` runs (a zombie has ended).
inline bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Writes `dir`/codex: an app-server that never answers, with a helper process
// of its own; neither ends on SIGTERM. Each run appends a line "PID HELPER"
// to the file named by $QUELM_TEST_PIDS.
inline void write_silent_codex(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  write_file(dir / "codex",
             "#!/bin/sh\n"
             "trap '' TERM\n"
             "sleep 30 &\n"
             "echo $$ $! >> \"$QUELM_TEST_PIDS\"\n"
             "wait\n");
  std::filesystem::permissions(dir / "codex", std::filesystem::perms::owner_all);
}

}  // namespace quelm::testing
