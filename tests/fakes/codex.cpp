// Fake `codex` of Codex: `--version` and a scripted JSON-RPC `app-server`.
//
//   --version      prints a version; exits with $QUELM_FAKE_CODEX_VERSION_EXIT (default 0)
//   app-server     reads one JSON message per line on stdin and answers every
//                  request from the script in the file $QUELM_FAKE_CODEX_SCRIPT:
//
//     {"<method>": {"result": R}}      answer {"id": id, "result": R}
//     {"<method>": {"error": E}}       answer {"id": id, "error": E}
//     {"<method>": {"omit": true}}     answer {"id": id} with neither
//     "lines": [ ... ]                 lines written before the answer (a text
//                                      as it is, anything else as JSON)
//     "huge": n                        a line of n "x" written before the answer
//     "silent": true                   never answer; wait until killed
//     "exit": true                     exit at once without answering
//
// "initialize" is answered with an empty result unless scripted; other
// unscripted methods get a "method not found" error. Every call is recorded
// (fake_tool.hpp) with the process id; every message received is appended to
// $QUELM_FAKE_LOG as {"tool": "codex", "pid": pid, "message": ...}.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fake_tool.hpp"

namespace {

void log_line(const nlohmann::json& entry) {
  auto log = fake::env("QUELM_FAKE_LOG");
  if (!log || log->empty()) return;
  std::ofstream f(*log, std::ios::app);
  f << entry.dump() << "\n";
}

nlohmann::json load_script() {
  auto path = fake::env("QUELM_FAKE_CODEX_SCRIPT");
  if (!path) return nlohmann::json::object();
  std::ifstream f(*path);
  auto j = nlohmann::json::parse(f, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

int app_server() {
  const nlohmann::json script = load_script();
  const int pid = static_cast<int>(getpid());
  for (std::string line; std::getline(std::cin, line);) {
    auto msg = nlohmann::json::parse(line, nullptr, false);
    log_line({{"tool", "codex"},
              {"pid", pid},
              {"message", msg.is_discarded() ? nlohmann::json(line) : msg}});
    if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) continue;
    const std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
    nlohmann::json plan;
    if (script.contains(method))
      plan = script[method];
    else if (method == "initialize")
      plan = {{"result", nlohmann::json::object()}};
    else
      plan = {{"error", {{"code", -32601}, {"message", "method not found"}}}};

    if (plan.value("exit", false)) return 0;
    if (plan.contains("lines"))
      for (const auto& l : plan["lines"]) say(l.is_string() ? l.get<std::string>() : l.dump());
    if (plan.contains("huge")) say(std::string(plan["huge"].get<size_t>(), 'x'));
    if (plan.value("silent", false))
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    nlohmann::json answer = {{"id", msg["id"]}};
    if (plan.contains("result")) answer["result"] = plan["result"];
    if (plan.contains("error")) answer["error"] = plan["error"];
    say(answer.dump());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fake::record("codex", argc, argv);
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    std::cout << "codex-cli 0.0.0-fake\n";
    return std::atoi(fake::env("QUELM_FAKE_CODEX_VERSION_EXIT").value_or("0").c_str());
  }
  if (first == "app-server") return app_server();
  return fake::give(fake::answer_from_env("QUELM_FAKE_CODEX"));
}
