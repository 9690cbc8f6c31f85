// Fake `launchctl` for tests. It records its call (fake_tool.hpp) and keeps
// the loaded jobs in a JSON file ($QUELM_FAKE_LAUNCHCTL_STATE, default
// $HOME/.fake-launchctl.json):
//   bootstrap DOMAIN PLIST  loads the job named by the plist's Label
//   bootout DOMAIN/LABEL    unloads it (exit 3 when not loaded)
//   print DOMAIN/LABEL      describes a loaded job (exit 113 when not loaded)
// QUELM_FAKE_LAUNCHCTL_<SUBCOMMAND>_OUT/_ERR/_EXIT (e.g. ..._BOOTSTRAP_EXIT),
// or QUELM_FAKE_LAUNCHCTL_OUT/_ERR/_EXIT for every subcommand, replace that
// behaviour with a fixed answer.
#include <fstream>
#include <sstream>

#include "fake_tool.hpp"

namespace {

std::string state_path() {
  if (auto p = fake::env("QUELM_FAKE_LAUNCHCTL_STATE")) return *p;
  return fake::env("HOME").value_or("/tmp") + "/.fake-launchctl.json";
}

nlohmann::json load_state() {
  std::ifstream f(state_path());
  if (!f) return nlohmann::json::object();
  auto j = nlohmann::json::parse(f, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

void save_state(const nlohmann::json& s) {
  std::ofstream f(state_path(), std::ios::trunc);
  f << s.dump(2);
}

std::string plist_label(const std::string& path) {
  std::ifstream f(path);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string x = ss.str();
  auto k = x.find("<key>Label</key>");
  if (k == std::string::npos) return "";
  auto s = x.find("<string>", k);
  auto e = x.find("</string>", s);
  if (s == std::string::npos || e == std::string::npos) return "";
  return x.substr(s + 8, e - s - 8);
}

}  // namespace

int main(int argc, char** argv) {
  fake::record("launchctl", argc, argv);
  std::string sub = argc > 1 ? argv[1] : "";
  std::string upper;
  for (char c : sub) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto a = fake::answer_from_env("QUELM_FAKE_LAUNCHCTL_" + upper); a.given())
    return fake::give(a);
  if (auto a = fake::answer_from_env("QUELM_FAKE_LAUNCHCTL"); a.given()) return fake::give(a);

  nlohmann::json state = load_state();
  if (sub == "bootstrap" && argc > 3) {
    std::string label = plist_label(argv[3]);
    if (label.empty()) {
      std::cerr << "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
    std::string target = std::string(argv[2]) + "/" + label;
    int runs = state.contains(target) ? state[target]["runs"].get<int>() + 1 : 1;
    // Jobs get pids 4000, 4001, ... in the order they were first loaded.
    int pid = state.contains(target) ? state[target]["pid"].get<int>()
                                     : 4000 + static_cast<int>(state.size());
    state[target] = {{"plist", argv[3]}, {"runs", runs}, {"pid", pid}};
    save_state(state);
    return 0;
  }
  if (sub == "bootout" && argc > 2) {
    if (!state.contains(argv[2])) {
      std::cerr << "Boot-out failed: 3: No such process\n";
      return 3;
    }
    state.erase(argv[2]);
    save_state(state);
    return 0;
  }
  if (sub == "print" && argc > 2) {
    std::string target = argv[2];
    if (!state.contains(target)) {
      std::cerr << "Bad request.\nCould not find service \"" << target.substr(target.rfind('/') + 1)
                << "\" in domain for user gui: " << target.substr(4, target.find('/', 4) - 4)
                << "\n";
      return 113;
    }
    const auto& job = state[target];
    std::cout << target << " = {\n"
              << "\tactive count = 1\n"
              << "\tpath = " << job["plist"].get<std::string>() << "\n"
              << "\ttype = LaunchAgent\n"
              << "\tstate = running\n\n"
              << "\tprogram = /usr/local/bin/quelm\n"
              << "\targuments = {\n\t\t/usr/local/bin/quelm\n\t\tcollect\n\t}\n\n"
              << "\truns = " << job["runs"].get<int>() << "\n"
              << "\tpid = " << job["pid"].get<int>() << "\n"
              << "\tlast exit code = (never exited)\n"
              << "}\n";
    return 0;
  }
  return 0;
}
