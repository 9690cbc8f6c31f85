#include "quelm/store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "quelm/base/error.hpp"
#include "testing.hpp"

namespace quelm::store {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path db_path() const { return dir / "quelm.db"; }
};

TEST_F(StoreTest, StaleEchoFilterAndThinning) {
  Store st(db_path());
  const double R = 100000;  // anchor reset time
  // Empty table: the first reading is stored whatever its value.
  EXPECT_TRUE(st.add_limit_sample("claude", "5h", 1000, 45, R, "statusline"));
  // Lower value, reset 60 s from the anchor: a stale echo.
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", 1200, 40, R + 60, "statusline"));
  EXPECT_EQ(st.stale_skipped, 1);
  // The same reading from the endpoint is authoritative and re-anchors.
  EXPECT_TRUE(st.add_limit_sample("claude", "5h", 1200, 40, R + 60, "api"));
  // Peak is now 40: 41 with the same reset is fresh, 39 is stale.
  EXPECT_TRUE(st.add_limit_sample("claude", "5h", 1400, 41, R + 60, "statusline"));
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", 1600, 39, R, "statusline"));
  EXPECT_EQ(st.stale_skipped, 2);
  // 121 s earlier than the anchor: a reading of an earlier window.
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", 1700, 90, R + 60 - 121, "statusline"));
  // 121 s later: a new window, stored although lower, becomes anchor and peak.
  EXPECT_TRUE(st.add_limit_sample("claude", "5h", 1800, 5, R + 60 + 121, "statusline"));
  EXPECT_TRUE(st.add_limit_sample("claude", "5h", 1900, 6, R + 60 + 121 + 100, "statusline"));
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", 2000, 5.5, R + 60 + 121, "statusline"));
  EXPECT_EQ(st.stale_skipped, 4);
}

TEST_F(StoreTest, ThinningDropsUnchangedReadingsWithinTwoMinutes) {
  Store st(db_path());
  EXPECT_TRUE(st.add_limit_sample("codex", "7d", 1000, 10, 5000, "rollout"));
  EXPECT_FALSE(st.add_limit_sample("codex", "7d", 1119, 10, 5000, "rollout"));
  EXPECT_EQ(st.stale_skipped, 0);
  EXPECT_TRUE(st.add_limit_sample("codex", "7d", 1120, 10, 5000, "rollout"));
  // Absent reset times count as equal.
  EXPECT_TRUE(st.add_limit_sample("codex", "5h", 1000, 3, std::nullopt, "rollout"));
  EXPECT_FALSE(st.add_limit_sample("codex", "5h", 1050, 3, std::nullopt, "api"));
  // Same timestamp as a stored row: nothing inserted.
  EXPECT_FALSE(st.add_limit_sample("codex", "5h", 1000, 4, std::nullopt, "rollout"));
  auto rows = st.limit_samples("codex", "7d");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ts, 1120);
}

TEST_F(StoreTest, OutOfOrderReadingsAreStoredWithoutJudgingAndLeaveStateAlone) {
  Store st(db_path());
  EXPECT_TRUE(st.add_limit_sample("claude", "7d", 5000, 50, 90000, "statusline"));
  // Older than the newest reading: stored without the stale test.
  EXPECT_TRUE(st.add_limit_sample("claude", "7d", 4000, 20, 90000, "statusline"));
  // State still judges against 50 %.
  EXPECT_FALSE(st.add_limit_sample("claude", "7d", 6000, 49, 90000, "statusline"));
}

TEST_F(StoreTest, StateIsLoadedFromTheTableInANewStore) {
  {
    Store st(db_path());
    st.add_limit_sample("claude", "5h", 1000, 30, 50000, "statusline");
    st.add_limit_sample("claude", "5h", 2000, 60, 50030, "statusline");
    st.add_limit_sample("claude", "5h", 3000, 40, 50000, "api");
    st.commit();
  }
  Store st(db_path());
  // Newest row (3000, 40 %, reset 50000); the peak over rows within 120 s of
  // that reset is 60 %, so 50 % is stale and 61 % is not.
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", 4000, 50, 50000, "statusline"));
  EXPECT_TRUE(st.add_limit_sample("claude", "5h", 4100, 61, 50000, "statusline"));
  // Dropping the cache reloads from the table.
  st.clear_window_cache();
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", 4200, 60.5, 50000, "statusline"));
}

