/*
 * Checks the read queries the pollers run on a store's connection. One returns the timestamp of
 * the newest Claude reading from source "api". Another returns the timestamp of the newest reading
 * of one provider's window, whatever its source. A third returns the used percentage and reset
 * time of the newest reading of each Codex window. It also checks that cache settings read back as
 * they were set.
 */
#include "quelm/store/collect_queries.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm::store {
namespace {

class CollectQueriesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared after `dir`, so the temporary directory exists before the store opens its file and
  // outlives it on teardown.
  Store st{dir / "quelm.db"};
};

// The newest readings the pollers judge by: per window, per source, and the
// newest of each Codex window with its reset; other providers never mix in.
TEST_F(CollectQueriesTest, NewestReadings) {
  // An empty table yields nullopt or an empty list, never a default value.
  EXPECT_EQ(newest_claude_api_reading(st.conn()), std::nullopt);
  EXPECT_EQ(newest_window_reading(st.conn(), "claude", "5h"), std::nullopt);
  EXPECT_TRUE(newest_codex_readings(st.conn()).empty());

  ASSERT_TRUE(st.add_limit_sample("claude", "5h", 100, 10, 9000, "api"));
  ASSERT_TRUE(st.add_limit_sample("claude", "5h", 200, 20, 9000, "statusline"));
  ASSERT_TRUE(st.add_limit_sample("claude", "7d", 300, 5, 90000, "statusline"));
  ASSERT_TRUE(st.add_limit_sample("codex", "5h", 100, 10, 5000, "rollout"));
  ASSERT_TRUE(st.add_limit_sample("codex", "5h", 250, 80, 5000, "api"));
  ASSERT_TRUE(st.add_limit_sample("codex", "7d", 150, 40, std::nullopt, "rollout"));
  ASSERT_TRUE(st.add_limit_sample("codex", "other/60m", 400, 3, 7000, "api"));

  // 100 is the timestamp of the only Claude "api" row; the newer "statusline" row at 200 is
  // ignored.
  EXPECT_EQ(newest_claude_api_reading(st.conn()), 100);
  EXPECT_EQ(newest_window_reading(st.conn(), "claude", "5h"), 200);
  EXPECT_EQ(newest_window_reading(st.conn(), "claude", "7d"), 300);
  // Of the two Codex "5h" rows, the one at 250 wins by timestamp, not by source.
  EXPECT_EQ(newest_window_reading(st.conn(), "codex", "5h"), 250);
  // No "1h" window was stored, and "other/60m" does not match it.
  EXPECT_EQ(newest_window_reading(st.conn(), "codex", "1h"), std::nullopt);

  auto codex = newest_codex_readings(st.conn());
  // Sorted by percentage because the test does not rely on the order the query returns.
  std::sort(codex.begin(), codex.end(),
            [](const WindowReading& a, const WindowReading& b) { return a.used_pct < b.used_pct; });
  ASSERT_EQ(codex.size(), 3u);
  EXPECT_EQ(codex[0].used_pct, 3);
  EXPECT_EQ(codex[0].resets_at, 7000);
  EXPECT_EQ(codex[1].used_pct, 40);
  // An absent reset time is passed through as nullopt rather than zero.
  EXPECT_EQ(codex[1].resets_at, std::nullopt);
  EXPECT_EQ(codex[2].used_pct, 80);
  EXPECT_EQ(codex[2].resets_at, 5000);
}

// Settings are read back as set, negative cache sizes (KiB) included.
TEST_F(CollectQueriesTest, CacheSettingsRoundTrip) {
  auto before = cache_settings(st.conn());
  ASSERT_TRUE(before);
  // These are SQLite's defaults: a negative `cache_size` is a size in KiB, and
  // `wal_autocheckpoint` counts pages.
  EXPECT_EQ(before->cache_size, -2000);
  EXPECT_EQ(before->wal_autocheckpoint, 1000);
  set_cache_settings(st.conn(), {-16384, 4096});
  auto raised = cache_settings(st.conn());
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->cache_size, -16384);
  EXPECT_EQ(raised->wal_autocheckpoint, 4096);
  // Restoring the saved value also shows that a settings value read back can be fed straight into
  // `set_cache_settings`.
  set_cache_settings(st.conn(), *before);
  EXPECT_EQ(cache_settings(st.conn())->cache_size, -2000);
}

}  // namespace
}  // namespace quelm::store
