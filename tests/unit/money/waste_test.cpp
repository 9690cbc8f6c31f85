/*
 * Tests the waste analysis of Codex prompts. turns groups token rows by turn id into Prompt
 * records with token totals, context size, idle gap, cold and parallel flags and 5h points from
 * limit readings. causes, tips and headline word a prompt, cold_start_cost takes a median over
 * measured cold prompts, alerts picks expensive cold prompts that recently ended, and overview
 * with report_lines builds the report. The Waste fixture owns a store in a temporary directory
 * under a UTC zone and seeds it through call (one token row) and meter (one 5h reading).
 */
#include "quelm/money/waste.hpp"

#include <gtest/gtest.h>

#include "claude_money.hpp"

namespace quelm::money::waste {
namespace {

using testing::claude_money::H;
using testing::claude_money::W;

constexpr double T = W + 10 * H;  // Monday 10:00 UTC
constexpr double RS = T + 3 * H;  // the reset of the 5-hour window around T

class Waste : public ::testing::Test {
 protected:
  // UTC keeps report times such as "Mon 10:10" independent of the machine's zone.
  testing::claude_money::Tz tz{"UTC0"};
  testing::TempDir dir;
  store::Store st{dir / "quelm.db"};
  // Counter for unique row ids, so each call adds a row instead of replacing one.
  int next_id = 0;

  // One Codex model call of a turn.
  void call(double ts, const std::string& session, const std::string& turn, int64_t fresh,
            int64_t cached, int64_t output, const std::string& project = "/home/me/src/api") {
    store::TokenRow r;
    r.id = "c" + std::to_string(next_id++);
    r.ts = ts;
    r.provider = "codex";
    r.session = session;
    r.input = fresh;
    r.cache_read = cached;
    r.output = output;
    // Every row gets a project; the turn entry is added only for a non-empty turn, so a row
    // without one belongs to no prompt.
    store::MetaMap projects{{r.id, project}};
    store::MetaMap turns;
    if (!turn.empty()) turns[r.id] = turn;
    st.upsert_tokens({r}, &projects, &turns);
  }
  // Readings default to the window that resets at RS.
  void meter(double ts, double used, double reset = RS) {
    st.add_limit_sample("codex", "5h", ts, used, reset, "api");
  }
  // Throws when the turn is missing, so a lost prompt fails the test instead of reading past the
  // list.
  const Prompt& find(const std::vector<Prompt>& all, const std::string& turn) {
    for (const auto& p : all)
      if (p.turn == turn) return p;
    throw std::runtime_error("no prompt " + turn);
  }
};

TEST_F(Waste, CallsGroupIntoPromptsAndSmallAnswersOfLargeBillsAreFlagged) {
  // An earlier turn in s1 two hours before t1 gives t1 its idle_before.
  call(T - 2 * H, "s1", "t0", 1000, 0, 100);
  // Cold first call (10k cached is under half of 70k), then two warm ones.
  call(T, "s1", "t1", 60000, 10000, 400);
  call(T + 10, "s1", "t1", 5000, 95000, 400);
  call(T + 20, "s1", "t1", 5000, 85000, 400);
  // The same sizes with a 3,000-token answer: not flagged.
  call(T + 100, "s2", "t2", 60000, 70000, 1000);
  call(T + 110, "s2", "t2", 60000, 70000, 2000);
  // 60k fresh beside 70k cached is not cold.
  call(T + 200, "s3", "t3", 60000, 70000, 100);
  call(T + 300, "s3", "", 90000, 0, 0);  // no turn id: not a prompt

  // Four turns come back in start order; the row without a turn id is not among them.
  const auto all = turns(st, T - 3 * H, T + H);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].turn, "t0");
  const Prompt& p = all[1];
  EXPECT_EQ(p.turn, "t1");
  EXPECT_EQ(p.session, "s1");
  EXPECT_EQ(p.project, "/home/me/src/api");
  EXPECT_EQ(p.start, T);
  EXPECT_EQ(p.end, T + 20);
  EXPECT_EQ(p.calls, 3);
  // Sums over t1's three calls: fresh 60k + 5k + 5k, cached 10k + 95k + 85k, output 3 × 400.
  EXPECT_EQ(p.uncached, 70000);
  EXPECT_EQ(p.cached, 190000);
  EXPECT_EQ(p.output, 1200);
  EXPECT_EQ(p.total, 261200);
  // ctx is the largest single call's fresh plus cached: 5k + 95k.
  EXPECT_EQ(p.ctx, 100000);
  EXPECT_EQ(p.idle_before, 2 * H);
  EXPECT_TRUE(p.cold);
  EXPECT_EQ(p.first_uncached, 60000);
  EXPECT_FALSE(p.parallel);
  // No limit readings exist here, so pct stays empty.
  EXPECT_FALSE(p.pct);
  EXPECT_TRUE(p.flagged);
  EXPECT_EQ(p.causes, (std::vector<std::string>{
                          "the cache had expired after 2h00m idle, so 60.0k tokens of history were "
                          "read at full price",
                          "the thread carries 100.0k tokens of history, re-sent on each of its 3 "
                          "model calls"}));
  // t0 has no earlier call in its session, so it has no idle gap.
  EXPECT_FALSE(all[0].idle_before);

