#include "quelm/cli/collector.hpp"

#include <cmath>

#include "quelm/base/util.hpp"

namespace quelm::cli {

std::string collector_line(store::Store& st, double now) {
  auto hb = json::number(st.kv_get("collector_heartbeat", Json(nullptr)));
  if (!hb) {
    return "collector: never run (samples only accrue while `watch`/statusline run) -> "
           "`quelm daemon install`";
  }
  const double age = now - *hb;
  if (age > HEARTBEAT_STALE_S) {
    return "collector: NOT running (last heartbeat " + util::fmt_dur(age) +
           " ago): data has a gap -> `quelm daemon status`";
  }
  return "collector: running (heartbeat " + std::to_string(static_cast<long long>(std::trunc(age))) +
         "s ago)";
}

}  // namespace quelm::cli