// Files made by earlier versions keep readings in a rowid table whose
// reset-time index lacks the percentage; new files use a WITHOUT ROWID table.
void make_old_readings_table(const std::filesystem::path& path) {
  Db db(path.string(), Db::Mode::ReadWriteCreate);
  db.exec(
      "CREATE TABLE limit_samples (ts REAL NOT NULL, provider TEXT NOT NULL, win TEXT NOT NULL, "
      "used_pct REAL NOT NULL, resets_at REAL, source TEXT NOT NULL, PRIMARY KEY (provider, win, "
      "ts));"
      "CREATE INDEX limit_resets ON limit_samples (provider, win, resets_at);");
}

TEST_F(StoreTest, PeakSpansEveryResetTimeWithinTheToleranceInBothLayouts) {
  for (bool old_layout : {false, true}) {
    SCOPED_TRACE(old_layout ? "old layout" : "new layout");
    std::filesystem::remove(db_path());
    if (old_layout) make_old_readings_table(db_path());
    const double R = 500000;
    {
      Store st(db_path());
      // Twelve distinct reset times within 120 s of R, the highest reading on
      // the last, at the edge; readings 121 s away belong to other windows.
      const double resets[] = {R - 120, R - 100, R - 80, R - 60, R - 40, R - 20,
                               R - 10,  R - 5,   R + 30, R + 60, R + 90, R + 120};
      double ts = 1000;
      for (double r : resets) {
        st.conn().exec("INSERT INTO limit_samples VALUES (" + std::to_string(ts) +
                       ", 'claude', '7d', " + (r == R + 120 ? "77" : "20") + ", " +
                       std::to_string(r) + ", 'rollout')");
        ts += 60;
      }
      st.conn().exec("INSERT INTO limit_samples VALUES (900, 'claude', '7d', 99, " +
                     std::to_string(R - 121) + ", 'rollout')");
      st.conn().exec("INSERT INTO limit_samples VALUES (950, 'claude', '7d', 98, " +
                     std::to_string(R + 121) + ", 'rollout')");
      st.add_limit_sample("claude", "7d", 5000, 30, R, "api");  // newest: the anchor is R
      st.commit();
    }
    Store st(db_path());
    EXPECT_FALSE(st.add_limit_sample("claude", "7d", 6000, 76.5, R, "statusline"));
    EXPECT_TRUE(st.add_limit_sample("claude", "7d", 6100, 77, R, "statusline"));
    auto idx = st.conn().prepare("SELECT count(*) FROM sqlite_master WHERE name = 'limit_api'");
    ASSERT_TRUE(idx.step());
    // An existing file gets no new index: building one over a year of
    // readings would hold the write lock for seconds in whichever process opens it.
    EXPECT_EQ(idx.col_int(0), old_layout ? 0 : 1);
    auto rowid = st.conn().prepare(
        "SELECT count(*) FROM sqlite_master WHERE name = 'limit_samples' AND sql LIKE '%WITHOUT "
        "ROWID%'");
    ASSERT_TRUE(rowid.step());
    EXPECT_EQ(rowid.col_int(0), old_layout ? 0 : 1);
  }
}

