#include "quelm/cli/collector.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace quelm::cli {
namespace {

TEST(CollectorLine, ByHeartbeatAge) {
  testing::TempDir dir;
  store::Store st{dir / "quelm.db"};
  const double now = 1750000000;
  EXPECT_EQ(collector_line(st, now),
            "collector: never run (samples only accrue while `watch`/statusline run) -> `quelm daemon "
            "install`");
  struct Case {
    double age;
    const char* line;
  } cases[] = {
      {301, "collector: NOT running (last heartbeat 5m ago): data has a gap -> `quelm daemon status`"},
      {90061, "collector: NOT running (last heartbeat 1d01h ago): data has a gap -> `quelm daemon status`"},
      {300, "collector: running (heartbeat 300s ago)"},
      {12.9, "collector: running (heartbeat 12s ago)"},
  };
  for (const auto& c : cases) {
    st.kv_set("collector_heartbeat", now - c.age);
    EXPECT_EQ(collector_line(st, now), c.line) << c.age;
  }
}

}  // namespace
}  // namespace quelm::cli
