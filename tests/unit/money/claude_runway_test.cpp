#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "forecasts.hpp"
#include "quelm/base/pyfmt.hpp"
#include "quelm/money/runway.hpp"
#include "testing.hpp"

namespace quelm::runway {
namespace {

using testing::forecast_for;

constexpr double H = 3600;
constexpr double DAY = 86400;
constexpr double WEEK = 604800;
// Monday 2025-06-02 00:00 UTC: the start of the Claude week in most tests.
constexpr double W = 1748822400;

// Sets the local time zone for the life of the object.
class Tz {
 public:
  explicit Tz(const std::string& tz) {
    env_.emplace(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{"TZ", tz}});
    tzset();
  }
  ~Tz() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<testing::EnvGuard> env_;
};

class ClaudeMoney : public ::testing::Test {
 protected:
  Tz tz{"UTC0"};
  testing::TempDir dir;
  store::Store st{dir / "quelm.db"};
  int next_id = 0;

  // A Claude token event; a null model or session is absent.
  void tok(double ts, const char* model, int64_t in, int64_t out, int64_t cr, int64_t cw,
           const char* session = nullptr) {
    store::TokenRow r;
    r.id = "e" + std::to_string(next_id++);
    r.ts = ts;
    r.provider = "claude";
    if (session) r.session = session;
    if (model) r.model = model;
    r.input = in;
    r.output = out;
    r.cache_read = cr;
    r.cache_write = cw;
    st.upsert_tokens({r});
  }
  // One Claude event worth exactly `usd` at list prices (opus output, $25/M).
  void spend(double ts, double usd, const char* session = nullptr) {
    tok(ts, "claude-opus-4", 0, static_cast<int64_t>(usd * 40000), 0, 0, session);
  }
  void extra(double enabled, std::optional<double> limit, std::optional<double> used,
             double blocked = 0, double ts = W) {
    st.add_credit("claude", "extra_enabled", ts, enabled, "api");
    st.add_credit("claude", "extra_blocked", ts, blocked, "api");
    if (limit) st.add_credit("claude", "extra_limit", ts, *limit, "api");
    if (used) st.add_credit("claude", "extra_used", ts, *used, "api");
  }
};

std::optional<double> at(const Json& m, const char* key) { return json::number(json::get(m, key)); }

TEST_F(ClaudeMoney, FamilyAndListPrices) {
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
  EXPECT_DOUBLE_EQ(api_cost(st, W), 7.35 + 3.75 + 10);
  EXPECT_DOUBLE_EQ(api_cost(st, W, W + 10), 7.35 + 3.75) << "both ends inclusive";
  EXPECT_DOUBLE_EQ(api_cost(st, W + 1), 13.75);
  EXPECT_DOUBLE_EQ(api_cost(st, W, std::nullopt, std::string("a")), 17.35);
  EXPECT_DOUBLE_EQ(api_cost(st, W + 30), 0);
  // Codex tokens are not Claude's.
  store::TokenRow r;
  r.id = "codex-1";
  r.ts = W + 5;
  r.provider = "codex";
  r.input = 1000000;
  st.upsert_tokens({r});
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
      {"a session that reported before the reach is left out",
       {{"s1", 1, {2}}, {"s2", 1, {2}}, {"old", 1, {50, 60}, 0, now - KAPPA_REACH_S + 100, -400}},
       2.0,
       2,
       4},
  };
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
      r.output = static_cast<int64_t>(ses.priced * 40000);
      s.upsert_tokens({r});
      double t = ses.start + ses.reports_from;
      for (double rep : ses.reports) {
        s.add_cost_sample(t, ses.id, rep);
        t += 600;
      }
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
    EXPECT_EQ(k.calibrated(), c.kappa != 1.0) << c.name;
  }
}

