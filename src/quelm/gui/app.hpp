// Entry of the desktop app roles: `quelm app ...` hands its arguments here
// unparsed.
#pragma once

#include <string>
#include <vector>

namespace quelm::gui {

// Decides the process role from the arguments and runs it; returns the exit status.
int app_main(const std::vector<std::string>& args);

}  // namespace quelm::gui
