/*
 * Checks the credit ledger against hand-built Codex balance histories: the floor and burn read
 * past stale echoes, the list of use and reload episodes, weighted Codex token counts and the
 * pooled credit rate. The fixture opens a fresh store in a temporary directory for each test and
 * writes balances and token rows through small helpers. Table-driven tests open their own store
 * per case so one case's readings never reach the next. Episodes are compared in a compact form,
 * in minutes after T0, so expected lists stay readable.
 */
#include "quelm/money/ledger.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace quelm::money {
namespace {

constexpr double T0 = 1750000000;  // an arbitrary moment; every test is relative to it

class Ledger : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared after dir so the directory exists before the store opens its file inside it; members
  // are initialised in declaration order.
  store::Store st{dir / "quelm.db"};

  void bal(double ts, double value, const std::string& provider = "codex") {
    // Every reading goes in as kind "balance" from source "rollout", the form the ledger queries
    // below read for a provider.
    st.add_credit(provider, "balance", ts, value, "rollout");
  }
  // A series of (minutes after T0, balance) readings.
  void series(std::initializer_list<std::pair<double, double>> pts) {
    // Minutes become seconds after T0, so {10, 97} is a reading of 97 at T0 + 600.
    for (auto [m, v] : pts) bal(T0 + m * 60, v);
  }
  void tokens(const std::string& id, double ts, int64_t in, int64_t out, int64_t cache_read,
              const std::string& provider = "codex") {
    store::TokenRow r;
    r.id = id;
    r.ts = ts;
    r.provider = provider;
    r.input = in;
    r.output = out;
    r.cache_read = cache_read;
    st.upsert_tokens({r});
  }
};

// Compact form of an episode list for comparisons: kind, minutes after T0 of
// start and end, amount, balance.
struct Ep {
  std::string kind;
  double ts_min, end_min, amount, balance;
  bool operator==(const Ep&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ep& e) {
  return o << e.kind << "@" << e.ts_min << "-" << e.end_min << " " << e.amount << " ->"
           << e.balance;
}
// Keeps the ledger's order, so expected lists are written newest first, and turns both ends into
// minutes after T0.
std::vector<Ep> compact(const std::vector<CreditUse>& v) {
  std::vector<Ep> out;
  for (const auto& u : v)
    out.push_back({u.kind, (u.ts - T0) / 60, (u.end - T0) / 60, u.amount, u.balance});
  return out;
}

TEST_F(Ledger, FloorTakesTheLowestRecentBalanceOverEchoes) {
  // With no readings at all there is no floor to give.
  EXPECT_FALSE(credit_floor(st, "codex", T0));
  bal(T0, 100);
  bal(T0 + 10, 100);
  bal(T0 + 20, 98);
  bal(T0 + 30, 100);  // a second session still reporting the older balance
  // At T0 + 40 all four readings fall inside the last 300 s, so the lowest, 98, wins over the
  // later echo of 100.
  EXPECT_EQ(credit_floor(st, "codex", T0 + 40), 98);
  // Nothing in the last 300 s: the newest reading, even if it is an echo.
  EXPECT_EQ(credit_floor(st, "codex", T0 + 3600), 100);
}

TEST_F(Ledger, BurnFollowsTheEnvelopeAndNeedsTenMinutes) {
  // 100 -> 90 over an hour, with a stale session echoing 100 in between.
  for (int m = 0; m <= 60; m += 5) {
    bal(T0 + m * 60, 100 - m / 6.0);
    bal(T0 + m * 60 + 30, 100);
  }
  // Asked 30 s after the last echo, the burn still follows the falling lower readings: 10 credits
  // over 60 minutes is about 10 per hour, and the balance is 90, not the echoed 100.
  auto b = credit_burn(st, "codex", T0 + 3630);
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->per_hour, 10.0, 0.2);
  EXPECT_NEAR(b->balance, 90.0, 1e-9);

