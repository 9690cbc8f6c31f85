#include "quelm/collect/statusline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/spool.hpp"
#include "testing.hpp"

namespace quelm::collect::statusline {
namespace {

// A long write elsewhere (a suspended `quelm ingest`) holds the store's write
// lock: the hook prints its line from the stored readings within its short
// wait, spools the new readings, and the next writer stores them exactly.
TEST(StatuslineTest, AHeldWriteLockSpoolsTheReadingsForTheNextWriter) {
  testing::TempDir dir;
  const auto db = dir / "quelm.db";
  const double now = util::now();
  const double reset5 = now + 7200, reset7 = now + 3 * 86400;
  {
    store::Store st(db);
    st.add_limit_sample("claude", "5h", now - 600, 40, reset5, "api");
    st.add_limit_sample("claude", "7d", now - 600, 20, reset7, "api");
    st.commit();
  }
  store::Db other(db.string(), store::Db::Mode::ReadWriteCreate);
  other.begin_write();
  other.exec("INSERT INTO kv (key, value) VALUES ('held', '1')");

  Json in = {{"session_id", "s-1"},
             {"cost", {{"total_cost_usd", 1.25}}},
             {"rate_limits",
              {{"five_hour", {{"used_percentage", 44}, {"resets_at", reset5}}},
               {"seven_day", {{"used_percentage", 18}, {"resets_at", reset7}}}}}};
  auto t0 = std::chrono::steady_clock::now();
  std::string line = run(json::dump(in), Options{}, db);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(line.rfind("5h 40%", 0), 0u) << line;
  EXPECT_NE(line.find("7d 20%"), std::string::npos) << line;

  const std::string spool = store::spool::path_of(db.string());
  struct stat sb {};
  ASSERT_EQ(::stat(spool.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The spooled times, to check the rows exactly afterwards.
  std::vector<double> times;
  for (const auto& l : text::split_lines(testing::read_file(spool)))
    times.push_back(json::parse(l)->at("ts").get<double>());
  ASSERT_EQ(times.size(), 3u);  // the cost and the two readings

  other.commit();
  store::Store w(db);
  w.kv_set("next", true);
  w.commit();
  auto five = w.limit_samples("claude", "5h");
  ASSERT_EQ(five.size(), 2u);
  EXPECT_EQ(five[1].ts, times[1]);
  EXPECT_EQ(five[1].used_pct, 44);
  EXPECT_EQ(five[1].resets_at, reset5);
  // 18 % after a stored 20 % of the same week is an idle session's echo.
  EXPECT_EQ(w.limit_samples("claude", "7d").size(), 1u);
  EXPECT_EQ(w.stale_skipped, 1);
  auto cost = w.conn().prepare("SELECT ts, session, cost FROM cost_samples");
  ASSERT_TRUE(cost.step());
  EXPECT_EQ(cost.col_double(0), times[0]);
  EXPECT_EQ(cost.col_text(1), "s-1");
  EXPECT_EQ(cost.col_double(2), 1.25);
  EXPECT_FALSE(store::spool::pending(db.string()));
  // With the lock free the hook writes directly and shows the new value.
  EXPECT_EQ(run(json::dump(in), Options{}, db).rfind("5h 44%", 0), 0u);
}

}  // namespace
}  // namespace quelm::collect::statusline