TEST_F(ClaudeMoney, RunwayOfOneWindow) {
  const double now = W + 2 * DAY, reset = W + WEEK;
  spend(W + H, 40);
  spend(W - 1000, 10);  // inside the week only when the reported start is used
  extra(1, 5000, 1000);
  st.kv_set("claude_money", {{"currency", "EUR"}, {"exp", 2}});
  auto f = forecast_for("claude", "7d")
               .at(now)
               .used(20)
               .resets_at(reset)
               .projected(130, 115)
               .rate(2.0)
               .build();

  auto r = claude_runway(st, f, now);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["win"], "7d");
  EXPECT_EQ((*r)["currency"], "EUR");
  EXPECT_DOUBLE_EQ(*at(*r, "window_cost"), 40);
  EXPECT_DOUBLE_EQ(*at(*r, "per_pct"), 2);
  EXPECT_DOUBLE_EQ(*at(*r, "over_raw_pct"), 30);
  EXPECT_DOUBLE_EQ(*at(*r, "over_cal_pct"), 15);
  EXPECT_DOUBLE_EQ(*at(*r, "extra_raw"), 60);
  EXPECT_DOUBLE_EQ(*at(*r, "extra_cal"), 30);
  EXPECT_EQ((*r)["enabled"], true);
  EXPECT_EQ((*r)["calibrated"], false);
  EXPECT_DOUBLE_EQ(*at(*r, "kappa"), 1.0);
  EXPECT_DOUBLE_EQ(*at(*r, "cap_left"), 40);
  // 100 % is reached after 40 h at 2 %/h, the 40 of cap (20 %) 10 h later.
  EXPECT_DOUBLE_EQ(*at(*r, "cap_exhaust"), now + 50 * H);

  // A reported weekly start counts only within an hour of reset - 7 days.
  st.kv_set("claude_7d_window_start", W - 1800);
  EXPECT_DOUBLE_EQ(*at(*claude_runway(st, f, now), "window_cost"), 50);
  st.kv_set("claude_7d_window_start", W - 7200);
  EXPECT_DOUBLE_EQ(*at(*claude_runway(st, f, now), "window_cost"), 40);

  // The cap would last past the reset; extra usage blocked.
  f.rate = 0.5;
  extra(1, 5000, 1000, 1, W + 1);
  r = claude_runway(st, f, now);
  EXPECT_TRUE((*r)["cap_exhaust"].is_null());
  EXPECT_EQ((*r)["enabled"], false);

  struct Absent {
    const char* name;
    forecast::WindowForecast f;
  } absent[] = {
      {"used 4 %",
       forecast_for("claude", "7d").at(now).used(4).resets_at(reset).projected(130, 115).rate(2)},
      {"no projection", forecast_for("claude", "7d")
                            .at(now)
                            .used(20)
                            .resets_at(reset)
                            .projected(std::nullopt, std::nullopt)},
      {"no reset",
       forecast_for("claude", "7d").at(now).used(20).resets_at(std::nullopt).projected(130, 115)},
      {"no nominal length",
       forecast_for("claude", "60m").at(now).used(20).resets_at(reset).projected(130, 115)},
      {"no tokens in the window", forecast_for("claude", "5h")
                                      .at(W + 3 * DAY)
                                      .used(20)
                                      .resets_at(W + 3 * DAY + H)
                                      .projected(130, 115)},
  };
  for (const auto& a : absent) EXPECT_FALSE(claude_runway(st, a.f, now)) << a.name;
  auto codex = f;
  codex.provider = "codex";
  EXPECT_FALSE(claude_runway(st, codex, now));
  auto rolled = f;
  rolled.rolled_over = true;
  EXPECT_FALSE(claude_runway(st, rolled, now));
}

TEST_F(ClaudeMoney, CapLeftInTheAccountsCurrencyUnits) {
  const double now = W + 2 * DAY;
  auto f = forecast_for("claude", "7d")
               .at(now)
               .used(20)
               .resets_at(W + WEEK)
               .projected(130, 115)
               .rate(2.0)
               .build();
  struct Case {
    int exp;
    double limit, used;
  } cases[] = {{0, 50, 10}, {2, 5000, 1000}, {3, 50000, 10000}};
  for (const auto& c : cases) {
    testing::TempDir d;
    store::Store s{d / "quelm.db"};
    store::TokenRow r{"x", W + H, "claude", std::nullopt, "opus", 0, 1600000, 0, 0, 0};
    s.upsert_tokens({r});
    s.kv_set("claude_money", {{"currency", "USD"}, {"exp", c.exp}});
    s.add_credit("claude", "extra_enabled", W, 1, "api");
    s.add_credit("claude", "extra_limit", W, c.limit, "api");
    s.add_credit("claude", "extra_used", W, c.used, "api");
    auto rw = claude_runway(s, f, now);
    ASSERT_TRUE(rw) << c.exp;
    EXPECT_DOUBLE_EQ(*at(*rw, "cap_left"), 40) << c.exp;
  }
}

TEST_F(ClaudeMoney, SlotsAndProfileFollowLocalTime) {
  EXPECT_EQ(_slot(W), 0) << "Monday 00:00";
  EXPECT_EQ(_slot(W + 6 * DAY + 23 * H + 3599), 167) << "Sunday 23:59";
  EXPECT_EQ(_slot(W - 1), 167);
  EXPECT_FALSE(demand_profile(st, W, W).first);
  EXPECT_EQ(demand_profile(st, W, W).second, 0.0);

  // Half-hour offset: events of one UTC hour fall into two local hours.
  Tz india("IST-5:30");
  EXPECT_EQ(_slot(W), 5) << "Monday 05:30";
  const double end = W + 2 * WEEK;
  spend(W, 1);              // Mon 05:30 local
  spend(W + 25 * 60, 1);    // Mon 05:55
  spend(W + 40 * 60, 2);    // Mon 06:10
  spend(W + DAY + 600, 4);  // Tue 05:40
  spend(end, 100);          // the end itself is not history
  spend(end - 4 * WEEK - 1, 100);
  Kappa k{2.0, 2, 5};
  auto [p, weeks] = demand_profile(st, end, end, 4, &k);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(weeks, 2.0);
  Profile want{};
  want[5] = 2.0 * 2 / 2;
  want[6] = 2.0 * 2 / 2;
  want[29] = 4.0 * 2 / 2;
  EXPECT_EQ(*p, want);

  // Less than a week of history counts as one week.
  auto [p1, w1] = demand_profile(st, end, W + 3 * DAY, 1, &k);
  ASSERT_TRUE(p1);
  EXPECT_DOUBLE_EQ(w1, 1.0);
  EXPECT_DOUBLE_EQ((*p1)[29], 8.0);
}

