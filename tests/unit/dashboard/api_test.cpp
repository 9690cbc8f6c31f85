/*
 * Tests the dashboard JSON API in two ways. The per-endpoint functions (api_series, api_tokens,
 * api_status) are called with a fixed now, and route() parses query strings, caps values and reads
 * the clock itself. The fixture points QUELM_HOME and HOME at a temporary directory and sets TZ to
 * UTC, so hour and day buckets are predictable. Limit readings are written as plain rows so each
 * test decides exactly what is stored.
 */
#include "quelm/dashboard/api.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"
#include "token_history.hpp"

namespace quelm::dashboard::api {
namespace {

class ApiTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared before st, so the store opens with these variables already set.
  testing::EnvGuard env{
      {"QUELM_HOME", dir.path().string()}, {"HOME", dir.path().string()}, {"TZ", "UTC"}};
  store::Store st{dir / "quelm.db"};
  const double now = util::now();  // route() asks the clock itself

  // tzset makes the C library take up the TZ just set. Running it in TearDown, after a test's own
  // zone guard has gone out of scope, restores UTC.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }

  // Readings go in as rows, past the stale-echo filter, so a test controls every one.
  void reading(const std::string& provider, const std::string& win, double ts, double pct,
               std::optional<double> resets) {
    st.begin();
    st.conn()
        .prepare(
            "INSERT INTO limit_samples (ts, provider, win, used_pct, resets_at, source) VALUES "
            "(?,?,?,?,?,?)")
        .bind_all(ts, provider, win, pct, resets, "test")
        .run();
    st.commit();
  }
};

// Readings from 1500, 1000, 2 and 0.5 hours ago. route() given hours=5000 also returns three
// samples, which shows the same 1440-hour cap. The forecast reads a nominal 5 hours from the name
// "5h" and places window_start at the reset time minus 5 hours.
TEST_F(ApiTest, SeriesLimitsHoursAndDescribesTheWindow) {
  const double resets = now + 3600;
  for (double hours_ago : {1500.0, 1000.0, 2.0, 0.5})
    reading("claude", "5h", now - hours_ago * 3600, 10, resets);
  // "hours" above 1440 answers 1440 hours: the reading of 1500 hours ago is left out.
  Json v = api_series(st, "claude", "5h", std::min(5000.0, 1440.0), now);
  ASSERT_EQ(v["samples"].size(), 3u);
  EXPECT_EQ(v["samples"][0][0], now - 1000 * 3600);
  Json r = route(st, "/api/series", {{"hours", "5000"}});
  EXPECT_EQ(r["samples"].size(), 3u);
  EXPECT_EQ(v["forecast"]["nominal_h"], 5.0);
  EXPECT_EQ(v["forecast"]["window_start"], resets - 5 * 3600);
  EXPECT_EQ(v["forecast"]["win"], "5h");

  // "other/5h" is not a window name the forecast knows, so its nominal length and start are null.
  reading("codex", "other/5h", now - 60, 40, std::nullopt);
  Json odd = api_series(st, "codex", "other/5h", 24, now);
  EXPECT_TRUE(odd["forecast"]["nominal_h"].is_null());
  EXPECT_TRUE(odd["forecast"]["window_start"].is_null());

  // With no readings at all, the whole forecast is null, not an object with null fields.
  EXPECT_EQ(api_series(st, "codex", "5h", 24, now),
            (Json{{"samples", Json::array()}, {"forecast", nullptr}}));
  EXPECT_THROW(route(st, "/api/series", {{"hours", "abc"}}), std::invalid_argument);
}

// The input is n readings one second apart starting at ts 1000, and it is thinned to about 700.
// Input of 700 or fewer readings comes back whole. Larger input keeps between 690 and 700
// readings, strictly increasing, ending with the newest.
TEST(ThinSeries, KeepsTheLastReadingOfEachStep) {
  for (size_t n : {700u, 701u, 5000u}) {
    std::vector<store::LimitRow> rows;
    for (size_t i = 0; i < n; ++i)
      rows.push_back({1000.0 + static_cast<double>(i), static_cast<double>(i), {}});
    auto out = thin_series(rows, 700);
    if (n <= 700) {
      EXPECT_EQ(out.size(), n);
      continue;
    }
    EXPECT_LE(out.size(), 700u) << n;
    EXPECT_GE(out.size(), 690u) << n;
    EXPECT_EQ(out.back().ts, rows.back().ts) << n;  // the newest reading always stays
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].ts, out[i].ts);
    // The first step's last reading, not its first one.
    double step = (rows.back().ts - rows.front().ts) / 700;
    EXPECT_GT(out.front().ts + 1, rows.front().ts + step - 1) << n;
  }
}