  testing::TempDir d2;
  store::Store short_store{d2 / "quelm.db"};
  short_store.add_credit("codex", "balance", T0, 50, "rollout");
  short_store.add_credit("codex", "balance", T0 + 540, 49, "rollout");
  EXPECT_FALSE(credit_burn(short_store, "codex", T0 + 540)) << "9 minutes of readings";
  short_store.add_credit("codex", "balance", T0 + 600, 48, "rollout");
  // At 600 s the readings span ten minutes: 50 to 48 over one sixth of an hour is 12 per hour.
  auto ok = credit_burn(short_store, "codex", T0 + 600);
  ASSERT_TRUE(ok);
  EXPECT_NEAR(ok->per_hour, 12.0, 1e-9);
}

TEST_F(Ledger, EpisodesMergeWithinTheGap) {
  // In the last case the balance rises to 150 at minute 20 but is back at 90 by minute 45 before
  // the rise is confirmed, so only the falls 100 to 90 and 90 to 85 are uses.
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> pts;  // (minute, balance)
    std::vector<Ep> want;                        // newest first
  } cases[] = {
      {"echo of an older balance is not a use",
       {{0, 100}, {0.2, 100}, {0.4, 98}, {0.6, 100}},
       {{"use", 0.4, 0.4, 2, 98}}},
      {"falls 5 minutes apart are one episode",
       {{0, 100}, {10, 97}, {15, 95}},
       {{"use", 10, 15, 5, 95}}},
      {"falls 11 minutes apart are two",
       {{0, 100}, {10, 97}, {21, 95}},
       {{"use", 21, 21, 2, 95}, {"use", 10, 10, 3, 97}}},
      {"falls under 0.05 credits are dropped", {{0, 100}, {10, 99.97}}, {}},
      {"an unconfirmed rise leaves neither reload nor use",
       {{0, 100}, {1, 90}, {20, 150}, {30, 150}, {40, 150}, {45, 90}, {70, 85}},
       {{"use", 70, 70, 5, 85}, {"use", 1, 1, 10, 90}}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    for (auto [m, v] : c.pts) s.add_credit("codex", "balance", T0 + m * 60, v, "rollout");
    // Every case is judged at minute 100, past all its readings, keeping at most 5 uses.
    EXPECT_EQ(compact(credit_uses(s, "codex", T0 + 100 * 60, 5)), c.want) << c.name;
  }
}

TEST_F(Ledger, ReloadIsConfirmedAfterHoldingAndDatedAtItsFirstReading) {
  // Spend 10, top up from 90 to 150 at minute 20, then spend 10 during the
  // confirmation wait: that fall counts from 150 once the reload is confirmed.
  std::vector<std::pair<double, double>> pts = {{0, 100}};
  for (int m = 1; m <= 19; ++m) pts.push_back({m, 90});
  for (int m = 20; m <= 29; ++m) pts.push_back({m, 150});
  for (int m = 30; m <= 70; ++m) pts.push_back({m, 140});
  for (auto [m, v] : pts) bal(T0 + m * 60, v);

  // The envelope keeps 90 until minute 25, so the rise is confirmed 1800 s
  // later, at minute 55, and not a reading earlier.
  EXPECT_EQ(compact(credit_uses(st, "codex", T0 + 54 * 60)),
            (std::vector<Ep>{{"use", 1, 1, 10, 90}}));
  // Once confirmed, the reload is dated at minute 20, its first reading of 150, and adds 60; the
  // fall to 140 at minute 30 then counts from 150 as a use of 10.
  std::vector<Ep> all = {
      {"use", 30, 30, 10, 140}, {"reload", 20, 20, 60, 150}, {"use", 1, 1, 10, 90}};
  EXPECT_EQ(compact(credit_uses(st, "codex", T0 + 55 * 60)), all);
  // The further readings at 140 add nothing, so the list at minute 71 is the same.
  EXPECT_EQ(compact(credit_uses(st, "codex", T0 + 71 * 60)), all);
  // n = 1 keeps the newest use and the reload right before it.
  EXPECT_EQ(compact(credit_uses(st, "codex", T0 + 71 * 60, 1)), (std::vector<Ep>{all[0], all[1]}));
  json::DumpOptions compact_json;
  compact_json.compact = true;
  // The reload's JSON names its amount "added" and gives ts and end in seconds, here T0 + 1200.
  EXPECT_EQ(
      json::dump(credit_uses(st, "codex", T0 + 71 * 60)[1].to_json(), compact_json),
      R"({"kind":"reload","ts":1750001200.0,"end":1750001200.0,"added":60.0,"balance":150.0})");
}