// ------------------------------------------------------------- the week ---

// Ten hours from Monday 00:00 UTC at 10 per hour, 35 of weekly quota.
WeekInput flat_week() {
  WeekInput in;
  in.profile.fill(10);
  in.t0 = W;
  in.reset7 = W + 10 * H;
  in.quota7 = 35;
  in.window5_end = W;
  in.enabled = true;
  return in;
}

TEST(SimulateWeek, QuotaThenCreditOrRefusal) {
  Tz tz("UTC0");
  WeekResult on = simulate_week(flat_week());
  EXPECT_DOUBLE_EQ(on.quota, 35);
  EXPECT_DOUBLE_EQ(on.credit, 65);
  EXPECT_DOUBLE_EQ(on.blocked, 0);
  EXPECT_EQ(on.first_credit, W + 3 * H) << "the fourth hour spills 5";
  EXPECT_EQ(on.weekly_out, W + 4 * H);
  EXPECT_FALSE(on.cap_hit) << "no cap known";
  EXPECT_EQ(on.windows_5h_capped, 0);

  WeekInput in = flat_week();
  in.enabled = false;
  WeekResult off = simulate_week(in);
  EXPECT_DOUBLE_EQ(off.credit, 0);
  EXPECT_DOUBLE_EQ(off.blocked, 65);
  EXPECT_EQ(off.first_credit, W + 3 * H);

  // Credit keeps growing past the cap; cap_hit marks the end of the hour in
  // which it ran out (5, 15, 25 >= 20).
  in = flat_week();
  in.cap_left = 20;
  WeekResult capped = simulate_week(in);
  EXPECT_EQ(capped.cap_hit, W + 6 * H);
  EXPECT_DOUBLE_EQ(capped.credit, 65);

  // A carried-in credit counts against the cap and keeps its moment.
  in.initial_credit = 12;
  in.first_credit = W - H;
  WeekResult carried = simulate_week(in);
  EXPECT_EQ(carried.first_credit, W - H);
  EXPECT_EQ(carried.cap_hit, W + 5 * H) << "12 + 5 + 10 >= 20";
  EXPECT_DOUBLE_EQ(carried.credit, 77);

  // Demand only in one slot (Monday 05:00-06:00): nothing else happens.
  in = flat_week();
  in.profile.fill(0);
  in.profile[5] = 50;
  WeekResult one = simulate_week(in);
  EXPECT_DOUBLE_EQ(one.quota, 35);
  EXPECT_DOUBLE_EQ(one.credit, 15);
  EXPECT_EQ(one.first_credit, W + 5 * H);
  EXPECT_EQ(one.weekly_out, W + 6 * H);

  // Nothing to simulate after the reset.
  in.t0 = in.reset7;
  WeekResult none = simulate_week(in);
  EXPECT_DOUBLE_EQ(none.quota + none.credit + none.blocked, 0);
  EXPECT_FALSE(none.first_credit);
}

TEST(SimulateWeek, MonthBoundaryStartsTheCapOver) {
  Tz tz("UTC0");
  WeekInput in = flat_week();
  in.cap_left = 30;
  in.cap_full = 12;
  // Without a boundary the 30 left run out in the hour ending at 7:00 (5, 15,
  // 25, 35).
  EXPECT_EQ(simulate_week(in).cap_hit, W + 7 * H);

  // Boundary at 5:30: 5 + 10 + 5 (half hour) = 20 before it, under the 30
  // left; after it the full cap of 12 is reached by 10 + 10 at 7:30.
  in.month_boundary = W + 5.5 * H;
  WeekResult r = simulate_week(in);
  EXPECT_EQ(r.cap_hit, W + 7.5 * H);
  EXPECT_DOUBLE_EQ(r.credit, 65) << "the boundary does not change the demand";

  // Spending before the boundary already past the cap left: hit before it,
  // and not hit again after it.
  in.cap_left = 4;
  r = simulate_week(in);
  EXPECT_EQ(r.cap_hit, W + 4 * H);

  // A boundary at or before the start is already passed: the cap left holds.
  in.cap_left = 30;
  in.month_boundary = W;
  EXPECT_EQ(simulate_week(in).cap_hit, W + 7 * H);
  // Unknown full cap after the boundary: no cap to run out.
  in.month_boundary = W + 5.5 * H;
  in.cap_full.reset();
  EXPECT_FALSE(simulate_week(in).cap_hit);
}