TEST_F(StoreTest, ImpossibleReadingsAreRefusedAndNeverJudgeLaterOnes) {
  const double T = 1.78e9, R = T + 3 * 3600;
  Store st(db_path());
  // A reset time in milliseconds would make every later reading look like an
  // echo of an earlier window.
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", T, 96, R * 1000, "statusline"));
  for (double pct : {10.0, 20.0, 30.0})
    EXPECT_TRUE(st.add_limit_sample("claude", "5h", T + pct * 10, pct, R, "statusline")) << pct;
  // Reset times are judged against the reading's own time, so that old
  // readings (imports, rollouts of past years) are judged alike: `ahead` is
  // the reset time less the reading's time.
  struct Case {
    const char* win;
    double pct;
    std::optional<double> ahead;
  };
  const double H = 3600, CENTURY = 100 * 365.25 * 24 * H;
  const Case refused[] = {
      {"5h", -5, 3 * H},
      {"5h", 1e300, 3 * H},
      {"5h", 200.5, 3 * H},
      {"5h", std::nan(""), 3 * H},
      {"5h", std::numeric_limits<double>::infinity(), std::nullopt},
      {"5h", 40, 1e20},
      {"5h", 40, std::nan("")},
      {"5h", 40, CENTURY + 1},
      {"5h", 40, -T - 401},  // before the epoch
  };
  double t = T + 400;
  for (const Case& c : refused) {
    auto resets = c.ahead ? std::optional<double>(t + *c.ahead) : std::nullopt;
    EXPECT_FALSE(st.add_limit_sample("claude", c.win, t, c.pct, resets, "api"))
        << c.win << " " << c.pct << " " << c.ahead.value_or(-1);
  }
  // A refused NaN time or percentage would otherwise fail the insert itself.
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", std::nan(""), 40, R, "api"));
  const Case accepted[] = {
      {"5h", 0, std::nullopt},
      {"5h", 200, 6 * H},
      {"5h", 35, -30 * 24 * H},  // a window that has reset since: harmless
      {"7d", 40, CENTURY},
  };
  for (const Case& c : accepted) {
    t += 1;
    auto resets = c.ahead ? std::optional<double>(t + *c.ahead) : std::nullopt;
    EXPECT_TRUE(st.add_limit_sample("claude", c.win, t, c.pct, resets, "api"))
        << c.win << " " << c.pct;
  }
  EXPECT_EQ(st.stale_skipped, 0);
  auto rows = st.limit_samples("claude", "5h");
  ASSERT_EQ(rows.size(), 6u);  // 10, 20, 30 and the three accepted ones
  EXPECT_EQ(rows[0].used_pct, 10);
}

TEST_F(StoreTest, AStoredImpossibleReadingNoLongerAnchorsTheWindow) {
  const double T = 1.78e9, R = T + 3 * 3600;
  {
    Store st(db_path());
    st.add_limit_sample("claude", "5h", T, 50, R, "statusline");
    st.add_limit_sample("claude", "7d", T, 50, R, "statusline");
    st.commit();
    // Written by a build that did not check readings: the newest reading of
    // "5h" has a reset time in milliseconds, one of "7d" a percentage far
    // above any window's.
    st.conn().exec("INSERT INTO limit_samples VALUES (" + std::to_string(T + 60) +
                   ", 'claude', '5h', 96, " + std::to_string(R * 1000) + ", 'statusline')");
    st.conn().exec("INSERT INTO limit_samples VALUES (" + std::to_string(T + 60) +
                   ", 'claude', '7d', 1e300, " + std::to_string(R) + ", 'statusline')");
  }
  Store st(db_path());
  // The anchor and peak come from the newest reading that could be true.
  EXPECT_TRUE(st.add_limit_sample("claude", "5h", T + 120, 60, R, "statusline"));
  EXPECT_FALSE(st.add_limit_sample("claude", "5h", T + 180, 55, R, "statusline"));
  EXPECT_TRUE(st.add_limit_sample("claude", "7d", T + 120, 60, R, "statusline"));
  EXPECT_FALSE(st.add_limit_sample("claude", "7d", T + 180, 40, R, "statusline"));
  EXPECT_EQ(st.stale_skipped, 2);
}

TEST_F(StoreTest, CostSamplesAreDeduplicatedPerSession) {
  Store st(db_path());
  st.add_cost_sample(1, "s1", 1.000);
  st.add_cost_sample(2, "s1", 1.005);
  st.add_cost_sample(3, "s1", 1.02);
  st.add_cost_sample(4, "s2", 1.005);
  auto s = st.conn().prepare("SELECT session, ts, cost FROM cost_samples ORDER BY session, ts");
  std::vector<std::tuple<std::string, double, double>> rows;
  while (s.step()) rows.emplace_back(s.col_text(0), s.col_double(1), s.col_double(2));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], std::make_tuple(std::string("s1"), 3.0, 1.02));
}

