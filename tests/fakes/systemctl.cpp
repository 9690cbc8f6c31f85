// Fake `systemctl` for tests, user manager only (`systemctl --user ...`). It
// records its call (fake_tool.hpp) and works on the unit files in
// $XDG_CONFIG_HOME/systemd/user (or $HOME/.config/systemd/user) like the real
// one, keeping what the manager knows in a JSON file
// ($QUELM_FAKE_SYSTEMCTL_STATE, default $HOME/.fake-systemctl.json):
//   show-environment     prints a small environment (the manager is there)
//   daemon-reload        loads the unit files present now
//   enable NAME          links NAME into <target>.wants/ for each WantedBy=
//                        of its [Install] section (exit 1 when not loaded)
//   disable [--now] NAME removes those links; --now also stops it
//   restart NAME         starts it (exit 5 when not loaded); stop NAME
//   is-active NAME       "active" (0) or "inactive" (3)
//   is-enabled NAME      "enabled" (0) or "disabled" (1); exit 1 with a
//                        message when there is no unit file
// QUELM_FAKE_SYSTEMCTL_<SUBCOMMAND>_OUT/_ERR/_EXIT (e.g. ..._SHOW_ENVIRONMENT_EXIT),
// or QUELM_FAKE_SYSTEMCTL_OUT/_ERR/_EXIT for every subcommand, replace that
// behaviour with a fixed answer.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "fake_tool.hpp"

namespace {

namespace fs = std::filesystem;

std::string state_path() {
  if (auto p = fake::env("QUELM_FAKE_SYSTEMCTL_STATE")) return *p;
  return fake::env("HOME").value_or("/tmp") + "/.fake-systemctl.json";
}

fs::path unit_dir() {
  auto x = fake::env("XDG_CONFIG_HOME");
  fs::path config =
      x && !x->empty() ? fs::path(*x) : fs::path(fake::env("HOME").value_or("/tmp")) / ".config";
  return config / "systemd" / "user";
}

nlohmann::json load_state() {
  std::ifstream f(state_path());
  if (!f) return {{"loaded", nlohmann::json::array()}, {"active", nlohmann::json::object()}};
  auto j = nlohmann::json::parse(f, nullptr, false);
  if (!j.is_object())
    return {{"loaded", nlohmann::json::array()}, {"active", nlohmann::json::object()}};
  return j;
}

void save_state(const nlohmann::json& s) {
  std::ofstream f(state_path(), std::ios::trunc);
  f << s.dump(2);
}

bool loaded(const nlohmann::json& state, const std::string& name) {
  for (const auto& n : state["loaded"])
    if (n == name) return true;
  return false;
}

// The WantedBy= targets of the unit's [Install] section.
std::vector<std::string> wanted_by(const fs::path& unit) {
  std::ifstream f(unit);
  std::vector<std::string> out;
  std::string section;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("[")) section = line;
    if (section == "[Install]" && line.starts_with("WantedBy=")) {
      std::stringstream ss(line.substr(9));
      for (std::string t; ss >> t;) out.push_back(t);
    }
  }
  return out;
}

bool enabled(const std::string& name) {
  std::error_code ec;
  for (const auto& t : wanted_by(unit_dir() / name))
    if (fs::is_symlink(unit_dir() / (t + ".wants") / name, ec)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fake::record("systemctl", argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "--user") {
    std::cerr << "fake systemctl: only the user manager (--user) is faked\n";
    return 1;
  }
  std::string sub = args.size() > 1 ? args[1] : "";
  if (auto a = fake::answer_from_env(fake::env_prefix("systemctl-" + sub)); a.given())
    return fake::give(a);
  if (auto a = fake::answer_from_env("QUELM_FAKE_SYSTEMCTL"); a.given()) return fake::give(a);

  nlohmann::json state = load_state();
  const std::string name = args.empty() ? "" : args.back();
  if (sub == "show-environment") {
    std::cout << "HOME=" << fake::env("HOME").value_or("") << "\nLANG=C.UTF-8\n";
    return 0;
  }
  if (sub == "daemon-reload") {
    state["loaded"] = nlohmann::json::array();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(unit_dir(), ec))
      if (e.is_regular_file()) state["loaded"].push_back(e.path().filename().string());
    save_state(state);
    return 0;
  }
  if (sub == "enable") {
    if (!loaded(state, name)) {
      std::cerr << "Failed to enable unit: Unit file " << name << " does not exist.\n";
      return 1;
    }
    auto targets = wanted_by(unit_dir() / name);
    if (targets.empty())
      std::cerr << "The unit files have no installation config (WantedBy=, ...).\n";
    for (const auto& t : targets) {
      fs::path wants = unit_dir() / (t + ".wants");
      fs::create_directories(wants);
      std::error_code ec;
      fs::remove(wants / name, ec);
      fs::create_symlink(unit_dir() / name, wants / name);
      std::cerr << "Created symlink " << (wants / name).string() << " -> "
                << (unit_dir() / name).string() << ".\n";
    }
    return 0;
  }
  if (sub == "disable") {
    std::error_code ec;
    for (const auto& t : wanted_by(unit_dir() / name)) {
      if (fs::remove(unit_dir() / (t + ".wants") / name, ec))
        std::cerr << "Removed " << (unit_dir() / (t + ".wants") / name).string() << ".\n";
    }
    if (args.size() > 2 && args[2] == "--now") {
      state["active"].erase(name);
      save_state(state);
    }
    return 0;
  }
  if (sub == "restart") {
    if (!loaded(state, name)) {
      std::cerr << "Failed to restart " << name << ": Unit " << name << " not found.\n";
      return 5;
    }
    state["active"][name] = state["active"].value(name, 0) + 1;
    save_state(state);
    return 0;
  }
  if (sub == "stop") {
    state["active"].erase(name);
    save_state(state);
    return 0;
  }
  if (sub == "is-active") {
    bool on = state["active"].contains(name);
    std::cout << (on ? "active" : "inactive") << "\n";
    return on ? 0 : 3;
  }
  if (sub == "is-enabled") {
    if (!fs::exists(unit_dir() / name)) {
      std::cerr << "Failed to get unit file state for " << name << ": No such file or directory\n";
      return 1;
    }
    bool on = enabled(name);
    std::cout << (on ? "enabled" : "disabled") << "\n";
    return on ? 0 : 1;
  }
  std::cerr << "fake systemctl: unknown command " << sub << "\n";
  return 1;
}