TEST_F(Ledger, NoEpisodesWithoutTwoReadingsOrWithOnlyReloads) {
  bal(T0, 10);
  EXPECT_TRUE(credit_uses(st, "codex", T0 + 60).empty());
  // Holding 50 for an hour confirms the rise from 10 as a reload, which alone yields no episode.
  for (int m = 1; m <= 60; ++m) bal(T0 + m * 60, 50);
  EXPECT_TRUE(credit_uses(st, "codex", T0 + 3660).empty()) << "a confirmed reload alone";
  EXPECT_TRUE(credit_uses(st, "claude", T0 + 3660).empty());
}

TEST_F(Ledger, WeightedCodexTokens) {
  tokens("a", T0, 1000, 100, 5000);
  tokens("b", T0 + 10, 10, 0, 0);
  tokens("c", T0 + 5, 1000000, 0, 0, "claude");
  // The expected value shows the weights: input 1, output 6, cache read 0.1, so row a gives 1000 +
  // 600 + 500 = 2100.
  EXPECT_DOUBLE_EQ(codex_weighted(st, T0, T0), 1000 + 6.0 * 100 + 0.1 * 5000);
  // Row b's 10 input makes 2110; the Claude row c at T0 + 5 lies inside the range but is not
  // counted.
  EXPECT_DOUBLE_EQ(codex_weighted(st, T0, T0 + 10), 2110);
  // Between T0 + 1 and T0 + 9 only the Claude row lies, so the weighted sum is 0.
  EXPECT_DOUBLE_EQ(codex_weighted(st, T0 + 1, T0 + 9), 0);
}

TEST_F(Ledger, PooledRateNeedsEnoughEpisodesAtTheLimit) {
  // The first case pools 10 episodes of 10 credits over 10 × 2000 weighted tokens, 100 / 20000 =
  // 0.005; nine episodes, or 50 credits in all, give a count but no rate, and samples at 80% count
  // no episode.
  struct Case {
    const char* name;
    int episodes;
    double spent_each;
    bool at_limit;
    std::optional<double> rate;
    int count;
  } cases[] = {
      {"ten episodes of 10 credits", 10, 10, true, 100.0 / (10 * 2000.0), 10},
      {"nine episodes", 9, 20, true, std::nullopt, 9},
      {"fewer than 100 credits", 10, 5, true, std::nullopt, 10},
      {"not at a limit", 10, 10, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    s.add_credit("codex", "balance", T0, 1000, "rollout");
    for (int k = 1; k <= c.episodes; ++k) {
      double e = T0 + k * 3600;
      // Episode k falls to 1000 − k × spent_each at hour k, with a 5h limit sample two minutes
      // before and 2000 input tokens one minute before.
      s.add_credit("codex", "balance", e, 1000 - k * c.spent_each, "rollout");
      s.add_limit_sample("codex", "5h", e - 120, c.at_limit ? 99.5 : 80, e + 3600, "rollout");
      store::TokenRow r;
      r.id = "t" + std::to_string(k);
      r.ts = e - 60;
      r.provider = "codex";
      r.input = 2000;
      s.upsert_tokens({r});
    }
    // Judged at hour 12, after the tenth and last possible episode.
    auto [rate, count] = codex_credit_rate(s, T0 + 12 * 3600);
    EXPECT_EQ(count, c.count) << c.name;
    ASSERT_EQ(rate.has_value(), c.rate.has_value()) << c.name;
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *c.rate) << c.name;
    }
  }
}

}  // namespace
}  // namespace quelm::money