  const Prompt& big_answer = find(all, "t2");
  EXPECT_EQ(big_answer.output, 3000);
  EXPECT_FALSE(big_answer.flagged);
  EXPECT_TRUE(big_answer.causes.empty());
  EXPECT_TRUE(big_answer.parallel == false);
  EXPECT_FALSE(find(all, "t3").cold);
  EXPECT_FALSE(find(all, "t3").flagged);  // 130,100 tokens
}

// t1 spans T to T + 60, and calls of s2 and s3 fall inside it, the one at T + 60 included, so t1
// is parallel; t2 and t4 are single calls with no other session's call at their moment.
TEST_F(Waste, APromptDuringAnotherSessionsCallIsParallel) {
  call(T, "s1", "t1", 1000, 0, 10);
  call(T + 60, "s1", "t1", 1000, 0, 10);
  call(T + 30, "s2", "t2", 1000, 0, 10);
  call(T + 60, "s3", "t3", 1000, 0, 10);  // at the end moment: still inside
  call(T + 200, "s4", "t4", 1000, 0, 10);
  const auto all = turns(st, T - H, T + H);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(find(all, "t1").parallel);
  EXPECT_FALSE(find(all, "t2").parallel);
  EXPECT_FALSE(find(all, "t4").parallel);
}

// Points are the rise from the last reading before a prompt's start to the last one inside it,
// both of the same reset: "measured" goes 20 → 24 = 4 and ignores the 30 read after it ended.
TEST_F(Waste, PointsAreMeasuredAcrossAPromptOnlyWithinOneWindow) {
  meter(T - 60, 20);
  meter(T + 15, 24);
  meter(T + 100, 30);
  call(T, "s1", "measured", 1000, 0, 10);
  call(T + 20, "s1", "measured", 1000, 0, 10);
  // The reading before this one belongs to the previous window.
  meter(T + 3 * H + 100, 2, RS + 5 * H);
  call(T + 3 * H + 10, "s1", "rolled", 1000, 0, 10);
  call(T + 3 * H + 200, "s1", "rolled", 1000, 0, 10);
  // Nothing read during it.
  call(T + 3 * H + 300, "s1", "unread", 1000, 0, 10);
  // A reading that went down (a stale value): no negative points.
  meter(T + 3 * H + 500, 5, RS + 5 * H);
  // Inside "fell" the reading drops 5 → 4, and the points are clamped to 0.
  meter(T + 3 * H + 700, 4, RS + 5 * H);
  call(T + 3 * H + 600, "s1", "fell", 1000, 0, 10);
  call(T + 3 * H + 800, "s1", "fell", 1000, 0, 10);

  const auto all = turns(st, T - H, T + 5 * H);
  EXPECT_EQ(find(all, "measured").pct, 4);
  EXPECT_FALSE(find(all, "rolled").pct);
  EXPECT_FALSE(find(all, "unread").pct);
  EXPECT_EQ(find(all, "fell").pct, 0);

  // Without a reading before the prompt: not measurable.
  testing::TempDir d;
  store::Store other{d / "quelm.db"};
  other.add_limit_sample("codex", "5h", T + 15, 24, RS, "api");
  store::TokenRow r;
  r.id = "x";
  r.ts = T;
  r.provider = "codex";
  r.session = "s1";
  store::TokenRow r2 = r;
  r2.id = "y";
  r2.ts = T + 20;
  store::MetaMap turn{{"x", "t"}, {"y", "t"}};
  other.upsert_tokens({r, r2}, nullptr, &turn);
  ASSERT_EQ(turns(other, T - H, T + H).size(), 1u);
  EXPECT_FALSE(turns(other, T - H, T + H)[0].pct);
}

