// Kappa from the store's kept session prices against the rule computed from
// the reports and the token events themselves, on random histories written
// in any order: reports before and after their tokens, raised counters,
// changed and deleted reports, a rebuild of the events, prices kept by the
// collector in between, and files that get the session table by upgrade.
#include "quelm/store/kappa_sessions.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quelm/money/pricing.hpp"
#include "quelm/store/cli_queries.hpp"
#include "quelm/store/upgrade.hpp"
#include "testing.hpp"

namespace quelm::money {
namespace {

constexpr double T0 = 1748822400;
constexpr double DAY = 86400;

// The rule: every session with reports up to `now`, its highest cost against
// its Claude events up to its last report, priced from the events.
Kappa rule(store::Store& st, double now) {
  Kappa k;
  double priced_total = 0;
  auto s = st.conn().prepare(
      "SELECT session, max(cost), max(ts) FROM cost_samples WHERE ts <= ? GROUP BY session "
      "ORDER BY session");
  s.bind(1, now);
  while (s.step()) {
    const double reported = s.col_double(1);
    if (reported < 0.05) continue;
    const double priced = api_cost(st, -1e18, s.col_double(2), s.col_text(0));
    if (priced <= 0) continue;
    k.reported += reported;
    priced_total += priced;
    ++k.sessions;
  }
  if (k.reported >= MIN_KAPPA_USD && k.sessions >= MIN_KAPPA_SESSIONS)
    k.kappa = k.reported / priced_total;
  return k;
}

class KappaSessions : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::mt19937_64 rng{11};
  int next_id = 0;
  double last_time = T0;

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  int session_count = 7;
  std::string session() {
    return "s" + std::to_string(rng() % static_cast<uint64_t>(session_count));
  }

  // A few writes of every kind the store sees.
  void write_some(store::Store& st) {
    for (int k = 0; k < 4; ++k) {
      const double t = uniform(T0, T0 + 20 * DAY);
      last_time = std::max(last_time, t);
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          static const char* models[] = {"claude-opus-4", "claude-sonnet-4-5", "claude-sonnet-4",
                                         "claude-3-haiku", nullptr};
          store::TokenRow r;
          r.id = "e" + std::to_string(next_id++);
          r.ts = t;
          r.provider = rng() % 6 ? "claude" : "codex";
          if (rng() % 5) r.session = session();
          if (const char* m = models[rng() % 5]) r.model = m;
          r.input = static_cast<int64_t>(rng() % 200000);
          r.output = static_cast<int64_t>(rng() % 50000);
          r.cache_read = static_cast<int64_t>(rng() % 1000000);
          r.cache_write = static_cast<int64_t>(rng() % 100000);
          st.upsert_tokens({r});
          break;
        }
        case 3: {
          // The merge by maximum raises a stored event in place.
          if (next_id == 0) break;
          auto s = st.conn().prepare(
              "UPDATE token_events SET output = output + 1000, ts = ts WHERE id = ?");
          s.bind(1, "e" + std::to_string(rng() % static_cast<uint64_t>(next_id)));
          st.begin();
          s.run();
          break;
        }
        case 4:
        case 5:
          st.add_cost_sample(t, session(), uniform(0, 8));
          break;
        case 6: {
          st.begin();
          auto s = st.conn().prepare(
              "UPDATE cost_samples SET cost = ? WHERE rowid = (SELECT rowid FROM cost_samples "
              "ORDER BY random() LIMIT 1)");
          s.bind(1, uniform(0, 8));
          s.run();
          break;
        }
        case 7:
          st.begin();
          st.conn().exec(
              "DELETE FROM cost_samples WHERE rowid = (SELECT rowid FROM cost_samples ORDER BY "
              "random() LIMIT 1)");
          break;
      }
    }
    st.commit();
  }

  void check(store::Store& st, int step) {
    // After the newest report (the kept prices), and at a time within the
    // history (the reports up to then).
    for (double now : {last_time + 1, uniform(T0, last_time)}) {
      const Kappa a = kappa(st, now);
      const Kappa b = rule(st, now);
      ASSERT_EQ(a.kappa, b.kappa) << "step " << step << " at " << now;
      ASSERT_EQ(a.sessions, b.sessions) << "step " << step;
      ASSERT_EQ(a.reported, b.reported) << "step " << step;
    }
  }
};

