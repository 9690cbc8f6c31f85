#include "quelm/dashboard/audit_view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quelm/base/util.hpp"
#include "quelm/dashboard/api.hpp"
#include "quelm/forecast/audit.hpp"
#include "quelm/store/forecast_queries.hpp"
#include "quota_history.hpp"
#include "testing.hpp"

namespace quelm::dashboard::api {
namespace {

const double H = 3600;

class AuditView : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::EnvGuard env{{"QUELM_HOME", dir.path().string()}, {"HOME", dir.path().string()}};
  store::Store st{dir / "quelm.db"};
  const double now = util::now();  // route() asks the clock itself
  const double r1 = now - 30 * H, r2 = now - 20 * H;

  // Two ended Claude 5-hour windows: 12 %/h ending at 60 % (three scored
  // checkpoints), 30 %/h reaching 100 % (two, the third already at the limit),
  // and one logged projection of the first, 37.5 % of the way in.
  void SetUp() override {
    testing::fill_window(st, "claude", "5h", r1, 5 * H, 12);
    testing::fill_window(st, "claude", "5h", r2, 5 * H, 30);
    st.begin();
    store::insert_forecast_log(
        st, {r1 - 5 * H + 0.375 * 5 * H, "claude", "5h", r1, 20, 70, 12, "medium", "ok"});
    store::insert_forecast_log(st, {now - 60, "claude", "5h", now + H, 20, 70, 12, "low", "ok"});
    st.commit();
  }
};

TEST_F(AuditView, AnswerFromTheBacktestAndTheLog) {
  Json a = audit_data(st, now);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"windows", "forecasts", "rows", "combined", "verdict",
                                      "confidence", "live_scored", "live_logged", "calibration"}));
  EXPECT_EQ(a["windows"], 2);
  EXPECT_EQ(a["forecasts"], 5);
  ASSERT_EQ(a["rows"].size(), 3u);
  EXPECT_EQ(a["rows"][0]["frac"], 0.25);
  EXPECT_EQ(a["rows"][0]["n"], 2);
  EXPECT_NEAR(a["rows"][0]["mae_model"].get<double>(), 0.5, 1e-9);  // |59 - 60| and |100 - 100|
  ASSERT_EQ(a["combined"].size(), 1u);
  EXPECT_FALSE(a["combined"][0].contains("frac"));
  EXPECT_EQ(a["combined"][0]["hits"], 2);
  EXPECT_EQ(a["verdict"],
            "model beats 'average so far' in 3/3 cells and 'no change' in 3/3 (by mean absolute "
            "error, weighted by nothing; small n is noisy)");
  EXPECT_EQ(a["confidence"],
            "confidence label vs reality (raw 'will hit the limit' calls):\n"
            "  high    n=2    came true 100%");
  EXPECT_EQ(a["live_scored"], 1);  // the other logged window is still open
  EXPECT_EQ(a["live_logged"], 2);
  EXPECT_EQ(a["calibration"], Json::object());

  // The stored calibration comes along; a read-only store answers the same.
  forecast::audit::calibrate(st, now);
  st.close();
  store::Store ro(dir / "quelm.db", store::Access::ReadOnly);
  Json b = audit_data(ro, now);
  EXPECT_EQ(b["calibration"]["claude:5h"]["n_raw"], 2);
  b["calibration"] = Json::object();
  EXPECT_EQ(b, a);
}

TEST_F(AuditView, RouteKeepsTheAnswerForTenMinutes) {
  Json first = route(st, "/api/audit", {});
  EXPECT_EQ(first["forecasts"], 5);
  // A third ended window changes the data, but not the kept answer.
  testing::fill_window(st, "claude", "5h", now - 10 * H, 5 * H, 12);
  st.commit();
  EXPECT_EQ(audit_data(st, util::now())["windows"], 3);
  EXPECT_EQ(route(st, "/api/audit", {}), first);
}

TEST(AuditCacheTest, ConcurrentCallersShareOneComputation) {
  AuditCache cache;
  std::atomic<int> computed{0};
  auto slow = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Json(++computed);
  };
  const double t0 = 1'750'000'000;
  std::vector<std::thread> callers;
  std::vector<Json> answers(8);
  for (size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = cache.get(t0, slow); });
  for (auto& c : callers) c.join();
  EXPECT_EQ(computed, 1);
  for (const Json& a : answers) EXPECT_EQ(a, 1);

  EXPECT_EQ(cache.get(t0 + AUDIT_TTL_S, slow), 1);      // 600 s old: still kept
  EXPECT_EQ(cache.get(t0 + AUDIT_TTL_S + 1, slow), 2);  // older: computed again
  // A computation that fails keeps nothing: the error goes to its caller and
  // the next caller computes again.
  auto failing = []() -> Json { throw std::runtime_error("store gone"); };
  EXPECT_THROW(cache.get(t0 + 2 * AUDIT_TTL_S + 2, failing), std::runtime_error);
  EXPECT_EQ(cache.get(t0 + 2 * AUDIT_TTL_S + 3, slow), 3);
}

}  // namespace
}  // namespace quelm::dashboard::api