TEST(SimulateWeek, FiveHourWindowsCap) {
  Tz tz("UTC0");
  WeekInput in = flat_week();
  in.quota7 = 1000;
  in.per5 = 0.25;  // 25 per five-hour window
  in.quota5 = 25;
  WeekResult r = simulate_week(in);
  // Each window: 10, 10, 5 + 5 credit, 10 credit, 10 credit.
  EXPECT_EQ(r.windows_5h_capped, 2);
  EXPECT_DOUBLE_EQ(r.quota, 50);
  EXPECT_DOUBLE_EQ(r.credit, 50);
  EXPECT_EQ(r.first_credit, W + 2 * H);
  EXPECT_FALSE(r.weekly_out);

  // The current window ends at 2:00 with 5 left: it caps, then the windows
  // from 2:00 and from 7:00 cap too.
  in.quota5 = 5;
  in.window5_end = W + 2 * H;
  r = simulate_week(in);
  EXPECT_EQ(r.windows_5h_capped, 3);
  EXPECT_EQ(r.first_credit, W);
  EXPECT_DOUBLE_EQ(r.quota, 5 + 25 + 25);
  EXPECT_DOUBLE_EQ(r.credit, 45);
}

// --------------------------------------------------------- the horizon ---

class WeeklyHorizon : public ClaudeMoney {
 protected:
  const double now = W + 2 * DAY;  // Wednesday 00:00
  const double reset = W + WEEK;
  // One week of history at 0.5 per hour, $40 this week: the week runs 40/24
  // of the usual, calibrated to x4/3, so 2/3 per hour is expected from now.
  void SetUp() override {
    for (double t = W - WEEK; t < W; t += H) spend(t, 0.5);
    spend(W + H, 31);
    spend(now - H, 9);
  }
  std::vector<forecast::WindowForecast> weekly(double used = 80) {
    return {forecast_for("claude", "7d")
                .at(now)
                .used(used)
                .resets_at(reset)
                .projected(120, 110)
                .rate(1.0)};
  }
};

TEST_F(WeeklyHorizon, SimulatesTheRestOfTheWeek) {
  extra(1, 5030, 1000);
  auto h = claude_horizon(st, weekly(), now);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->currency, "USD");
  EXPECT_DOUBLE_EQ(h->per7, 0.5);
  EXPECT_FALSE(h->per5);
  EXPECT_DOUBLE_EQ(h->adapt_raw, 40.0 / 24);
  EXPECT_DOUBLE_EQ(h->adapt, 1 + 0.5 * (40.0 / 24 - 1));
  EXPECT_DOUBLE_EQ(h->weeks_of_history, 1.0);
  EXPECT_DOUBLE_EQ(h->reset, reset);
  EXPECT_TRUE(h->enabled);
  EXPECT_DOUBLE_EQ(*h->cap_left, 40.3);
  EXPECT_DOUBLE_EQ(*h->cap_full, 50.3);
  EXPECT_FALSE(h->month_rolls);
  EXPECT_DOUBLE_EQ(h->quota7_left_usd, 10);
  EXPECT_FALSE(h->calibrated);

  // Typical: 2/3 per hour for 120 hours; the 10 of quota last 15 hours, the
  // 40.3 of cap 61 hours more.
  const WeekResult& ty = h->typical().week;
  EXPECT_NEAR(ty.credit, 70, 1e-9);
  EXPECT_NEAR(ty.quota, 10, 1e-9);
  EXPECT_EQ(ty.first_credit, now + 15 * H);
  EXPECT_EQ(ty.weekly_out, now + 15 * H);
  EXPECT_EQ(ty.cap_hit, now + 76 * H);
  EXPECT_EQ(h->typical().now_window_credit, 0);
  // Lighter: 7/15 per hour, 56 in all; heavier: 26/30 per hour, 104.
  EXPECT_NEAR(h->lighter().week.credit, 46, 1e-9);
  EXPECT_EQ(h->lighter().week.weekly_out, now + 22 * H);
  EXPECT_NEAR(h->heavier().week.credit, 94, 1e-9);
  EXPECT_EQ(h->heavier().week.weekly_out, now + 12 * H);

  // The JSON form: every member in its order, absent ones as null, the
  // scenarios in the order lighter, typical, heavier.
  const Json j = h->to_json();
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"currency", "per7", "per5", "adapt_raw", "adapt",
                                            "weeks_of_history", "reset", "enabled", "cap_left",
                                            "cap_full", "month_rolls", "quota7_left_usd",
                                            "scenarios", "calibrated"}));
  EXPECT_TRUE(j["per5"].is_null());
  EXPECT_EQ(j["cap_left"], 40.3);
  EXPECT_EQ(j["enabled"], true);
  std::vector<std::string> names;
  for (const auto& item : j["scenarios"].items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{"lighter", "typical", "heavier"}));
  EXPECT_EQ(j["scenarios"]["typical"].dump(), Json({{"credit", ty.credit},
                                                    {"blocked", 0.0},
                                                    {"quota", ty.quota},
                                                    {"first_credit", now + 15 * H},
                                                    {"cap_hit", now + 76 * H},
                                                    {"weekly_out", now + 15 * H},
                                                    {"windows_5h_capped", 0},
                                                    {"now_window_credit", 0.0}})
                                                  .dump());

  EXPECT_EQ(horizon_lines(h),
            std::vector<std::string>{
                "  $ claude until the weekly reset (Mon 00:00): expected extra usage ≈ USD 70 "
                "(lighter 46 – heavier 94); credits start ≈ Wed 15:00; the 40 cap runs out ≈ "
                "Sat 04:00"});
}

