#include "quelm/platforms/links.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "quelm/base/process.hpp"
#include "quelm/platforms/backend.hpp"
#include "quelm/platforms/mac.hpp"
#include "quelm/platforms/platforms.hpp"
#include "quelm/platforms/win.hpp"

namespace quelm::platforms {

bool run_opener(const std::vector<std::string>& argv) {
  process::Child::Spawn spec;
  spec.argv = argv;
  spec.pipe_stdin = false;
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  // A browser the opener starts outlives it; in a session of its own it is
  // not tied to the server's terminal.
  spec.new_session = true;
  std::unique_ptr<process::Child> child;
  try {
    child = std::make_unique<process::Child>(spec);
  } catch (const std::exception&) {
    return false;
  }
  // The pipes are not used, so only the exit is waited for: the browser an
  // opener starts keeps nothing of ours open.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(OPEN_TIMEOUT_S * 1000));
  for (;;) {
    if (auto code = child->poll()) return *code == 0;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child->terminate(1.0);
  return false;
}

bool Backend::open_link(const std::string& link) { return run_opener({"xdg-open", link}); }

bool MacBackend::open_link(const std::string& link) { return run_opener({"open", link}); }

bool WinBackend::open_link(const std::string& link) {
  return run_opener({"rundll32", "url.dll,FileProtocolHandler", link});
}

bool open_link(const std::string& link) {
  try {
    return current().open_link(link);
  } catch (...) {
    return false;
  }
}

}  // namespace quelm::platforms