// Fixed sizes, so the text shows 75.4k tokens of history and "300.0k tokens for a 800-token
// answer".
Prompt prompt(int calls, int64_t ctx, bool cold, std::optional<double> idle = std::nullopt) {
  Prompt p;
  p.calls = calls;
  p.ctx = ctx;
  p.cold = cold;
  p.idle_before = idle;
  p.first_uncached = 75400;
  p.total = 300000;
  p.output = 800;
  return p;
}

TEST(WasteText, CausesAndTipsComeInTheirOrder) {
  const std::string expired = "the cache had expired";
  const std::string cold_tip =
      "The cache had expired. After a break of an hour or more, start a fresh thread (paste a "
      "short summary of where you were) instead of replying in the old one.";
  const std::string last_tip =
      "For a quick question, start a new thread, or run the command yourself (e.g. git status).";
  struct Case {
    Prompt p;
    std::vector<std::string> causes, tips;
  };
  // An idle of 5400 s prints 1h30m and one of 0 drops the "after" clause; 250k and 261k threads
  // get the long-thread cause, a 90k one with 10 calls the call-count cause, and a short warm one
  // the generic cause.
  const Case cases[] = {
      {prompt(12, 250000, true, 5400),
       {expired + " after 1h30m idle, so 75.4k tokens of history were read at full price",
        "the thread carries 250.0k tokens of history, re-sent on each of its 12 model calls"},
       {cold_tip,
        "This thread is long (250.0k tokens). Compact it (/compact) or start a new thread once a "
        "task is done; every later prompt re-sends all of it.",
        "One prompt made 12 model calls. Ask for a narrower step, or point at the exact file or "
        "command so the agent does not explore.",
        last_tip}},
      {prompt(1, 261000, false),
       {"the thread carries 261.0k tokens of history, re-sent on each of its 1 model call"},
       {"This thread is long (261.0k tokens). Compact it (/compact) or start a new thread once a "
        "task is done; every later prompt re-sends all of it.",
        last_tip}},
      {prompt(10, 90000, true, 0),
       {expired + ", so 75.4k tokens of history were read at full price", "it took 10 model calls"},
       {cold_tip,
        "One prompt made 10 model calls. Ask for a narrower step, or point at the exact file or "
        "command so the agent does not explore.",
        last_tip}},
      {prompt(3, 85000, false),
       {"the whole conversation is re-sent on every model call"},
       {last_tip}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(causes(c.p), c.causes);
    EXPECT_EQ(tips(c.p), c.tips);
  }
  // A pct of 4.9 is left out of the headline, while 7.5 appears rounded to 8.
  Prompt p = prompt(3, 85000, false);
  EXPECT_EQ(headline(p), "300.0k tokens for a 800-token answer");
  p.pct = 4.9;
  EXPECT_EQ(headline(p), "300.0k tokens for a 800-token answer");
  p.pct = 7.5;
  EXPECT_EQ(headline(p), "300.0k tokens for a 800-token answer, about 8 points of the 5h limit");
}

// cold_start_cost counts only prompts that are cold, measured and not parallel, and needs at least
// three of them.
TEST(WasteText, TypicalColdStartCostNeedsThreeMeasuredColdPrompts) {
  auto cold = [](std::optional<double> pct, bool parallel = false, bool is_cold = true) {
    Prompt p;
    p.cold = is_cold;
    p.pct = pct;
    p.parallel = parallel;
    return p;
  };
  // Not counted: parallel, unmeasured, warm.
  const std::vector<Prompt> noise = {cold(50, true), cold(std::nullopt), cold(60, false, false)};
  std::vector<Prompt> two = noise;
  two.push_back(cold(2));
  two.push_back(cold(8));
  EXPECT_FALSE(cold_start_cost(two));
  std::vector<Prompt> three = two;
  three.push_back(cold(4));
  auto c = cold_start_cost(three);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->median_pct, 4);
  EXPECT_EQ(c->n, 3);
  three.push_back(cold(10));
  // With an even count the median is the mean of the middle two.
  EXPECT_EQ(cold_start_cost(three)->median_pct, 6);  // (4 + 8) / 2
}