TEST_F(StoreTest, TokensMergeByMaximumAndMetaKeepsValues) {
  Store st(db_path());
  TokenRow a{"x", 10, "claude", "sess", "m", 10, 5, 0, 0, 0};
  TokenRow b{"x", 99, "codex", "other", "m2", 8, 9, 0, 0, 0};
  MetaMap proj{{"x", "/p"}};
  st.upsert_tokens({a}, &proj, nullptr);
  MetaMap turn{{"x", "t1"}};
  st.upsert_tokens({b}, nullptr, &turn);
  auto s = st.conn().prepare(
      "SELECT ts, provider, session, model, input, output, project, turn FROM token_events JOIN "
      "event_meta "
      "USING (id)");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.col_double(0), 10);
  EXPECT_EQ(s.col_text(1), "claude");
  EXPECT_EQ(s.col_text(2), "sess");
  EXPECT_EQ(s.col_text(3), "m");
  EXPECT_EQ(s.col_int(4), 10);
  EXPECT_EQ(s.col_int(5), 9);
  EXPECT_EQ(s.col_text(6), "/p");
  EXPECT_EQ(s.col_text(7), "t1");
}

TEST_F(StoreTest, KvValuesOffsetsAndCredits) {
  Store st(db_path());
  EXPECT_FALSE(st.kv_get("missing"));
  EXPECT_EQ(st.kv_get("missing", 5), Json(5));
  st.kv_set("n", nullptr);
  EXPECT_TRUE(st.kv_get("n", 5).is_null());
  st.kv_set("o", Json{{"b", 1}, {"a", 2.5}});
  EXPECT_EQ(json::dump(*st.kv_get("o")), "{\"b\": 1, \"a\": 2.5}");
  st.kv_del("o");
  EXPECT_FALSE(st.kv_get("o"));

  EXPECT_EQ(st.get_offset("/f").offset, 0);
  st.set_offset("/f", 42, Json{{"model", "m"}});
  EXPECT_EQ(st.get_offset("/f").offset, 42);
  EXPECT_EQ(st.get_offset("/f").state["model"], "m");
  st.set_offset("/f", 43);
  EXPECT_TRUE(st.get_offset("/f").state.empty());

  st.add_credit("codex", "balance", 10, 5.0, "rollout");
  st.add_credit("codex", "balance", 10, 7.0, "rollout");  // same ts: first stays
  st.add_credit("codex", "balance", 5, 9.0, "rollout");
  auto latest = st.latest_credit("codex", "balance");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->first, 10);
  EXPECT_EQ(latest->second, 5.0);
  EXPECT_FALSE(st.latest_credit("codex", "nothing"));
}

TEST_F(StoreTest, NewStoreSetsMigrationFlagsAndDeviceId) {
  Store st(db_path());
  EXPECT_EQ(st.schema_version(), SCHEMA_VERSION);
  EXPECT_EQ(st.kv_get("rebuild_tokens", false), Json(true));
  EXPECT_EQ(st.kv_get("project_meta_v1", false), Json(true));
  std::string id = st.device_id();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(st.device_id(), id);
}

TEST_F(StoreTest, SchemaTooNewLeavesTheFileUntouched) {
  {
    Store st(db_path());
    st.conn().exec("PRAGMA user_version=2");
  }
  std::string before = testing::read_file(db_path());
  try {
    Store st(db_path());
    FAIL() << "expected SchemaTooNew";
  } catch (const SchemaTooNew& e) {
    EXPECT_EQ(std::string(e.what()),
              db_path().string() +
                  " has schema version 2; this quelm understands up to 1. Upgrade quelm.");
  }
  EXPECT_EQ(testing::read_file(db_path()), before);
}

TEST_F(StoreTest, OldFileGainsColumnsAndRebuildFlag) {
  {
    Db db(db_path().string(), Db::Mode::ReadWriteCreate);
    db.exec(
        "CREATE TABLE event_meta (id TEXT PRIMARY KEY, project TEXT);"
        "CREATE TABLE queue_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, created REAL NOT NULL, "
        "provider TEXT "
        "NOT NULL, cwd TEXT NOT NULL, prompt TEXT NOT NULL, state TEXT NOT NULL, started REAL, "
        "ended REAL, pid "
        "INTEGER, error TEXT, result TEXT);"
        "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT INTO kv VALUES ('project_meta_v1', 'true');"
        "INSERT INTO event_meta VALUES ('e1', '/p');");
  }
  Store st(db_path());
  EXPECT_EQ(st.kv_get("rebuild_tokens", false), Json(true));
  auto s =
      st.conn().prepare("SELECT group_concat(name, ',') FROM pragma_table_info('queue_tasks')");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.col_text(0),
            "id,created,provider,cwd,prompt,state,started,ended,pid,error,result,session,thread,"
            "idle_minutes,"
            "max_5h,max_7d,stop_at,if_busy,forked");
  auto m = st.conn().prepare("SELECT project, turn FROM event_meta");
  ASSERT_TRUE(m.step());
  EXPECT_EQ(m.col_text(0), "/p");
  EXPECT_TRUE(m.is_null(1));
}

