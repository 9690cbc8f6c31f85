/*
 * Tests the Claude pricing helpers on the ClaudeMoney fixture: mapping a model name to a price
 * family, the list-price cost of token events over a time range or one session, and kappa, the
 * ratio of reported session costs to list prices. The kappa cases build each session from Opus
 * output tokens so that a chosen dollar amount is exact, then compare kappa, the session count and
 * the reported total. The last test checks that kappa agrees whether sessions are priced on the
 * spot or from the prices price_sessions keeps.
 */
#include "quelm/money/pricing.hpp"

#include <gtest/gtest.h>

#include "claude_money.hpp"

namespace quelm::money {
namespace {

using namespace testing::claude_money;

TEST_F(ClaudeMoney, FamilyAndListPrices) {
  // Matching ignores case; a name holding both opus and haiku is haiku, and an unknown, empty or
  // absent name prices as sonnet.
  struct Case {
    std::optional<std::string> model;
    const char* family;
  } cases[] = {
      {"claude-3-5-HAIKU-20241022", "haiku"},
      {"Claude-Opus-4-1", "opus"},
      {"opus-haiku-hybrid", "haiku"},
      {"claude-sonnet-4-5", "sonnet"},
      {"gpt-5", "sonnet"},
      {"", "sonnet"},
      {std::nullopt, "sonnet"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(family(c.model ? std::optional<std::string_view>(*c.model) : std::nullopt), c.family)
        << c.model.value_or("(absent)");

  // A million tokens of each kind, one model at a time.
  tok(W, "CLAUDE-HAIKU", 1000000, 1000000, 1000000, 1000000, "a");  // 1 + 5 + 0.1 + 1.25
  tok(W + 10, nullptr, 0, 0, 0, 1000000, "b");                      // sonnet cache write 3.75
  tok(W + 20, "claude-opus-4", 2000000, 0, 0, 0, "a");              // 10
  // Row a is Haiku at 1 + 5 + 0.1 + 1.25 = 7.35, row b unmodelled and so Sonnet, row c Opus at 5
  // per million input.
  EXPECT_DOUBLE_EQ(api_cost(st, W), 7.35 + 3.75 + 10);
  EXPECT_DOUBLE_EQ(api_cost(st, W, W + 10), 7.35 + 3.75) << "both ends inclusive";
  // Starting at W + 1 drops row a, leaving 3.75 + 10.
  EXPECT_DOUBLE_EQ(api_cost(st, W + 1), 13.75);
  // Only session a: Haiku 7.35 plus Opus 10.
  EXPECT_DOUBLE_EQ(api_cost(st, W, std::nullopt, std::string("a")), 17.35);
  EXPECT_DOUBLE_EQ(api_cost(st, W + 30), 0);
  // Codex tokens are not Claude's.
  store::TokenRow r;
  r.id = "codex-1";
  r.ts = W + 5;
  r.provider = "codex";
  r.input = 1000000;
  st.upsert_tokens({r});
  // The Codex row lies inside [W, W + 10], yet the total stays 7.35 + 3.75 = 11.1.
  EXPECT_DOUBLE_EQ(api_cost(st, W, W + 10), 11.1);
}

TEST_F(ClaudeMoney, KappaCountsOnlySessionsThatCanCalibrate) {
  const double now = W + 10 * DAY;
  struct Session {
    std::string id;
    double priced;                // list-price dollars of its tokens before its last report
    std::vector<double> reports;  // reported costs, one every 10 minutes
    double priced_after = 0;      // list-price dollars after its last report
    double start = W + DAY;       // moment of its first tokens
    double reports_from = 60;     // first report, seconds after `start`
  };
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    // kappa stays 1.0 where too few sessions or too little reported cost can calibrate.
    double kappa;
    int count;
    double reported;
  } cases[] = {
      {"one session of $30 is too few", {{"s1", 10, {30}}}, 1.0, 1, 30},
      {"two sessions of $0.40 together are too little",
       {{"s1", 0.1, {0.2}}, {"s2", 0.1, {0.2}}},
       1.0,
       2,
       0.4},
      {"sessions under $0.05 or priced at 0 do not count",
       {{"s1", 1, {3}}, {"s2", 2, {6}}, {"tiny", 1, {0.04}}, {"free", 0, {5}}},
       3.0,
       2,
       9},
      {"tokens after the last report and the highest report",
       {{"s1", 1, {1, 2.5, 1.5}, 5}, {"s2", 1, {1.5}}},
       2.0,
       2,
       4},
      {"a session of long ago counts as a recent one",
       {{"s1", 1, {2}}, {"old", 1, {1, 2}, 0, now - 400 * DAY}},
       2.0,
       2,
       4},
  };
  // In the fourth case s1's highest report, 2.5, and s2's 1.5 give 4 reported over 1 + 1 priced,
  // so kappa 2; s1's 5 dollars after its last report are not priced.
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    int n = 0;
    for (const auto& ses : c.sessions) {
      store::TokenRow r;
      r.provider = "claude";
      r.session = ses.id;
      r.model = "claude-opus-4";
      r.id = "t" + std::to_string(n++);
      r.ts = ses.start;
      // Opus output at $25 per million makes 40000 tokens one list-price dollar, so priced = 10
      // writes 400000 tokens.
      r.output = static_cast<int64_t>(ses.priced * 40000);
      s.upsert_tokens({r});
      double t = ses.start + ses.reports_from;
      for (double rep : ses.reports) {
        s.add_cost_sample(t, ses.id, rep);
        t += 600;
      }
      // By now t is 600 s past the last report, so these tokens come after it and must not be
      // priced.
      if (ses.priced_after > 0) {
        r.id = "t" + std::to_string(n++);
        r.ts = t;
        r.output = static_cast<int64_t>(ses.priced_after * 40000);
        s.upsert_tokens({r});
      }
    }
    Kappa k = kappa(s, now);
    EXPECT_DOUBLE_EQ(k.kappa, c.kappa) << c.name;
    EXPECT_EQ(k.sessions, c.count) << c.name;
    EXPECT_DOUBLE_EQ(k.reported, c.reported) << c.name;
    // calibrated() must be true exactly when kappa has left its default of 1.0.
    EXPECT_EQ(k.calibrated(), c.kappa != 1.0) << c.name;
  }
}

// Every session counts from its first tokens, however old: the store keeps
// history after the assistants delete their logs.
TEST(Kappa, PricesEverySessionFromItsBeginning) {
  using testing::claude_money::DAY;
  const double now = testing::claude_money::W + 100 * DAY;
  struct Case {
    const char* name;
    struct Write {
      double ago;
      const char* session;
      double cost;  // 0: a million Sonnet input tokens ($3 at list prices)
    };
    std::vector<Write> writes;
    double kappa;
    int sessions;
    double reported;
  } cases[] = {
      {"a session of a month ago beside a current one",
       {{100, "new", 0}, {50, "new", 6}, {31 * DAY, "old", 0}, {31 * DAY - 50, "old", 6}},
       2.0,
       2,
       12},
      {"a session whose first report is old counts with all its reports",
       {{40 * DAY, "long", 1},
        {2 * DAY, "long", 0},
        {DAY, "long", 6},
        {100, "other", 0},
        {50, "other", 6}},
       2.0,
       2,
       12},
      {"tokens older than a month are priced",
       {{31 * DAY, "span", 0},
        {29 * DAY, "span", 0},
        {28 * DAY, "span", 12},
        {100, "other", 0},
        {50, "other", 6}},
       2.0,
       2,
       18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    store::Store st{d / "quelm.db"};
    int n = 0;
    for (const auto& w : c.writes) {
      // A write with a cost is a report at now − ago; any other is a million Sonnet input tokens
      // at that moment.
      if (w.cost > 0) {
        st.add_cost_sample(now - w.ago, w.session, w.cost);
        continue;
      }
      store::TokenRow r;
      r.id = "e" + std::to_string(n++);
      r.ts = now - w.ago;
      r.provider = "claude";
      r.session = w.session;
      r.model = "claude-sonnet-4";
      r.input = 1000000;
      st.upsert_tokens({r});
    }
    for (bool kept : {false, true}) {
      // Once with every session priced on the spot, once with the prices the
      // collector keeps.
      if (kept) {
        st.begin();
        // Each session of the case must be priced by this call, no more and no fewer.
        EXPECT_EQ(price_sessions(st, 100), c.sessions);
        st.commit();
      }
      const Kappa k = kappa(st, now);
      EXPECT_DOUBLE_EQ(k.kappa, c.kappa) << kept;
      EXPECT_EQ(k.sessions, c.sessions) << kept;
      EXPECT_DOUBLE_EQ(k.reported, c.reported) << kept;
    }
  }
}

}  // namespace
}  // namespace quelm::money