TEST_F(WeeklyHorizon, ExtraUsageOffRefusesDemandIncludingTheLiveFiveHourWindow) {
  extra(0, 5030, 1000);
  // The 5-hour window: 90 % used, calibrated to 130 % at its reset in 2 h,
  // and $9 of tokens in it: 0.1 per percent.
  auto fs = weekly();
  fs.push_back(forecast_for("claude", "5h")
                   .at(now)
                   .used(90)
                   .resets_at(now + 2 * H)
                   .projected(170, 130)
                   .rate(20));
  auto h = claude_horizon(st, fs, now);
  ASSERT_TRUE(h);
  EXPECT_DOUBLE_EQ(*h->per5, 0.1);
  const WeekResult& ty = h->typical().week;
  // The live window serves 1 of its demand of 4 by 00:30; the other 3 are
  // refused, and so is all demand once the 9 left of the week are used.
  EXPECT_EQ(ty.first_credit, now + 1800);
  EXPECT_DOUBLE_EQ(h->typical().now_window_credit, 0);
  EXPECT_DOUBLE_EQ(ty.credit, 0);
  EXPECT_NEAR(ty.blocked, 3 + 118 * 2.0 / 3 - 9, 1e-9);
  EXPECT_EQ(ty.weekly_out, now + 16 * H);
  EXPECT_EQ(horizon_lines(h),
            std::vector<std::string>{
                "  $ claude until the weekly reset (Mon 00:00): extra usage OFF/blocked, so about "
                "USD 73 of typical demand would be refused once a limit is hit"});
}

TEST_F(WeeklyHorizon, LiveFiveHourWindowBillsWithExtraUsageOn) {
  extra(1, 5030, 1000);
  auto fs = weekly();
  fs.push_back(forecast_for("claude", "5h")
                   .at(now)
                   .used(90)
                   .resets_at(now + 2 * H)
                   .projected(170, 130)
                   .rate(20));
  auto h = claude_horizon(st, fs, now);
  ASSERT_TRUE(h);
  for (const auto& [r, scale] :
       {std::pair{&h->lighter(), 0.7}, {&h->typical(), 1.0}, {&h->heavier(), 1.3}}) {
    EXPECT_NEAR(r->now_window_credit, 4 * scale - 1, 1e-9) << scale;
    EXPECT_NEAR(*r->week.first_credit, now + 1 / (4 * scale) * 2 * H, 1e-6) << scale;
  }
  // Typical: 3 carried in, 1/3 more in the hour the week's 9 run out (14th
  // hour after 02:00), then 2/3 per hour: 40.3 is passed 56 hours later.
  const WeekResult& ty = h->typical().week;
  EXPECT_NEAR(ty.credit, 3 + 118 * 2.0 / 3 - 9, 1e-9);
  EXPECT_EQ(ty.cap_hit, now + 72 * H);
  EXPECT_EQ(ty.windows_5h_capped, 0) << "10 per window, 10/3 of demand";
  EXPECT_EQ(horizon_lines(h)[0],
            "  $ claude until the weekly reset (Mon 00:00): expected extra usage ≈ USD 73 "
            "(lighter 48 – heavier 97); credits start ≈ Wed 00:30; the 40 cap runs out ≈ Sat 00:00"
            "; USD 3 of it is the current 5-hour window running out");
}

