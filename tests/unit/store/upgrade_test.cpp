/*
 * Checks the stepwise upgrade of database files whose limit_samples table was built without the
 * poller-readings index. Such a file is built by hand and then opened through Store. upgrade_step
 * then fills an api_readings table in bounded steps, one transaction each, while readings are
 * added, deleted and relabelled. newest_claude_api_reading must agree with a full table scan
 * before, during and after the upgrade. A freshly created file instead reads an index, has nothing
 * pending and holds no object named api_readings.
 */
#include "quelm/store/upgrade.hpp"

#include <gtest/gtest.h>

#include "quelm/store/collect_queries.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm::store {
namespace {

class UpgradeTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path db_path() const { return dir / "quelm.db"; }

  // NOT INDEXED makes SQLite scan every row, so this answer depends on no index or helper table
  // that newest_claude_api_reading might read; with no matching rows MAX gives NULL, which
  // col_opt_double turns into an empty optional.
  std::optional<double> newest_api_by_scan(Store& st) {
    auto s = st.conn().prepare(
        "SELECT MAX(ts) FROM limit_samples NOT INDEXED WHERE provider = 'claude' AND source = "
        "'api'");
    s.step();
    return s.col_opt_double(0);
  }
};

// A file whose readings table predates the index of poller readings gets a
// table of them instead, filled in steps while readings keep arriving and
// going; the newest poller reading is the same before, during and after.
TEST_F(UpgradeTest, PollerReadingsOfOlderFilesAreIndexedInSteps) {
  {
    // Built with a bare Db, not a Store, so the older layout is on disk before any Store schema
    // setup or upgrade has run.
    Db db(db_path().string(), Db::Mode::ReadWriteCreate);
    db.exec(
        "CREATE TABLE limit_samples (ts REAL NOT NULL, provider TEXT NOT NULL, win TEXT NOT NULL, "
        "used_pct REAL NOT NULL, resets_at REAL, source TEXT NOT NULL, PRIMARY KEY (provider, "
        "win, ts)); CREATE INDEX limit_resets ON limit_samples (provider, win, resets_at);");
    auto ins = db.prepare("INSERT INTO limit_samples VALUES (?, ?, ?, 10, NULL, ?)");
    for (int k = 0; k < 300; ++k) {
      const char* wins[] = {"5h", "7d", "7d_opus"};
      // Timestamps 1000 + k keep the (provider, win, ts) key unique; every fifth row is codex and
      // every seventh is api, so api rows mix providers and windows.
      ins.bind(1, 1000.0 + k).bind(2, k % 5 ? "claude" : "codex").bind(3, wins[k % 3]);
      ins.bind(4, k % 7 == 0 ? "api" : "statusline").run();
    }
  }
  Store st(db_path());
  EXPECT_EQ(api_readings_source(st.conn()), ApiReadings::None);
  EXPECT_TRUE(upgrade_pending(st.conn()));
  EXPECT_TRUE(upgrade_state(st.conn()).readings_left);
  EXPECT_EQ(newest_claude_api_reading(st.conn()), newest_api_by_scan(st));
  double ts = 2000;
  for (int step = 0;; ++step) {
    ASSERT_LT(step, 100);
    st.begin();
    // A batch of 13 against 300 rows needs many steps; the step counter above stops the test if
    // upgrade_step never reports done.
    if (upgrade_step(st.conn(), 13)) break;
    // New poller readings, an older one gone, one turned into another source.
    st.add_limit_sample("claude", "5h", ts += 10, 20 + step * 0.1, std::nullopt, "api");
    // Removing the oldest api row and relabelling the newest 7d one as import changes rows that a
    // step may or may not have copied yet.
    st.conn().exec(
        "DELETE FROM limit_samples WHERE rowid = (SELECT min(rowid) FROM "
        "limit_samples WHERE source = 'api')");
    st.conn().exec(
        "UPDATE limit_samples SET source = 'import' WHERE rowid = (SELECT max(rowid) "
        "FROM limit_samples WHERE source = 'api' AND win = '7d')");
    EXPECT_EQ(newest_claude_api_reading(st.conn()), newest_api_by_scan(st));
  }
  st.commit();
  EXPECT_EQ(api_readings_source(st.conn()), ApiReadings::Table);
  EXPECT_FALSE(upgrade_pending(st.conn()));
  auto diff = st.conn().prepare(
      "SELECT count(*) FROM (SELECT provider, ts, win FROM limit_samples WHERE source = 'api' "
      "EXCEPT SELECT * FROM api_readings UNION ALL SELECT * FROM api_readings EXCEPT SELECT "
      "provider, ts, win FROM limit_samples WHERE source = 'api')");
  ASSERT_TRUE(diff.step());
  EXPECT_EQ(diff.col_int(0), 0);
  // After the upgrade a new api reading must be visible at once as the newest.
  st.add_limit_sample("claude", "7d", ts + 100, 50, std::nullopt, "api");
  EXPECT_EQ(newest_claude_api_reading(st.conn()), ts + 100);
  st.commit();
}

TEST_F(UpgradeTest, NewFilesNeedNoUpgrade) {
  Store st(db_path());
  EXPECT_EQ(api_readings_source(st.conn()), ApiReadings::Index);
  EXPECT_FALSE(upgrade_pending(st.conn()));
  EXPECT_FALSE(upgrade_state(st.conn()).pending());
  // The LIKE prefix also matches any index or trigger named after api_readings, so a new file must
  // have none of them.
  auto t = st.conn().prepare("SELECT count(*) FROM sqlite_master WHERE name LIKE 'api_readings%'");
  ASSERT_TRUE(t.step());
  EXPECT_EQ(t.col_int(0), 0);
}

}  // namespace
}  // namespace quelm::store
