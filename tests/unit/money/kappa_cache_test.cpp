#include "quelm/money/kappa_cache.hpp"

#include <gtest/gtest.h>

#include <random>

#include "claude_money.hpp"
#include "quelm/money/claude_runway.hpp"

namespace quelm::money {
namespace {

using namespace testing::claude_money;

class KappaCache : public ClaudeMoney {
 protected:
  std::filesystem::path file() const { return dir / KAPPA_FILE; }
  // Replaces the kept kappa by a value no computation gives, so that a caller
  // that returns it has read the file.
  void mark_kept() {
    auto j = json::parse(testing::read_file(file()));
    ASSERT_TRUE(j);
    (*j)["kappa"] = 42.5;
    testing::write_file(file(), json::dump(*j));
  }
  // Two sessions that calibrate kappa to 2: $1 and $2 at list prices,
  // reporting $2 and $4.
  void sessions(double t) {
    spend(t, 1, "s1");
    st.add_cost_sample(t + 60, "s1", 2);
    spend(t + 100, 2, "s2");
    st.add_cost_sample(t + 160, "s2", 4);
  }
};

TEST_F(KappaCache, KeptKappaServesUntilItsInputsOrItsTimeChange) {
  const double t0 = W + DAY;
  sessions(t0);
  const double now = t0 + DAY;
  EXPECT_DOUBLE_EQ(cached_kappa(st, now).kappa, 2.0);
  ASSERT_TRUE(std::filesystem::exists(file()));

  mark_kept();
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 60).kappa, 42.5) << "nothing changed";
  // The money lines' kept kappa falls back to the same file without a
  // Claude weekly reading.
  EXPECT_DOUBLE_EQ(kept_kappa(st, now + 60).kappa, 42.5);

  // Codex events are not among kappa's inputs.
  store::TokenRow codex;
  codex.id = "codex-1";
  codex.ts = now - 10;
  codex.provider = "codex";
  codex.input = 1000;
  st.upsert_tokens({codex});
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 60).kappa, 42.5);

  // A Claude event changes them, so does a cost report.
  spend(now - 10, 1, "s3");
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 60).kappa, 2.0);
  mark_kept();
  st.add_cost_sample(now - 5, "s3", 0.01);
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 60).kappa, 2.0);

  // Kept at now + 60: not before; after, for as long as no report lies
  // between, however old its sessions grow.
  mark_kept();
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 30).kappa, 2.0) << "asked for an earlier time";
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 60).kappa, 2.0);
  mark_kept();
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 400 * DAY).kappa, 42.5);

  // A report dated after the time asked for: kept up to that report only.
  spend(now + 90, 3, "s4");
  st.add_cost_sample(now + 100, "s4", 9);
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 60).kappa, 2.0);
  mark_kept();
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 99).kappa, 42.5);
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 100).kappa, 15.0 / 6) << "the report is in";
  EXPECT_EQ(cached_kappa(st, now + 100).sessions, 3);

  // A file that is not one of ours is computed over.
  testing::write_file(file(), "{\"format\": 1, \"kappa\": 42.5}");
  EXPECT_DOUBLE_EQ(cached_kappa(st, now + 60).kappa, kappa(st, now + 60).kappa);
}

// Over random sessions, reports and times, with writes between the
// questions, the kept kappa is always the one computed afresh.
TEST_F(KappaCache, KeptKappaIsAlwaysTheFreshOne) {
  std::mt19937_64 rng(5);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  const double start = W;
  const char* ids[] = {"a", "b", "c", "d", "e", "f"};
  auto write_some = [&](double until) {
    for (int k = 0; k < 3; ++k) {
      const char* s = ids[rng() % 6];
      const double t = uniform(start, until + DAY);  // also after the time asked for
      if (rng() % 3 == 0)
        st.add_cost_sample(t, s, uniform(0, 3));
      else
        spend(t, uniform(0, 2), rng() % 5 ? s : nullptr);
    }
  };
  write_some(start + 10 * DAY);
  int hits = 0;
  double now = start + 5 * DAY;
  for (int step = 0; step < 120; ++step) {
    now += uniform(0, 2 * DAY) * (rng() % 4 == 0);
    if (rng() % 3 == 0) write_some(now);
    const bool kept =
        std::filesystem::exists(file()) && read_kappa(st, *kappa_inputs(st), now).has_value();
    hits += kept;
    const Kappa a = cached_kappa(st, now);
    const Kappa b = kappa(st, now);
    ASSERT_EQ(a.kappa, b.kappa) << "step " << step;
    ASSERT_EQ(a.sessions, b.sessions) << "step " << step;
    ASSERT_EQ(a.reported, b.reported) << "step " << step;
  }
  EXPECT_GT(hits, 30) << "the cache is used";
}

}  // namespace
}  // namespace quelm::money
