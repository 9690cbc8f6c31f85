#include "quelm/store/token_sums.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "quelm/store/cli_queries.hpp"
#include "quelm/store/dashboard_queries.hpp"
#include "quelm/store/money_queries.hpp"
#include "quelm/store/upgrade.hpp"
#include "testing.hpp"
#include "token_history.hpp"

namespace quelm::store {
namespace {

// 2026-10-20 .. 2026-11-09: the end of summer time in Europe (10-25) and North
// America (11-01) falls inside.
constexpr double START = 1792454400;
constexpr double SPAN = 20 * 86400.0;

class TokenSumsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path db_path() const { return dir / "quelm.db"; }
};

TEST_F(TokenSumsTest, SumsStayExactUnderEveryWrite) {
  Store st(db_path());
  ASSERT_EQ(token_sums_state(st.conn()), TokenSumsState::Ready);
  testing::TokenHistory h(7, START, SPAN);
  for (int round = 0; round < 8; ++round) {
    h.write(st, 150);
    ASSERT_EQ(testing::sums_mismatch(st.conn()), "") << "after writes, round " << round;
    h.scramble(st, 60);
    ASSERT_EQ(testing::sums_mismatch(st.conn()), "") << "after SQL changes, round " << round;
    if (round == 4) {
      // What rebuild does: every event goes, the sums with them.
      st.begin();
      delete_log_derived_rows(st);
      EXPECT_EQ(testing::sums_mismatch(st.conn()), "");
      auto n = st.conn().prepare("SELECT count(*) FROM token_sums");
      ASSERT_TRUE(n.step());
      EXPECT_EQ(n.col_int(0), 0);
    }
  }
  st.commit();
}

// Every token query over the sums, asked from many starts (bucket boundaries
// exactly, around SQLite's millisecond rounding, a second away, before and
// after every event) and in several time zones, answers exactly as the same
// query over the events of a copy without sums.
TEST_F(TokenSumsTest, QueriesAnswerAsTheEventsDo) {
  Store st(db_path());
  testing::TokenHistory h(11, START, SPAN);
  h.write(st, 1500);
  h.scramble(st, 200);
  h.write(st, 300);
  testing::copy_without_sums(st, dir / "events.db");
  Store ref(dir / "events.db", Access::ReadOnly);
  ASSERT_EQ(token_sums_state(ref.conn()), TokenSumsState::Absent);
  const std::vector<double> edges = h.edges();

  auto same_groups = [](const std::vector<TokenGroupSums>& a,
                        const std::vector<TokenGroupSums>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].key != b[i].key || a[i].input != b[i].input || a[i].output != b[i].output ||
          a[i].cache_read != b[i].cache_read || a[i].cache_write != b[i].cache_write ||
          a[i].project != b[i].project)
        return false;
    }
    return true;
  };
  for (double since : edges) {
    for (const char* provider : {"claude", "codex", "other"}) {
      for (const char* by : {"model", "project", "session"}) {
        EXPECT_TRUE(same_groups(token_sums_by(st, provider, since, by),
                                token_sums_by(ref, provider, since, by)))
            << provider << " by " << by << " since " << std::fixed << since;
      }
    }
    // The money's totals per model, up to the end of the history (the sums)
    // and up to a time with later events (the events).
    for (double end : {edges.back() + 1, since + SPAN / 2}) {
      const auto m = claude_token_sums_by_model(st, since, end, std::nullopt);
      const auto n = claude_token_sums_by_model(ref, since, end, std::nullopt);
      ASSERT_EQ(m.size(), n.size()) << std::fixed << since << " to " << end;
      for (size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(m[i].model, n[i].model) << std::fixed << since;
        EXPECT_EQ(m[i].input, n[i].input) << std::fixed << since;
        EXPECT_EQ(m[i].output, n[i].output) << std::fixed << since;
        EXPECT_EQ(m[i].cache_read, n[i].cache_read) << std::fixed << since;
        EXPECT_EQ(m[i].cache_write, n[i].cache_write) << std::fixed << since;
      }
    }
    const auto p = top_projects_by_tokens(st, since);
    const auto q = top_projects_by_tokens(ref, since);
    ASSERT_EQ(p.size(), q.size()) << since;
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].provider + " " + p[i].project + " " + std::to_string(p[i].tokens) + " " +
                    std::to_string(p[i].sessions),
                q[i].provider + " " + q[i].project + " " + std::to_string(q[i].tokens) + " " +
                    std::to_string(q[i].sessions))
          << std::fixed << since;
    }
  }

  // Local hours and days; the last zone is 20 minutes off UTC, so buckets
  // straddle its hours and the query must notice and read the events.
  const char* zones[] = {"UTC0",
                         "Europe/Berlin",
                         "America/New_York",
                         "Asia/Kathmandu",
                         "Australia/Lord_Howe",
                         "America/St_Johns",
                         "Pacific/Chatham",
                         "XXX-0:20"};
  for (const char* tz : zones) {
    testing::EnvGuard env({{"TZ", tz}});
    tzset();
    for (double since : edges) {
      for (bool by_hour : {true, false}) {
        const auto a = token_sums_by_bucket(st, since, by_hour);
        const auto b = token_sums_by_bucket(ref, since, by_hour);
        ASSERT_EQ(a.size(), b.size()) << tz << " since " << std::fixed << since;
        for (size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(a[i].bucket, b[i].bucket) << tz;
          EXPECT_EQ(a[i].provider, b[i].provider) << tz;
          EXPECT_EQ(a[i].model, b[i].model) << tz << " " << a[i].bucket;
          EXPECT_EQ(a[i].input, b[i].input) << tz << " " << a[i].bucket;
          EXPECT_EQ(a[i].output, b[i].output) << tz;
          EXPECT_EQ(a[i].cache_read, b[i].cache_read) << tz;
          EXPECT_EQ(a[i].cache_write, b[i].cache_write) << tz;
        }
      }
    }
  }
  tzset();
}

