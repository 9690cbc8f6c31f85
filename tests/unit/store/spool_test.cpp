/*
 * Checks the spool file kept beside the database. `spool_*` calls append entries to it, and the
 * next store that writes takes them in, in file order. The drained entries pass through the same
 * stale-echo and thinning rules as direct writes, and the file is then truncated to zero bytes.
 * Malformed or refused lines are dropped without an error, a symlinked spool is never written, and
 * appends stop once the file would pass `spool::LIMIT` bytes.
 */
#include "quelm/store/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm::store {
namespace {

class SpoolTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string db() const { return (dir / "quelm.db").string(); }
  // The spool's location is derived from the database path, so every process using one database
  // finds the same spool.
  std::string spool() const { return spool::path_of(db()); }
  // Returns -1 when `stat` fails, so a missing file is told apart from an emptied one.
  static off_t size_of(const std::string& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 ? sb.st_size : -1;
  }
};

TEST_F(SpoolTest, TheNextWriterDrainsInOrderThroughTheWriteRules) {
  {
    Store st(db());
    st.add_limit_sample("claude", "5h", 1000, 40, 9000, "api");
    st.commit();
    // Spooled while another writer held the lock: a rise, a stale echo of an
    // idle session (lower, same reset) and a cost sample, in this order.
    ASSERT_TRUE(st.spool_limit_sample("claude", "5h", 1100, 50, 9000, "statusline"));
    // A reset 30 s from 9000 is within the 120 s tolerance, and 45 is below the spooled peak of
    // 50, so on draining this one counts as a stale echo.
    ASSERT_TRUE(st.spool_limit_sample("claude", "5h", 1200, 45, 9030, "statusline"));
    ASSERT_TRUE(st.spool_limit_sample("claude", "7d", 1200, 12, std::nullopt, "statusline"));
    ASSERT_TRUE(st.spool_cost_sample(1200, "s1", 2.5));
  }
  struct stat sb {};
  ASSERT_EQ(::stat(spool().c_str(), &sb), 0);
  // The spool is created readable and writable by its owner only.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  Store w(db());
  // A plain kv write is enough to drain the spool; no spool-specific call is needed.
  w.kv_set("other", 1);  // any write takes the spool in first
  w.commit();
  auto rows = w.limit_samples("claude", "5h");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ts, 1100);
  EXPECT_EQ(rows[1].used_pct, 50);
  // The skipped 45 reading is counted just as a direct write would count it.
  EXPECT_EQ(w.stale_skipped, 1);
  auto week = w.limit_samples("claude", "7d");
  ASSERT_EQ(week.size(), 1u);
  EXPECT_FALSE(week[0].resets_at);
  auto cost = w.conn().prepare("SELECT ts, session, cost FROM cost_samples");
  ASSERT_TRUE(cost.step());
  EXPECT_EQ(cost.col_double(0), 1200);
  EXPECT_EQ(cost.col_text(1), "s1");
  EXPECT_EQ(cost.col_double(2), 2.5);
  EXPECT_EQ(w.kv_get("other", 0), Json(1));
  // Size 0 rather than -1: the file is truncated, not removed.
  EXPECT_EQ(size_of(spool()), 0);
  EXPECT_FALSE(spool::pending(db()));
}

// Each line breaks one rule: not JSON, not an object, an "api" source, an unknown provider, a
// non-numeric time, an out-of-range percentage, a negative cost, an oversized window name or deep
// nesting. Only `good` should be stored.
TEST_F(SpoolTest, AHostileSpoolNeverBreaksTheWriter) {
  { Store st(db()); }
  std::string good = R"({"kind":"limit","provider":"claude","win":"5h","ts":500,"used_pct":30,)"
                     R"("resets_at":9000,"source":"statusline"})";
  std::string lines[] = {
      "not json at all",
      "[1,2,3]",
      // An authoritative source would skip the stale-echo filter.
      R"({"kind":"limit","provider":"claude","win":"5h","ts":400,"used_pct":99,"resets_at":9000,"source":"api"})",
      R"({"kind":"limit","provider":"nobody","win":"5h","ts":410,"used_pct":99,"resets_at":null,"source":"statusline"})",
      R"({"kind":"limit","provider":"claude","win":"5h","ts":"soon","used_pct":99,"source":"statusline"})",
      R"({"kind":"limit","provider":"claude","win":"5h","ts":420,"used_pct":1e400,"source":"statusline"})",
      R"({"kind":"cost","ts":430,"session":"s","cost":-3})",
      R"({"kind":"limit","provider":"claude","win":")" + std::string(5000, 'x') + R"("})",
      std::string(100, '[') + std::string(100, ']'),
      good,
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  text += R"({"kind":"cost","ts":600,"session":"cut","cost":1)";  // writer died mid-line
  testing::write_file(spool(), text);
  ::chmod(spool().c_str(), 0600);

  Store w(db());
  EXPECT_NO_THROW(w.kv_set("k", 1));
  w.commit();
  auto rows = w.limit_samples("claude", "5h");
  // Only the `good` line is stored; the 99% "api" line at 400 is refused rather than let past the
  // stale filter.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ts, 500);
  EXPECT_EQ(rows[0].used_pct, 30);
  // The negative cost and the unterminated last line both leave the cost table empty.
  EXPECT_FALSE(w.conn().prepare("SELECT 1 FROM cost_samples").step());
  EXPECT_EQ(size_of(spool()), 0);
}

TEST_F(SpoolTest, ALinkedSpoolIsLeftAloneAndTheSpoolIsBounded) {
  { Store st(db()); }
  testing::write_file(dir / "elsewhere", "precious\n");
  std::filesystem::create_symlink(dir / "elsewhere", spool());
  Store w(db());
  // The append is refused instead of writing through the link.
  EXPECT_FALSE(w.spool_cost_sample(1, "s", 1));
  EXPECT_NO_THROW(w.kv_set("k", 1));
  w.commit();
  // Draining did not truncate or read through the link either.
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "precious\n");

  std::filesystem::remove(spool());
  int taken = 0;
  while (w.spool_limit_sample("claude", "5h", 1000 + taken, 50, 9000, "statusline")) ++taken;
  EXPECT_GT(taken, 1000);
  EXPECT_LE(size_of(spool()), static_cast<off_t>(spool::LIMIT));
  // The drain keeps timestamps 1000, 1120, 1240 and so on; with a `taken` of 1201 that gives (1201
  // + 119) / 120 = 11 rows.
  w.kv_set("k", 2);
  w.commit();
  EXPECT_EQ(size_of(spool()), 0);
  // Readings of one unchanged value are thinned to one per two minutes.
  EXPECT_EQ(w.limit_samples("claude", "5h").size(), static_cast<size_t>((taken + 119) / 120));
}

}  // namespace
}  // namespace quelm::store
