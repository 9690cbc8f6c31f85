// The savings and prompts commands, run through the built program against a
// store the test fills.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "quelm/store/forecast_queries.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

using testing::lines_of;

constexpr double H = 3600;

class CostReports : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  const double now = util::now();
  // Every run gets TZ=UTC; std::map::insert leaves a TZ the caller passed in place.
  const std::map<std::string, std::optional<std::string>> utc{{"TZ", "UTC"}};

  process::Result run(const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
    env.insert(utc.begin(), utc.end());
    return sb.run(args, std::nullopt, env);
  }

  // A Claude 5-hour window that ended a day ago: warned at 60 % projecting
  // 130 % (calibrated), peaked at 75 % with $3 of work in it.
  void saved_window() {
    store::Store st(sb.db());
    // The window reset a day ago, so it is finished and inside the default 30-day range.
    const double reset = now - 24 * H;
    st.add_limit_sample("claude", "5h", reset - 4 * H, 10, reset, "api");
    st.add_limit_sample("claude", "5h", reset - 3 * H, 60, reset, "api");
    st.add_limit_sample("claude", "5h", reset - H, 75, reset, "api");
    // The forecast row is written inside an explicit begin/commit: a warning at reset - 3 h at 60
    // % with a 200 % projection.
    st.begin();
    store::insert_forecast_log(st,
                               {reset - 3 * H, "claude", "5h", reset, 60, 200, 20, "high", "warn"});
    st.commit();
    store::TokenRow r;
    r.id = "e1";
    r.ts = reset - 2 * H;
    r.provider = "claude";
    r.model = "claude-sonnet-4";
    r.input = 1000000;  // $3 at list prices
    st.upsert_tokens({r});
    st.commit();
  }

  // A cold Codex prompt with a 600-token answer that ended ten minutes ago.
  void expensive_prompt() {
    store::Store st(sb.db());
    std::vector<store::TokenRow> rows;
    store::MetaMap projects, turns;
    // Ids run c0, c1, … because the id is taken from rows.size() before the push; both calls share
    // one session, project and turn.
    auto call = [&](double ts, int64_t fresh, int64_t cached) {
      store::TokenRow r;
      r.id = "c" + std::to_string(rows.size());
      r.ts = ts;
      r.provider = "codex";
      r.session = "0a1b2c3d-aaaa-4bbb-8ccc-000000000001";
      r.input = fresh;
      r.cache_read = cached;
      r.output = 300;
      projects[r.id] = "/home/me/src/api";
      turns[r.id] = "turn-1";
      rows.push_back(r);
    };
    // Totals: 150,000 + 0 + 300 and 1,000 + 149,000 + 300 give 300,600 tokens (300.6k) for 2 × 300
    // = 600 output tokens; the first call has no cache reads, so the prompt counts as cold.
    call(now - 640, 150000, 0);
    call(now - 600, 1000, 149000);
    st.upsert_tokens(rows, &projects, &turns);
    st.commit();
  }
};

TEST_F(CostReports, SavingsReportsTheRangeAndWithDetailsEachWindow) {
  saved_window();
  // Without options the report covers the last 30 days.
  auto r = run({"savings"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                "last 30 days: 1 finished windows scored, 1 warned and stayed under the limit (1 "
                "with clear evidence you slowed down), 0 warned but hit the limit anyway",
                "claude: potential saving USD 1 – 1 (1 window(s); API-equivalent price, list-price "
                "assumption)",
                "estimate: assumes you would have kept the warned pace; the low figure counts only "
                "windows where you visibly slowed down. Stops are a separate estimate: your pace "
                "before the stop times 5 min / 30 min / 1 h of further work"}));

  r = run({"savings", "--details", "--days", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].substr(0, 13), "last 2 days: ");
  EXPECT_EQ(l[2], "  claude/5h  ended " + util::fmt_clock(now - 24 * H) +
                      ": saved peak 75%, warned at 60% projecting 130%, avoided 30 pts ≈ USD 1, "
                      "slowed down");

  r = run({"savings", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = json::parse(r.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["days"], 30.0);
  // The JSON keeps the unrounded upper figure of 1.2 USD, which the text report shows as USD 1.
  EXPECT_NEAR((*j)["claude"]["usd_high"].get<double>(), 1.2, 1e-9);
  EXPECT_EQ((*j)["items"][0]["outcome"], "saved");
  // Without QUELM_CODEX_CREDIT_USD the price per Codex credit is 0.04.
  EXPECT_EQ((*j)["stops"]["codex"]["usd_per_credit"], 0.04);

  r = run({"savings", "--json"}, {{"QUELM_CODEX_CREDIT_USD", "0.05"}});
  EXPECT_EQ((*json::parse(r.out))["stops"]["codex"]["usd_per_credit"], 0.05);
  // A value that is not a number falls back to the 0.04 default.
  r = run({"savings", "--json"}, {{"QUELM_CODEX_CREDIT_USD", "abc"}});
  EXPECT_EQ((*json::parse(r.out))["stops"]["codex"]["usd_per_credit"], 0.04);
}

TEST_F(CostReports, PromptsListsTheExpensivePromptWithoutReadingLogs) {
  expensive_prompt();
  auto r = run({"prompts", "--no-ingest"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      lines_of(r.out),
      (std::vector<std::string>{
          "Codex, last 7 days: 1 prompts, 1 expensive for a small answer (300.6k of 300.6k "
          "tokens).",
          "",
          "  " + util::fmt_clock(now - 600) +
              "  api [0a1b2c3d]  300.6k tokens for a 600-token answer",
          "      - the cache had expired, so 150.0k tokens of history were read at full price",
          "      - the thread carries 150.0k tokens of history, re-sent on each of its 2 "
          "model calls",
          "      - 5h points: not measurable (no reading from the same window just before it)", "",
          "  For a quick question, start a new thread (or run the command yourself, e.g. git "
          "status)."}));

  // --top 0 lists no items, but flagged still counts the expensive prompt.
  r = run({"prompts", "--no-ingest", "--json", "--days", "1", "--top", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = json::parse(r.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["days"], 1.0);
  EXPECT_EQ((*j)["flagged"], 1);
  EXPECT_EQ((*j)["items"], Json::array());
  // The cache TTL dumps as the integer 3600, with no decimal part.
  EXPECT_EQ((*j)["cache_ttl_s"].dump(), "3600");
}

}  // namespace
}  // namespace quelm