TEST_F(WeeklyHorizon, MonthBoundaryInsideTheWeek) {
  // Now on Saturday the 28th, the reset on Wednesday the 2nd.
  testing::TempDir d;
  store::Store s{d / "quelm.db"};
  const double sat = 1751068800, wed = 1751414400;
  for (double t = wed - 2 * WEEK; t < wed - WEEK; t += H) {
    store::TokenRow r{
        "h" + std::to_string(t), t, "claude", std::nullopt, "opus", 0, 20000, 0, 0, 0};
    s.upsert_tokens({r});
  }
  store::TokenRow now_row{"now", sat - H, "claude", std::nullopt, "opus", 0, 400000, 0, 0, 0};
  s.upsert_tokens({now_row});
  std::vector<forecast::WindowForecast> fs{
      forecast_for("claude", "7d").at(sat).used(50).resets_at(wed).projected(90, 70).rate(1)};
  auto h = claude_horizon(s, fs, sat);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->month_rolls);
  EXPECT_NE(
      horizon_lines(h)[0].find("; the monthly cap resets at the month boundary inside this period"),
      std::string::npos);
  fs[0].resets_at = 1751241600;  // Monday the 30th: no boundary before the reset
  EXPECT_FALSE(claude_horizon(s, fs, sat)->month_rolls);
}

TEST_F(WeeklyHorizon, AbsentWithoutItsInputs) {
  EXPECT_TRUE(claude_horizon(st, weekly(), now));
  struct Case {
    const char* name;
    std::vector<forecast::WindowForecast> fs;
  } cases[] = {
      {"no weekly window",
       {forecast_for("claude", "5h").at(now).used(50).resets_at(now + H).projected(90, 70)}},
      {"weekly window under 5 %", weekly(4)},
      {"no reset",
       {forecast_for("claude", "7d")
            .at(now)
            .used(50)
            .resets_at(std::nullopt)
            .projected(std::nullopt, std::nullopt)}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(claude_horizon(st, c.fs, now)) << c.name;
    EXPECT_TRUE(horizon_lines(claude_horizon(st, c.fs, now)).empty()) << c.name;
  }
  auto rolled = weekly();
  rolled[0].rolled_over = true;
  EXPECT_FALSE(claude_horizon(st, rolled, now));

  // No tokens this week; no history; history of zero tokens only.
  testing::TempDir d1, d2, d3;
  store::Store no_week{d1 / "quelm.db"}, no_history{d2 / "quelm.db"}, zero{d3 / "quelm.db"};
  no_week.upsert_tokens({{"a", W - H, "claude", std::nullopt, "opus", 0, 100, 0, 0, 0}});
  no_history.upsert_tokens({{"a", W + H, "claude", std::nullopt, "opus", 0, 100, 0, 0, 0}});
  zero.upsert_tokens({{"a", W + H, "claude", std::nullopt, "opus", 0, 100, 0, 0, 0},
                      {"b", W - H, "claude", std::nullopt, "opus", 0, 0, 0, 0, 0}});
  EXPECT_FALSE(claude_horizon(no_week, weekly(), now));
  EXPECT_FALSE(claude_horizon(no_history, weekly(), now));
  EXPECT_FALSE(claude_horizon(zero, weekly(), now));
}

TEST_F(WeeklyHorizon, RefreshesReuseKappaAndHistoryForHalfAnHour) {
  extra(1, 5030, 1000);
  const auto fs = weekly();
  // Two sessions this week that will calibrate kappa to 2 once they report.
  for (const char* s : {"s1", "s2"}) spend(now - 3 * H, 0.75, s);
  const Kappa list_prices;
  auto fresh = [&](double t) { return horizon_lines(claude_horizon(st, fs, t)); };
  auto at_list_prices = [&](double t) {
    return horizon_lines(claude_horizon(st, fs, t, &list_prices));
  };

  const auto first = all_lines(st, fs, now);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], fresh(now)[0]);
  EXPECT_TRUE(std::filesystem::exists(dir / "runway_cache.json"));

  for (const char* s : {"s1", "s2"}) st.add_cost_sample(now - 2 * H, s, 1.5);
  ASSERT_NE(fresh(now + 60), at_list_prices(now + 60)) << "the reports change kappa";
  EXPECT_EQ(all_lines(st, fs, now + 60)[0], at_list_prices(now + 60)[0]) << "kept kappa";
  EXPECT_EQ(all_lines(st, fs, now + 1800)[0], fresh(now + 1800)[0]) << "half an hour later";

  // Kept anew at now + 1800: an event written into the history weeks, another
  // time zone or an unreadable file each make the next refresh read afresh.
  spend(W - 2 * H, 30);
  EXPECT_EQ(all_lines(st, fs, now + 1900)[0], fresh(now + 1900)[0]);
  {
    Tz other("XST+10");
    EXPECT_EQ(all_lines(st, fs, now + 1950)[0], fresh(now + 1950)[0]);
  }
  testing::write_file(dir / "runway_cache.json", "{\"week_start\": ");
  EXPECT_EQ(all_lines(st, fs, now + 2000)[0], fresh(now + 2000)[0]);
  EXPECT_TRUE(json::parse(testing::read_file(dir / "runway_cache.json"))) << "written anew";
}