// a, b and c fall within the last hour, and d is 40 days old. Claude's 2,100,000 tokens are a's 1M
// input plus 100k output plus b's 1M cache read, with a's 999 reasoning tokens left out. The gpt-5
// row costs 0.0.
TEST_F(ApiTest, TokensBucketByHourOrDayWithDollarsAndProjects) {
  std::vector<store::TokenRow> rows = {
      {"a", now - 3600, "claude", "s1", "claude-sonnet-4", 1'000'000, 100'000, 0, 0, 999},
      {"b", now - 3600, "claude", "s2", "claude-opus-4", 0, 0, 1'000'000, 0, 0},
      {"c", now - 3000, "codex", "s3", "gpt-5", 500, 50, 0, 0, 0},
      {"d", now - 40 * 86400, "claude", "s4", "claude-haiku", 7, 7, 7, 7, 0},
  };
  // Only a and b get a project, so c is grouped as "(unknown)". a and b are different sessions,
  // which is why the app project counts 2.
  store::MetaMap projects = {{"a", "/src/app"}, {"b", "/src/app"}};
  st.upsert_tokens(rows, &projects);
  st.commit();

  Json h = route(st, "/api/tokens", {{"hours", "48"}});
  EXPECT_EQ(h["bucket"], "hour");
  ASSERT_EQ(h["series"].size(), 2u);
  const Json& claude = h["series"][0];
  EXPECT_EQ(claude["provider"], "claude");
  EXPECT_EQ(claude["tokens"], 2'100'000);  // reasoning tokens are not counted
  EXPECT_EQ(claude["output"], 100'000);
  EXPECT_NEAR(claude["usd"].get<double>(), 3.0 + 1.5 + 0.5,
              1e-9);  // sonnet input+output, opus cache read
  EXPECT_EQ(h["series"][1]["usd"], 0.0);

  // 48 hours are bucketed by hour and 49 by day. Day labels are dates in the zone in force, which
  // is UTC here.
  Json d = api_tokens(st, 49, now);
  EXPECT_EQ(d["bucket"], "day");
  std::time_t t = static_cast<std::time_t>(now - 3600);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", std::gmtime(&t));
  EXPECT_EQ(d["series"][0]["bucket"], day);
  ASSERT_EQ(d["projects"].size(), 2u);
  EXPECT_EQ(d["projects"][0], (Json{{"provider", "claude"},
                                    {"project", "/src/app"},
                                    {"tokens", 2'100'000},
                                    {"sessions", 2}}));
  EXPECT_EQ(d["projects"][1]["project"], "(unknown)");
  // The 40-day-old event is inside a 2160-hour range only.
  EXPECT_EQ(route(st, "/api/tokens", {{"hours", "99999"}})["projects"].size(), 3u);
}

// The token answer over the sums is the one over the events, byte for byte,
// dollar sums included (they add up per model in the same order).
TEST_F(ApiTest, TokensAnswerAsTheEventsDo) {
  // The store holding sums is compared with a read-only copy that has the events only. Both are
  // queried under a zone with a half-hour offset, so local day starts do not fall on whole UTC
  // hours. The now values include a point half a millisecond short of a week before the end.
  const double end = 1792454400;
  testing::TokenHistory h(3, end - 40 * 86400, 40 * 86400);
  h.write(st, 2000);
  h.scramble(st, 100);
  testing::copy_without_sums(st, dir / "events.db");
  store::Store ref(dir / "events.db", store::Access::ReadOnly);
  testing::EnvGuard zone({{"TZ", "America/St_Johns"}});
  tzset();
  for (double hours : {0.5, 24.0, 48.0, 49.0, 24.0 * 30, 2160.0})
    for (double now_at : {end, end - 450.0, end - 86400 * 7 - 0.0005})
      EXPECT_EQ(json::dump(api_tokens(st, hours, now_at)),
                json::dump(api_tokens(ref, hours, now_at)))
          << hours << "h at " << now_at;
}

// Claude has two 5h readings and Codex one. Only the first window gets a runway value, and Codex's
// is null. With no collector runs recorded, the collector state is "never".
TEST_F(ApiTest, StatusComposesEveryPartInItsOrder) {
  reading("claude", "5h", now - 600, 20, now + 3600);
  reading("claude", "5h", now - 60, 30, now + 3600);
  reading("codex", "5h", now - 60, 50, now + 7200);
  Json s = api_status(st, forecast::ResetMode::Reported, now);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "now", "collector", "windows", "horizon", "claude_extra", "price",
                      "reset_credits", "reset_remind_s", "codex_credits", "runway_lines",
                      "claude_stale", "claude_needs_login", "claude_login", "app"}));
  ASSERT_EQ(s["windows"].size(), 2u);
  EXPECT_EQ(s["windows"][0]["provider"], "claude");
  EXPECT_TRUE(s["windows"][0].contains("runway"));
  EXPECT_TRUE(s["windows"][1]["runway"].is_null());
  EXPECT_EQ(s["claude_extra"], (Json{{"enabled", nullptr},
                                     {"limit", nullptr},
                                     {"used", nullptr},
                                     {"blocked", nullptr},
                                     {"currency", "USD"},
                                     {"div", 100.0}}));
  EXPECT_EQ(s["price"]["calibrated"], false);
  EXPECT_EQ(s["reset_credits"], (Json{{"codex", nullptr}}));
  EXPECT_EQ(s["reset_remind_s"], 14400.0);
  EXPECT_TRUE(s["codex_credits"]["balance"].is_null());
  EXPECT_EQ(s["collector"]["state"], "never");
  EXPECT_FALSE(s["app"]["label"].get<std::string>().empty());
}

