// The collector's health as other commands report it. A collector (the
// `collect` loop or a `watch` pass) writes kv "collector_heartbeat" at the end
// of every cycle; a heartbeat older than HEARTBEAT_STALE_S means nothing is
// collecting and the data has a gap.
#pragma once

#include <string>

#include "quelm/store/db.hpp"

namespace quelm::cli {

inline constexpr double HEARTBEAT_STALE_S = 300;

// One line: never run, NOT running (with the heartbeat's age), or running.
std::string collector_line(store::Store& st, double now);

}  // namespace quelm::cli