// Projects with equal totals, more of them than the answer's 12, keep the
// order the query over the events gives them (by provider and project).
TEST_F(TokenSumsTest, ProjectsWithEqualTotalsKeepTheirOrder) {
  Store st(db_path());
  std::vector<TokenRow> rows;
  MetaMap projects;
  for (int k = 0; k < 20; ++k) {
    const std::string id = "e" + std::to_string(k);
    rows.push_back({id, START + 100 + k * 1000.0, k % 3 ? "claude" : "codex",
                    "s" + std::to_string(k % 4), "m", k < 15 ? 500 : 400 + k, 0, 0, 0, 0});
    projects[id] = "/p/" + std::string(1, static_cast<char>('t' - k % 7));
  }
  st.upsert_tokens(rows, &projects);
  testing::copy_without_sums(st, dir / "events.db");
  Store ref(dir / "events.db", Access::ReadOnly);
  for (double since : {START, START + 1000.0, START + 5500.0}) {
    const auto a = top_projects_by_tokens(st, since);
    const auto b = top_projects_by_tokens(ref, since);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_EQ(a[i].provider + a[i].project + std::to_string(a[i].tokens) + "/" +
                    std::to_string(a[i].sessions),
                b[i].provider + b[i].project + std::to_string(b[i].tokens) + "/" +
                    std::to_string(b[i].sessions))
          << i;
  }
}

// A sum that leaves the range of 64-bit integers becomes a floating-point
// number that stays inexact after the event that pushed it out is gone; the
// queries notice it and read the events.
TEST_F(TokenSumsTest, SumsBeyondSixtyFourBitsAreNotTrusted) {
  Store st(db_path());
  const double t = START + 1000;
  const int64_t big = std::numeric_limits<int64_t>::max();
  st.upsert_tokens({{"a", t, "claude", "s", "m", big, 0, 0, 0, 0},
                    {"b", t + 1, "claude", "s", "m", 1, 0, 0, 0, 0}});
  st.begin();
  st.conn().exec("DELETE FROM token_events WHERE id = 'b'");
  auto g = token_sums_by(st, "claude", START, "model");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].input, big);
  auto p = top_projects_by_tokens(st, START);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].tokens, big);
  st.commit();
}

