// Handing links to the system's opener (`xdg-open`, `open`, the Windows
// shell). The opener gets no input, its output goes nowhere, and it has
// OPEN_TIMEOUT_S to finish: a browser it starts must not hold a request up.
#pragma once
#include <string>
#include <vector>

namespace quelm::platforms {

inline constexpr double OPEN_TIMEOUT_S = 10.0;

// Runs `argv` with standard input, output and error on /dev/null in a new
// session; true when it exits with status 0 within OPEN_TIMEOUT_S. A child
// still running then is stopped (its process group terminated) and counts as
// a failure; one that cannot be started too.
bool run_opener(const std::vector<std::string>& argv);

}  // namespace quelm::platforms