TEST_F(KappaSessions, KeptPricesGiveTheRulesAnswer) {
  store::Store st{dir / "quelm.db"};
  int calibrated = 0;
  for (int step = 0; step < 150; ++step) {
    write_some(st);
    if (rng() % 3 == 0) {
      st.begin();
      price_sessions(st, static_cast<int>(rng() % 4));
      st.commit();
    }
    if (step % 50 == 49) {
      // A rebuild deletes every event at once; the log pass brings them back.
      st.begin();
      store::delete_log_derived_rows(st);
      st.commit();
      write_some(st);
    }
    check(st, step);
    calibrated += kappa(st, last_time + 1).calibrated();
  }
  EXPECT_GT(calibrated, 50) << "the histories calibrate kappa";
  // Once every session is priced, kappa reads only the kept prices.
  st.begin();
  price_sessions(st, 100);
  st.commit();
  for (const auto& s : store::kappa_session_rows(st.conn())) {
    if (s.reported < 0.05) continue;
    EXPECT_TRUE(s.priced) << s.session;
  }
  check(st, -1);
}

// A file made before the session table gets it empty with a fill marker;
// the upgrade steps add the sessions reported so far while reports and
// events keep arriving, and kappa follows the rule all along.
TEST_F(KappaSessions, OlderFilesGetTheirSessionsInSteps) {
  {
    store::Store st{dir / "quelm.db"};
    for (int k = 0; k < 12; ++k) write_some(st);
    st.begin();
    st.conn().exec(
        "DROP TABLE kappa_sessions; DROP INDEX token_sums_session; DROP TRIGGER "
        "kappa_cost_insert; DROP TRIGGER kappa_cost_update; DROP TRIGGER kappa_cost_delete; DROP "
        "TRIGGER kappa_tokens_insert; DROP TRIGGER kappa_tokens_update; DROP TRIGGER "
        "kappa_tokens_delete");
    st.commit();
  }
  store::Store st{dir / "quelm.db"};
  EXPECT_TRUE(store::upgrade_state(st.conn()).sessions_left);
  check(st, 0);
  for (int step = 1;; ++step) {
    ASSERT_LT(step, 100);
    st.begin();
    const bool done = store::upgrade_step(st.conn(), 2);
    st.commit();
    write_some(st);
    check(st, step);
    if (done) break;
  }
  EXPECT_FALSE(store::upgrade_pending(st.conn()));
  st.begin();
  price_sessions(st, 100);
  st.commit();
  check(st, -1);
}

// With many sessions to price, they are counted in one pass over the token
// sums; the answers are the same as session by session.
TEST_F(KappaSessions, ManySessionsArePricedInOnePass) {
  session_count = 60;
  store::Store st{dir / "quelm.db"};
  for (int step = 0; step < 40; ++step) {
    write_some(st);
    write_some(st);
    if (step % 8 == 7) check(st, step);
  }
  std::vector<std::pair<std::string, double>> sessions;
  for (const auto& s : store::kappa_session_rows(st.conn()))
    sessions.emplace_back(s.session, s.last_ts);
  // Also a time before the session's events, and one where the sums cannot
  // count (the edge of the range of 900-second buckets).
  sessions.emplace_back("s1", T0 - DAY);
  sessions.emplace_back("s2", 100);
  ASSERT_GE(sessions.size(), 26u);
  const auto all = store::sessions_model_counts(st.conn(), sessions);
  ASSERT_EQ(all.size(), sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto one = store::session_model_counts(st.conn(), sessions[i].first, sessions[i].second);
    ASSERT_EQ(all[i].size(), one.size()) << sessions[i].first;
    for (size_t m = 0; m < one.size(); ++m) {
      EXPECT_EQ(all[i][m].model, one[m].model);
      EXPECT_EQ(all[i][m].input, one[m].input);
      EXPECT_EQ(all[i][m].output, one[m].output);
      EXPECT_EQ(all[i][m].cache_read, one[m].cache_read);
      EXPECT_EQ(all[i][m].cache_write, one[m].cache_write);
    }
  }
  st.begin();
  // Enough sessions without a kept price for the one pass.
  EXPECT_GE(price_sessions(st, 1000), 24);
  st.commit();
  check(st, -1);
}

}  // namespace
}  // namespace quelm::money