// ------------------------------------------------------------ the lines ---

// A horizon as the lines see it: the lighter scenario bills 1,234.4, the
// typical and heavier ones what `ty` and `hi` say.
Horizon horizon_of(bool enabled, const ScenarioOutcome& ty, const ScenarioOutcome& hi = {},
                   std::optional<double> cap_left = std::nullopt, bool month_rolls = false) {
  Horizon h;
  h.currency = "EUR";
  h.reset = W + WEEK;
  h.enabled = enabled;
  h.cap_left = cap_left;
  h.month_rolls = month_rolls;
  h.scenarios[0].week.credit = 1234.4;
  h.scenarios[1] = ty;
  h.scenarios[2] = hi;
  return h;
}

// A scenario outcome with the given credit, first credit and cap-hit moments.
ScenarioOutcome billed(double credit, std::optional<double> first_credit = std::nullopt,
                       std::optional<double> cap_hit = std::nullopt) {
  ScenarioOutcome o;
  o.week.credit = credit;
  o.week.first_credit = first_credit;
  o.week.cap_hit = cap_hit;
  return o;
}

// A scenario outcome of extra usage off.
ScenarioOutcome refused(double blocked, int windows_5h_capped = 0, double now_window_credit = 0) {
  ScenarioOutcome o;
  o.week.blocked = blocked;
  o.week.windows_5h_capped = windows_5h_capped;
  o.now_window_credit = now_window_credit;
  return o;
}

