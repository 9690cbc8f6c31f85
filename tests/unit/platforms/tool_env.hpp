// Test surroundings for code that runs outside tools: a temporary HOME and
// data directory, the fake tools first on PATH, and their calls recorded.
#pragma once

#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "testing.hpp"

namespace quelm::testing {

struct ToolEnv {
  TempDir dir;
  EnvGuard env{
      {"HOME", (dir / "home").string()},        {"QUELM_HOME", (dir / "data").string()},
      {"XDG_DATA_HOME", std::nullopt},          {"LOCALAPPDATA", std::nullopt},
      {"PATH", fakes_dir() + ":/usr/bin:/bin"}, {"QUELM_FAKE_LOG", (dir / "calls.jsonl").string()}};

  std::filesystem::path home() const { return dir / "home"; }

  // Each recorded call as {"tool", "argv"}, oldest first.
  std::vector<Json> calls() const { return recorded_calls(dir / "calls.jsonl"); }
  // The tools called, in order.
  std::vector<std::string> tools() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["tool"].get<std::string>());
    return out;
  }
};

}  // namespace quelm::testing