TEST_F(StoreTest, AFileLackingOneAddedColumnIsUpgradedOnOpening) {
  { Store st(db_path()); }
  {
    Db db(db_path().string(), Db::Mode::ReadWriteCreate);
    db.exec(
        "ALTER TABLE queue_tasks DROP COLUMN forked; ALTER TABLE event_meta DROP COLUMN turn;"
        "DELETE FROM kv WHERE key = 'rebuild_tokens'");
  }
  Store st(db_path());
  EXPECT_EQ(st.kv_get("rebuild_tokens", false), Json(true));
  EXPECT_NO_THROW(st.conn().prepare("SELECT forked FROM queue_tasks"));
  EXPECT_NO_THROW(st.conn().prepare("SELECT turn FROM event_meta"));
}

TEST_F(StoreTest, ReadOnlyOpenNeedsTheFileAndEncodesThePath) {
  auto odd = dir / "a dir?#%" / "q.db";
  EXPECT_THROW(Store(odd, Access::ReadOnly), DatabaseError);
  std::filesystem::create_directories(odd.parent_path());
  {
    Store w(odd);
    w.kv_set("k", 1);
  }
  Store r(odd, Access::ReadOnly);
  EXPECT_EQ(r.kv_get("k", 0), Json(1));
  EXPECT_THROW(r.kv_set("k", 2), DatabaseError);
}

// The message of every database error begins with the file's path.
TEST_F(StoreTest, DatabaseErrorsNameTheFile) {
  const std::string path = db_path().string();
  auto message_of = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const DatabaseError& e) {
      return e.what();
    }
    return "(no error)";
  };
  const std::string missing = (dir / "no" / "such" / "q.db").string();
  EXPECT_EQ(message_of([&] { Store s(missing); }), missing + ": unable to open database file");
  Store w(db_path());
  w.kv_set("held", true);  // w holds the write lock
  Db other(path, Db::Mode::ReadWriteCreate, 50);
  EXPECT_EQ(message_of([&] { other.begin_write(); }), path + ": database is locked");
  EXPECT_EQ(message_of([&] { other.prepare("SELECT absent FROM kv"); }),
            path + ": no such column: absent");
  w.commit();
  Store r(db_path(), Access::ReadOnly);
  EXPECT_EQ(message_of([&] { r.kv_set("k", 1); }), path + ": attempt to write a readonly database");
}

// A file SQLite may read but not write (here: a file format version it only
// reads, which holds for root too). A writable opening succeeds and its
// writes fail; WriteIfPossible opens it read-only instead.
TEST_F(StoreTest, WriteIfPossibleOpensAnUnwritableFileReadOnly) {
  {
    Store st(db_path());
    st.kv_set("k", 1);
  }
  {
    std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(18);
    f.put(3);
  }
  Store rw(db_path());
  EXPECT_FALSE(rw.readonly());
  try {
    rw.kv_set("k", 2);
    FAIL() << "expected a write to fail";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.unwritable());
  }
  rw.close();
  Store st(db_path(), Access::WriteIfPossible);
  EXPECT_TRUE(st.readonly());
  EXPECT_EQ(st.kv_get("k", 0), Json(1));
  EXPECT_THROW(st.kv_set("k", 3), DatabaseError);
  // A file that cannot be opened at all is still an error.
  EXPECT_THROW(Store(dir / "no" / "q.db", Access::WriteIfPossible), DatabaseError);
}

TEST_F(StoreTest, AWriterWaitsForAnotherWriterAndFailsWhenItHoldsOn) {
  Store a(db_path());
  a.kv_set("held", true);  // a holds the write lock until it commits
  Db b(db_path().string(), Db::Mode::ReadWriteCreate, 200);
  try {
    b.begin_write();
    FAIL() << "expected a busy error";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.busy());
    EXPECT_EQ(e.kind(), "DatabaseError");
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a.commit();
  });
  Db c(db_path().string(), Db::Mode::ReadWriteCreate, 5000);
  EXPECT_NO_THROW(c.begin_write());
  c.commit();
  release.join();
}

}  // namespace
}  // namespace quelm::store