TEST(HorizonLines, Forms) {
  Tz tz("UTC0");
  const std::string head = "  $ claude until the weekly reset (Mon 00:00): ";
  struct Case {
    const char* name;
    Horizon h;
    std::string want;
  } cases[] = {
      {"no credit, no cap known", horizon_of(true, {}),
       "expected extra usage ≈ EUR 0 (lighter 1,234 – heavier 0)"},
      {"credits start, no cap known", horizon_of(true, billed(2500.5, W + 2 * H), billed(3000)),
       "expected extra usage ≈ EUR 2,500 (lighter 1,234 – heavier 3,000); credits start ≈ Mon "
       "02:00"},
      {"a first credit moment without credit is not told",
       horizon_of(true, billed(0, W + 2 * H), {}, 10.0),
       "expected extra usage ≈ EUR 0 (lighter 1,234 – heavier 0); stays inside the 10 cap left"},
      {"cap runs out", horizon_of(true, billed(20, W, W + DAY), {}, 1500.0),
       "expected extra usage ≈ EUR 20 (lighter 1,234 – heavier 0); credits start ≈ Mon 00:00; the "
       "1,500 cap runs out ≈ Tue 00:00"},
      {"only a heavier week runs out of the cap",
       horizon_of(true, billed(5, W), billed(0, std::nullopt, W + 3 * DAY), 10.0),
       "expected extra usage ≈ EUR 5 (lighter 1,234 – heavier 0); credits start ≈ Mon 00:00; stays "
       "inside the 10 cap left (heavier week: cap out ≈ Thu 00:00)"},
      {"off, with capped windows, live window and month boundary",
       horizon_of(false, refused(99.5, 3, 0.6), {}, 10.0, true),
       "extra usage OFF/blocked, so about EUR 100 of typical demand would be refused once a limit "
       "is hit; about 3 future five-hour window(s) hit their cap; EUR 1 of it is the current "
       "5-hour window running out; the monthly cap resets at the month boundary inside this "
       "period"},
      {"a live window of half a unit is not told", horizon_of(false, refused(0, 0, 0.5)),
       "extra usage OFF/blocked, so about EUR 0 of typical demand would be refused once a limit is "
       "hit"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(horizon_lines(c.h), std::vector<std::string>{head + c.want}) << c.name;
}

TEST_F(ClaudeMoney, SpendAndCodexLines) {
  const double now = W + DAY;
  EXPECT_TRUE(all_lines(st, {}, now).empty()) << "nothing known, nothing said";

  // Extra usage readings: 1,000 -> 1,600 minor units over the last 2 hours
  // (an older reading outside the 3 hours is ignored), in a currency with 3
  // decimals: 0.3 per hour.
  st.kv_set("claude_money", {{"currency", "KWD"}, {"exp", 3}});
  st.add_credit("claude", "extra_used", now - 4 * H, 0, "api");
  st.add_credit("claude", "extra_used", now - 2 * H, 1000, "api");
  st.add_credit("claude", "extra_used", now - H, 1300, "api");
  st.add_credit("claude", "extra_used", now, 1600, "api");
  // Codex: 1,250.0 credits, nothing spent.
  st.add_credit("codex", "balance", now - 30 * 60, 1250, "rollout");
  st.add_credit("codex", "balance", now - 60, 1250, "rollout");
  EXPECT_EQ(all_lines(st, {}, now),
            (std::vector<std::string>{
                "  $ claude extra usage is being spent right now: ≈ KWD 0.30/h over the last 3 h",
                "  $ codex credits: 1,250.0 left, not spending right now"}));

  // With exponent 0 the same readings are whole units.
  st.kv_set("claude_money", {{"currency", "JPY"}, {"exp", 0}});
  EXPECT_EQ(all_lines(st, {}, now)[0],
            "  $ claude extra usage is being spent right now: ≈ JPY 300.00/h over the last 3 h");
  // A flat or single reading is no spending.
  EXPECT_EQ(all_lines(st, {}, now + 2.5 * H).size(), 1u);
  EXPECT_EQ(all_lines(st, {}, now + 10 * H).size(), 1u);

  // Codex spending 100 per hour: the 1,200 left last 12 hours.
  testing::TempDir d0;
  store::Store spending{d0 / "quelm.db"};
  spending.add_credit("codex", "balance", now - H, 1300, "rollout");
  spending.add_credit("codex", "balance", now - H / 2, 1250, "rollout");
  spending.add_credit("codex", "balance", now, 1200, "rollout");
  EXPECT_EQ(codex_lines(spending, now),
            std::vector<std::string>{
                "  $ codex credits: 1,200.0 left, spending ≈ 100.0/h over the last hour → about "
                "12h00m at this rate"});

  // Burn over only 9 minutes of readings: not spending.
  testing::TempDir d;
  store::Store s{d / "quelm.db"};
  s.add_credit("codex", "balance", now, 50, "rollout");
  s.add_credit("codex", "balance", now + 540, 40, "rollout");
  EXPECT_EQ(codex_lines(s, now + 540),
            std::vector<std::string>{"  $ codex credits: 40.0 left, not spending right now"});
}

TEST_F(ClaudeMoney, ReportWithoutAWeek) {
  const double now = W + DAY;
  st.add_cost_sample(now - H, "s1", 30);
  spend(now - 2 * H, 10, "s1");
  st.add_credit("codex", "balance", now - 60, 42, "rollout");
  EXPECT_EQ(
      runway_report(st, {}, now),
      (std::vector<std::string>{
          "price calibration: none yet (1 session(s), $30.00 reported); using list-price "
          "family defaults (sonnet $3/$15, opus $5/$25, haiku $1/$5 per M in/out) - the "
          "statusline hook will calibrate this as you work in terminal sessions",
          "", "no Claude weekly window with >=5% used and enough token history to simulate yet", "",
          "$ codex credits: 42.0 left, not spending right now"}));
}

TEST_F(WeeklyHorizon, ReportOfTheSimulatedWeek) {
  extra(1, 5030, 1000);
  // Two calibrated sessions: reported $3 for $1.50 of tokens.
  for (const char* s : {"s1", "s2"}) {
    spend(now - 3 * H, 0.75, s);
    st.add_cost_sample(now - 2 * H, s, 1.5);
  }
  auto lines = runway_report(st, weekly(), now);
  // The calibration doubles every cost: per7 = 2 * 41.5 / 80.
  const std::vector<std::string> want{
      "price calibration: x2.00 vs list-price assumption, from 2 sessions with Claude Code cost "
      "($3.00 reported)",
      "",
      "CLAUDE until the weekly reset (Mon 00:00), simulated hour by hour:",
      "  quota: 1.04 per 1% weekly; weekly quota left ≈ USD 21",
      "  demand: your own hour-of-week profile (1.0 weeks of history); this week runs x1.73 of "
      "typical, calibrated to x1.36 (half persists, as the audit measured)",
      "  extra usage: ON, cap left 40.30 of 50.30",
      "  scenario   extra usage   credits start   weekly quota out   cap runs out  5h windows "
      "capped",
  };
  ASSERT_GE(lines.size(), want.size() + 5);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())),
            want);
  EXPECT_EQ(lines[want.size()].substr(0, 11), "  lighter  ");
  EXPECT_EQ(lines[want.size() + 1].substr(0, 11), "  typical  ");
  EXPECT_EQ(lines[want.size() + 2].substr(0, 11), "  heavier  ");
  EXPECT_EQ(lines[want.size() + 3],
            "  assumptions: credit-funded usage does not advance the quota counters (measured on "
            "Codex 09-27); extra usage bills at API");
  EXPECT_EQ(lines.back(),
            "  list-price equivalents; demand follows your usual hour-of-week pattern; scenarios "
            "scale demand x0.7 / x1.0 / x1.3.");
  // Every row lines up with the header.
  for (size_t i = want.size(); i < want.size() + 3; ++i)
    EXPECT_EQ(pyfmt::display_width(lines[i]), pyfmt::display_width(want.back())) << lines[i];
}

}  // namespace
}  // namespace quelm::runway
