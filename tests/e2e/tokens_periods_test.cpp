// `tokens --by day|week|month` through the built program: local calendar
// periods, --since/--until, Claude's cost at list prices, totals and JSON
// records; and --json for the other groupings.
#include <gtest/gtest.h>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

class TokensPeriods : public ::testing::Test {
 protected:
  testing::Sandbox sb;

  // Five fixed rows at absolute timestamps, so period boundaries do not depend on when the test
  // runs; each row's comment gives its UTC weekday and time.
  void SetUp() override {
    store::Store st(sb.db());
    auto row = [](const char* id, double ts, const char* provider, const char* model, int64_t in,
                  int64_t out) {
      store::TokenRow r;
      r.id = id;
      r.ts = ts;
      r.provider = provider;
      r.model = model;
      r.input = in;
      r.output = out;
      return r;
    };
    st.upsert_tokens({
        row("opus", 1793613600, "claude", "claude-opus-4", 1000000, 100000),  // Mon 11-02 10:00Z
        row("codex", 1793707200, "codex", "gpt-5", 500, 5),                   // Tue 11-03 12:00Z
        row("haiku", 1794180600, "claude", "claude-haiku-4", 1000000, 0),     // Sun 11-08 23:30Z
        row("sonnet", 1796126400, "claude", "claude-sonnet-4", 0, 1000000),   // Tue 12-01 12:00Z
        row("before", 1793448000, "claude", "claude-opus-4", 7, 7),           // Sat 10-31 12:00Z
    });
    st.commit();
  }

  // Adds tokens --no-ingest in front of the arguments and sets TZ, so calendar periods follow the
  // given zone.
  process::Result tokens(std::vector<std::string> args, const std::string& tz = "UTC") {
    args.insert(args.begin(), {"tokens", "--no-ingest"});
    return sb.run(args, std::nullopt, {{"TZ", tz}});
  }

  // The JSON records printed one per line.
  static std::vector<Json> records(const std::string& out) {
    std::vector<Json> rs;
    for (const auto& l : testing::lines_of(out)) {
      auto j = json::parse(l);
      EXPECT_TRUE(j) << l;
      if (j) rs.push_back(*j);
    }
    return rs;
  }
};

TEST_F(TokensPeriods, DaysWithListPriceCostAndTotals) {
  // The range leaves out the earlier Opus row and the Sonnet row, both outside it.
  auto r = tokens({"--by", "day", "--since", "2026-11-01", "--until", "2026-11-30"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Opus at $5/$25 per M: 1.0M in is 5.00 plus 100k out is 2.50, 7.50; Haiku at $1 per M in gives
  // 1.00. Codex has no list price, shown as a dash, and each provider gets its own total row.
  EXPECT_EQ(r.out,
            "tokens by day, 2026-11-01 to 2026-11-30\n"
            "provider day             input  cache_r  cache_w   output    total   list_usd\n"
            "claude   2026-11-02       1.0M        0        0   100.0k     1.1M       7.50\n"
            "codex    2026-11-03        500        0        0        5      505          -\n"
            "claude   2026-11-08       1.0M        0        0        0     1.0M       1.00\n"
            "claude   total            2.0M        0        0   100.0k     2.1M       8.50\n"
            "codex    total             500        0        0        5      505          -\n");
}

TEST_F(TokensPeriods, WeeksFollowTheLocalCalendar) {
  // 23:30 UTC on Sunday is already Monday in Berlin: the Haiku tokens move a week on.
  struct Case {
    std::string tz;
    // Weeks are named by their Monday.
    std::vector<std::pair<std::string, int64_t>> claude_weeks;  // week, input
  } cases[] = {
      {"UTC", {{"2026-11-02", 2000000}, {"2026-11-30", 0}}},
      {"Europe/Berlin", {{"2026-11-02", 1000000}, {"2026-11-09", 1000000}, {"2026-11-30", 0}}},
  };
  for (const auto& c : cases) {
    auto r = tokens({"--by", "week", "--since", "2026-11-01", "--json"}, c.tz);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::pair<std::string, int64_t>> got;
    for (const Json& rec : records(r.out))
      if (rec["provider"] == "claude" && rec["period"] != "total")
        got.emplace_back(rec["period"].get<std::string>(), rec["input"].get<int64_t>());
    EXPECT_EQ(got, c.claude_weeks) << c.tz << "\n" << r.out;
  }
}

TEST_F(TokensPeriods, MonthsAsJsonRecords) {
  auto r = tokens({"--by", "month", "--since", "2026-10-01", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rs = records(r.out);
  // Claude in October, November and December, Codex in November, then one total per provider.
  ASSERT_EQ(rs.size(), 6u) << r.out;
  EXPECT_EQ(rs[0].dump(),
            R"({"period":"2026-10","provider":"claude","input":7,"cache_read":0,"cache_write":0,)"
            R"("output":7,"total":14,"usd":0.00021})");
  EXPECT_EQ(rs[1]["period"], "2026-11");
  EXPECT_EQ(rs[2]["period"], "2026-11");
  EXPECT_EQ(rs[2]["provider"], "codex");
  EXPECT_TRUE(rs[2]["usd"].is_null());
  EXPECT_EQ(rs[3]["period"], "2026-12");
  // Sonnet 1M output at $15 per M.
  EXPECT_DOUBLE_EQ(rs[3]["usd"].get<double>(), 15.0);
  EXPECT_EQ(rs[4]["period"], "total");
  // Claude total tokens: 1.1M + 1.0M + 1.0M + 14 = 3100014.
  EXPECT_EQ(rs[4]["total"], 3100014);
  EXPECT_DOUBLE_EQ(rs[4]["usd"].get<double>(), 7.5 + 1.0 + 15.0 + 0.00021);
}

TEST_F(TokensPeriods, OtherGroupingsTakeSinceAndJson) {
  // The default grouping is by model; --since drops the earlier Opus row, so Opus costs 7.50
  // again.
  auto r = tokens({"--since", "2026-11-01", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rs = records(r.out);
  ASSERT_EQ(rs.size(), 4u) << r.out;
  EXPECT_EQ(rs[0]["model"], "claude-opus-4");
  EXPECT_DOUBLE_EQ(rs[0]["usd"].get<double>(), 7.5);
  EXPECT_EQ(rs[3]["model"], "gpt-5");
  EXPECT_TRUE(rs[3]["usd"].is_null());
  r = tokens({"--since", "2026-11-01", "--by", "project"});
  // The header states the start date when only --since is given.
  EXPECT_EQ(r.out.rfind("tokens by project, since 2026-11-01\n", 0), 0u) << r.out;
}

TEST_F(TokensPeriods, BadDatesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--by", "day", "--since", "2026-02-30"},
       "quelm: --since: expected a date of the form YYYY-MM-DD, got '2026-02-30'\n"},
      {{"--by", "day", "--until", "11/30/2026"},
       "quelm: --until: expected a date of the form YYYY-MM-DD, got '11/30/2026'\n"},
      {{"--by", "week", "--since", "2026-11-02", "--until", "2026-11-01"},
       "quelm: --until 2026-11-01 is before --since 2026-11-02\n"},
      {{"--by", "model", "--until", "2026-11-01"},
       "quelm: --until goes with --by day, week or month\n"},
      {{"--since", "yesterday"},
       "quelm: --since: expected a date of the form YYYY-MM-DD, got 'yesterday'\n"},
  };
  // Every refusal exits with code 2, prints the message on standard error and nothing on standard
  // output.
  for (const auto& c : cases) {
    auto r = tokens(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quelm