TEST_F(Waste, AnExpensiveColdPromptIsAlertedFromOneMinuteToHalfAnHourAfterItEnded) {
  call(T - 2 * H, "s1", "t0", 1000, 0, 100);
  // After two idle hours t1's first call reads 150k fresh and nothing cached, so it is cold:
  // 300.6k tokens in all for a 600-token answer.
  call(T, "s1", "t1", 150000, 0, 300);
  call(T + 40, "s1", "t1", 1000, 149000, 300);
  // Flagged but warm and cheap on the meter: never alerted.
  call(T, "s2", "warm", 1000, 150000, 300);
  call(T + 40, "s2", "warm", 1000, 150000, 300);
  const double end = T + 40;
  struct Case {
    double after;
    bool alerted;
  };
  // An alert holds from 60 s to 1,800 s after the prompt's last call, both ends included.
  for (const auto& c :
       {Case{30, false}, Case{60, true}, Case{120, true}, Case{1800, true}, Case{1801, false}}) {
    auto a = alerts(st, end + c.after);
    EXPECT_EQ(a.size(), c.alerted ? 1u : 0u) << c.after;
  }
  auto a = alerts(st, end + 120);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].turn, "t1");
  EXPECT_EQ(a[0].title, "Expensive small answer: 300.6k tokens for a 600-token answer");
  EXPECT_EQ(a[0].body,
            "The cache had expired after 2h00m idle, so 150.0k tokens of history were read at "
            "full price; the thread carries 150.0k tokens of history, re-sent on each of its 2 "
            "model calls. " +
                std::string(ADVICE));
}