// A file made before the sums gets them empty on its first writable opening;
// the steps that fill them, interleaved with every kind of write, end with
// exact sums, and queries read the events until then.
TEST_F(TokenSumsTest, OlderFilesFillTheirSumsInSteps) {
  testing::TokenHistory h(23, START, SPAN);
  {
    Store st(db_path());
    h.write(st, 600);
    st.commit();
    // What an earlier version left: no sums, no revisions, no triggers.
    std::string drop;
    auto t = st.conn().prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    while (t.step()) drop += "DROP TRIGGER " + t.col_text(0) + ";";
    st.conn().exec(drop + "DROP TABLE token_sums; DROP TABLE data_rev");
  }
  Store st(db_path());
  ASSERT_EQ(token_sums_state(st.conn()), TokenSumsState::Filling);
  int64_t left = token_sums_unfilled(st.conn());
  EXPECT_GT(left, 200);
  int steps = 0;
  while (true) {
    st.begin();
    const bool done = upgrade_step(st.conn(), 50);
    const int64_t now_left = token_sums_unfilled(st.conn());
    // A step adds at most its rows (writes may add events of their own).
    EXPECT_GE(now_left, left - 50);
    left = now_left;
    if (done) break;
    ASSERT_LT(++steps, 100);
    // Writes land before, inside and after the part already summed.
    h.write(st, 20);
    h.scramble(st, 8);
    const auto g = token_sums_by(st, "claude", START, "project");
    EXPECT_FALSE(g.empty());
  }
  st.commit();
  EXPECT_EQ(token_sums_state(st.conn()), TokenSumsState::Ready);
  EXPECT_FALSE(upgrade_pending(st.conn()));
  EXPECT_EQ(testing::sums_mismatch(st.conn()), "");
  h.write(st, 100);
  h.scramble(st, 40);
  EXPECT_EQ(testing::sums_mismatch(st.conn()), "");
  st.commit();
}

// Sums deferred before a first ingestion hold nothing while the events go in
// (and the token revisions count as unknown, as no trigger moves them), then
// add them all up; a store that already has events is not deferred.
TEST_F(TokenSumsTest, DeferredSumsAreAddedUpAfterwards) {
  Store st(db_path());
  const auto before = data_revision(st.conn(), "token_events:claude");
  ASSERT_TRUE(before.present);
  st.begin();
  ASSERT_TRUE(defer_token_sums(st.conn()));
  EXPECT_EQ(token_sums_state(st.conn()), TokenSumsState::Filling);
  testing::TokenHistory h(31, START, SPAN);
  h.write(st, 300);
  EXPECT_FALSE(data_revision(st.conn(), "token_events:claude").present);
  {
    auto n = st.conn().prepare("SELECT count(*) FROM token_sums");
    ASSERT_TRUE(n.step());
    EXPECT_EQ(n.col_int(0), 0);
  }
  while (!fill_token_sums(st.conn(), 1000)) {
  }
  EXPECT_EQ(token_sums_state(st.conn()), TokenSumsState::Ready);
  EXPECT_EQ(testing::sums_mismatch(st.conn()), "");
  const auto after = data_revision(st.conn(), "token_events:claude");
  EXPECT_TRUE(after.present);
  EXPECT_NE(after.rev, before.rev);
  EXPECT_FALSE(defer_token_sums(st.conn()));
  h.write(st, 50);
  h.scramble(st, 30);
  EXPECT_EQ(testing::sums_mismatch(st.conn()), "");
  st.commit();
}

// Revisions move on with every change of a provider's token events and of
// cost_samples, and only then.
TEST_F(TokenSumsTest, RevisionsFollowChanges) {
  Store st(db_path());
  auto rev = [&](const char* name) { return data_revision(st.conn(), name).rev; };
  const auto claude0 = rev("token_events:claude"), codex0 = rev("token_events:codex"),
             cost0 = rev("cost_samples");
  ASSERT_TRUE(claude0 && codex0 && cost0);
  st.upsert_tokens({{"a", START, "codex", "s", "m", 1, 0, 0, 0, 0}});
  EXPECT_EQ(rev("token_events:claude"), claude0);
  EXPECT_NE(rev("token_events:codex"), codex0);
  st.upsert_tokens({{"b", START, "claude", "s", "m", 1, 0, 0, 0, 0}});
  const auto claude1 = rev("token_events:claude");
  EXPECT_NE(claude1, claude0);
  // The same counters again change nothing; a raised one does.
  st.upsert_tokens({{"b", START, "claude", "s", "m", 1, 0, 0, 0, 0}});
  EXPECT_EQ(rev("token_events:claude"), claude1);
  st.upsert_tokens({{"b", START, "claude", "s", "m", 2, 0, 0, 0, 0}});
  EXPECT_NE(rev("token_events:claude"), claude1);
  st.add_cost_sample(START, "s", 1.0);
  EXPECT_NE(rev("cost_samples"), cost0);
  const auto claude2 = rev("token_events:claude");
  st.begin();
  delete_all_token_events(st.conn());
  EXPECT_NE(rev("token_events:claude"), claude2);
  st.commit();
}

}  // namespace
}  // namespace quelm::store
