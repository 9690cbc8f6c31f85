// What the fake operating-system tools share. Every fake records its call
// and answers as the test's environment says:
//
//   QUELM_FAKE_LOG=<file>        append {"tool": name, "argv": [arguments]} as one JSON line
//   QUELM_FAKE_LOG_ENV=A,B       also record "cwd" and "env": {"A": value or null, ...}
//   QUELM_FAKE_<TOOL>_OUT=text   print text on stdout
//   QUELM_FAKE_<TOOL>_ERR=text   print text on stderr
//   QUELM_FAKE_<TOOL>_EXIT=n     exit with n (default 0)
//
// <TOOL> is the tool's name in upper case with "-" as "_" (NOTIFY_SEND).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace fake {

inline std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

inline std::string env_prefix(const std::string& tool) {
  std::string p = "QUELM_FAKE_";
  for (char c : tool)
    p += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return p;
}

inline void record(const std::string& tool, int argc, char** argv) {
  auto log = env("QUELM_FAKE_LOG");
  if (!log || log->empty()) return;
  nlohmann::json line = {{"tool", tool}, {"argv", nlohmann::json::array()}};
  for (int i = 1; i < argc; ++i) line["argv"].push_back(argv[i]);
  if (auto names = env("QUELM_FAKE_LOG_ENV"); names && !names->empty()) {
    char cwd[4096];
    line["cwd"] = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    line["env"] = nlohmann::json::object();
    std::stringstream ss(*names);
    for (std::string name; std::getline(ss, name, ',');) {
      auto v = env(name);
      line["env"][name] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    }
  }
  std::ofstream f(*log, std::ios::app);
  f << line.dump() << "\n";
}

// An answer given through the environment under `prefix` (..._OUT, _ERR, _EXIT).
struct Answer {
  std::optional<std::string> out, err;
  std::optional<int> exit;
  bool given() const { return out || err || exit; }
};

inline Answer answer_from_env(const std::string& prefix) {
  Answer a;
  a.out = env(prefix + "_OUT");
  a.err = env(prefix + "_ERR");
  if (auto e = env(prefix + "_EXIT")) a.exit = std::atoi(e->c_str());
  return a;
}

inline int give(const Answer& a) {
  if (a.out) std::cout << *a.out << std::flush;
  if (a.err) std::cerr << *a.err << std::flush;
  return a.exit.value_or(0);
}

// The whole behaviour of a tool without state of its own.
inline int simple_main(const std::string& tool, int argc, char** argv) {
  record(tool, argc, argv);
  return give(answer_from_env(env_prefix(tool)));
}

}  // namespace fake