TEST_F(ApiTest, StatusTakesTheResetModeAndAnUnknownOneAsTheDefault) {
  // Five 6-hour cycles of a 5-hour window: the cadence seen in the drops
  // replaces the reported resets only when asked to.
  for (int c = 5; c > 0; --c) {
    // Each cycle lasts 6 hours, with a reading every 30 minutes rising from 0 to 27.5 %. The
    // reported reset always lies 5 hours after the cycle's start.
    const double t0 = now - c * 6 * 3600;
    for (double t = t0; t < t0 + 6 * 3600 - 1; t += 1800)
      reading("claude", "5h", t, 30 * (t - t0) / (6 * 3600), t0 + 5 * 3600);
  }
  auto source = [&](const Query& q) {
    return route(st, "/api/status", q)["windows"][0]["reset_source"].get<std::string>();
  };
  EXPECT_EQ(source({{"reset_mode", "observed"}}), "observed(6h cadence, n=3)");
  EXPECT_EQ(source({{"reset_mode", "auto"}}), "observed(6h cadence, n=3)");
  // "reported", a missing mode and an unknown mode all keep the reported resets. Only "observed"
  // and "auto" switch to the cadence seen in the drops.
  EXPECT_EQ(source({{"reset_mode", "reported"}}), "reported");
  EXPECT_EQ(source({}), "reported");
  EXPECT_EQ(source({{"reset_mode", "sometimes"}}), "reported");
}

TEST_F(ApiTest, GuardRoutesAndUnknownPaths) {
  // An unknown provider falls back to claude.
  EXPECT_EQ(route(st, "/api/guard/install", {{"provider", "other"}})["provider"], "claude");
  EXPECT_EQ(route(st, "/api/guard/install", {{"provider", "codex"}})["provider"], "codex");
  Json g = route(st, "/api/guard", {});
  EXPECT_TRUE(g.contains("claude") && g.contains("codex"));
  // Trailing slashes are not accepted: "/api/status/" throws NotFound just like an unknown path.
  for (const char* p : {"/api/nothing", "/api/threads/", "/api/queue", "/api/status/"})
    EXPECT_THROW(route(st, p, {}), NotFound) << p;
}

TEST_F(ApiTest, SavingsAndPromptsLimitTheirDays) {
  struct Case {
    const char* path;
    std::optional<const char*> days;
    double want;
  };
  // /api/savings defaults to 30 days and is held between 1 and 365, with fractions kept.
  // /api/prompts defaults to 7 and is held between 1 and 90, so "-3" becomes 1.
  const Case cases[] = {
      {"/api/savings", std::nullopt, 30}, {"/api/savings", "0", 1},
      {"/api/savings", "400", 365},       {"/api/savings", "2.5", 2.5},
      {"/api/prompts", std::nullopt, 7},  {"/api/prompts", "500", 90},
      {"/api/prompts", "-3", 1},
  };
  for (const auto& c : cases) {
    Query q;
    if (c.days) q["days"] = *c.days;
    EXPECT_EQ(route(st, c.path, q)["days"], c.want) << c.path << " " << c.days.value_or("");
  }
  // A days value that is not a number throws rather than falling back to the default.
  EXPECT_THROW(route(st, "/api/savings", {{"days", "abc"}}), std::invalid_argument);
  // The answers are the savings estimate and the prompts overview.
  EXPECT_TRUE(route(st, "/api/savings", {}).contains("stops"));
  EXPECT_TRUE(route(st, "/api/prompts", {}).contains("idle"));
}

}  // namespace
}  // namespace quelm::dashboard::api