TEST_F(Waste, TheReportListsExpensivePromptsAndIdleThreads) {
  const double now = T + 3 * H;
  // Readings of 20 just before t1 and 31 inside it give t1 its 11 points.
  meter(T - 60, 20);
  meter(T + 30, 31);
  // A project with a trailing slash prints as "api", t2's empty project prints "?", and sessions
  // show their first eight characters.
  call(T - 2 * H, "a1b2c3d4e5f6", "t0", 1000, 0, 100, "/home/me/src/api/");
  call(T, "a1b2c3d4e5f6", "t1", 150000, 0, 300, "/home/me/src/api/");
  call(T + 40, "a1b2c3d4e5f6", "t1", 1000, 149000, 300);
  call(T + 600, "ffff0000aaaa", "t2", 1000, 260000, 100, "");
  call(T + 700, "99990000", "t3", 1000, 2000, 100);      // recent, small
  call(now - 60, "recent00", "t4", 1000, 200000, 5000);  // large but not idle

  // Seven days back from now, at most 12 items; a limit of 1 keeps only the latest.
  Json o = overview(st, now, 7, 12);
  EXPECT_EQ(o["prompts"], 5);
  EXPECT_EQ(o["flagged"], 2);
  EXPECT_EQ(o["flagged_tokens"], 300600 + 261100);
  EXPECT_EQ(o["total_tokens"], 1100 + 300600 + 261100 + 3100 + 206000);
  ASSERT_EQ(o["items"].size(), 2u);
  EXPECT_EQ(o["items"][0]["turn"], "t2");  // latest end first
  EXPECT_EQ(o["items"][0]["advice"], ADVICE);
  EXPECT_EQ(o["items"][1]["pct"], 11.0);
  // a1b2c3d4, last called at T + 40, and ffff0000, at T + 600, are idle over an hour with a large
  // history; recent00 is too recent and 99990000 too small.
  EXPECT_EQ(o["idle"].size(), 2u);
  // Fewer than three measured cold prompts, so there is no typical cold-start cost.
  EXPECT_TRUE(o["cold_cost"].is_null());
  EXPECT_EQ(overview(st, now, 7, 1)["items"].size(), 1u);

  EXPECT_EQ(
      report_lines(o),
      (std::vector<std::string>{
          "Codex, last 7 days: 5 prompts, 2 expensive for a small answer (561.7k of 771.9k "
          "tokens).",
          "", "  Mon 10:10  ? [ffff0000]  261.1k tokens for a 100-token answer",
          "      - the thread carries 261.0k tokens of history, re-sent on each of its 1 "
          "model call",
          "      - 5h points: not measurable (no reading from the same window just before it)", "",
          "  Mon 10:00  api [a1b2c3d4]  300.6k tokens for a 600-token answer, about 11 "
          "points of the 5h limit",
          "      - the cache had expired after 2h00m idle, so 150.0k tokens of history were "
          "read at full price",
          "      - the thread carries 150.0k tokens of history, re-sent on each of its 2 "
          "model calls",
          "      - 5h points: 11", "", "  " + std::string(ADVICE), "",
          "Idle threads (cache probably expired after 1h00m); the next prompt in them "
          "re-reads the whole history at full price.",
          "  ? [ffff0000]  261.0k tokens of history, idle 2h50m",
          "  api [a1b2c3d4]  150.0k tokens of history, idle 2h59m"}));
}

TEST_F(Waste, TheIdleHeadingQuotesTheTypicalColdStartCost) {
  // Three measured cold prompts of 2, 1 and 1 points, alone on the meter.
  const double now = T + 20 * H;
  for (int i = 0; i < 3; ++i) {
    // Prompts 4 h apart, each in its own window that resets an hour later, so no reading spans two
    // prompts.
    const double t = T + i * 4 * H;
    const double reset = t + H;
    meter(t - 60, 10, reset);
    // Rises of 2, 1 and 1 points, whose median is 1.
    meter(t + 30, i == 0 ? 12 : 11, reset);
    call(t, "s" + std::to_string(i), "t" + std::to_string(i), 150000, 0, 300);
    call(t + 60, "s" + std::to_string(i), "t" + std::to_string(i), 1000, 150000, 300);
  }
  Json o = overview(st, now, 7, 12);
  ASSERT_TRUE(o["cold_cost"].is_object());
  EXPECT_EQ(o["cold_cost"]["median_pct"], 1.0);
  EXPECT_EQ(o["cold_cost"]["n"], 3);
  EXPECT_EQ(o["idle"][0]["typical_pct"], 1.0);
  const auto l = report_lines(o);
  const auto head = std::find_if(
      l.begin(), l.end(), [](const std::string& s) { return s.rfind("Idle threads", 0) == 0; });
  ASSERT_NE(head, l.end());
  EXPECT_EQ(*head,
            "Idle threads (cache probably expired after 1h00m); the next prompt in them re-reads "
            "the whole history at full price; prompts that started cold cost a median of 1 5h "
            "point in your history (3 measured).");
}

}  // namespace
}  // namespace quelm::money::waste
