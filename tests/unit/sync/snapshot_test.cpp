/*
 * Tests the snapshots sent to the phone: each is reduced from dashboard API answers to listed keys
 * only, tagged with SCHEMA, carries project names (last path part only) just when sharing is asked
 * for, and daily rollups are cut at local-calendar day bounds. SnapshotTest gives each test a
 * fresh store in a temporary home with TZ=UTC and installs the snapshot source before and after.
 * The leak helpers add a marker key to every object of an API answer and report the paths where it
 * survives, so any key outside a snapshot's allow-list shows up by path. The SnapshotReduce tests
 * call the reduce functions on hand-made answers, with no store.
 */
#include "quelm/sync/snapshot.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quelm/base/util.hpp"
#include "quelm/cli/commands.hpp"
#include "quelm/dashboard/api.hpp"
#include "quelm/dashboard/audit_view.hpp"
#include "quelm/guard/guard.hpp"
#include "quelm/store/db.hpp"
#include "quelm/sync/crypto.hpp"
#include "quota_history.hpp"
#include "testing.hpp"

namespace quelm::sync::snapshot {
namespace {

// Marker key added to API answers; any snapshot path holding it passed an unlisted key through.
constexpr const char* LEAK = "zz_leak";

// Adds LEAK to every object at every depth.
Json with_leaks(Json v) {
  if (v.is_object()) {
    // Children are marked first, then the object itself, so every depth carries the marker.
    for (auto it = v.begin(); it != v.end(); ++it) it.value() = with_leaks(it.value());
    v[LEAK] = "not for the phone";
  } else if (v.is_array()) {
    for (auto& x : v) x = with_leaks(x);
  }
  return v;
}

// The paths (keys joined by ".", list items as "[]") at which LEAK appears.
void leak_paths(const Json& v, const std::string& path, std::set<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The path of the object holding the marker is recorded, with "." for the root;
      // {"windows":[{"runway":{marker}}]} gives "windows[].runway".
      if (it.key() == LEAK) out.insert(path.empty() ? "." : path);
      leak_paths(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
    }
  } else if (v.is_array()) {
    for (const Json& x : v) leak_paths(x, path + "[]", out);
  }
}

// Every string value anywhere.
void strings(const Json& v, std::vector<std::string>& out) {
  // Iterating a structured value yields an object's values or an array's items, so keys are not
  // collected, only string values.
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_structured())
    for (const Json& x : v) strings(x, out);
}

class SnapshotTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::EnvGuard env{
      {"QUELM_HOME", dir.path().string()}, {"HOME", dir.path().string()}, {"TZ", "UTC"}};
  store::Store st{dir / "quelm.db"};
  // Taken once, so the filled data and every snapshot query use the same instant.
  const double now = util::now();

  void SetUp() override {
    // tzset makes the C library read the TZ set by the guard; the source is installed in SetUp and
    // TearDown so a test's changes do not carry into the next one.
    tzset();
    cli::install_snapshot_source();
  }
  void TearDown() override {
    cli::install_snapshot_source();
    tzset();
  }

  // A store with readings, token events in two projects, credits and a Codex
  // limit-reset reading.
  void fill() {
    // A Claude 5h window resetting in two hours and a Codex 7d window resetting in three days.
    double reset5 = now + 2 * 3600;
    testing::fill_window(st, "claude", "5h", reset5, 5 * 3600, 20, 0, 3 * 3600 - 60);
    testing::fill_window(st, "codex", "7d", now + 3 * 86400, 7 * 86400, 1, 0, 4 * 86400 - 60);
    std::vector<store::TokenRow> rows = {
        {"a", now - 3600, "claude", "s1", "claude-sonnet-4", 1000, 100, 10, 1, 0},
        {"b", now - 1800, "codex", "s2", "gpt-5", 500, 50, 0, 0, 20}};
    // Maps token rows "a" and "b" to project paths, which snapshots must shorten to "api" and
    // "site".
    store::MetaMap projects = {{"a", "/home/me/src/api"}, {"b", "/home/me/work/site"}};
    st.upsert_tokens(rows, &projects);
    st.add_credit("codex", "balance", now - 60, 42.0, "api");
    st.kv_set("codex_reset_credits",
              Json{{"count", 2},
                   {"ts", now - 100},
                   {"credits", Json::array({{{"id", "c1"},
                                             {"title", "Reset"},
                                             {"granted_at", now - 86400},
                                             {"expires_at", now + 86400}},
                                            {{"id", "c2"},
                                             {"title", "Reset"},
                                             {"granted_at", now - 86400},
                                             {"expires_at", now + 2 * 86400}}})}});
    st.commit();
  }
};

// Every API answer gets an extra key in every object; only values that a
// snapshot passes on whole from the API (listed here) may carry it.
TEST_F(SnapshotTest, NothingOutsideTheAllowListsLeavesTheMachine) {
  fill();
  // real keeps a default-constructed source to restore later; leaky wraps each API call so its
  // answer carries the marker everywhere.
  ApiSource real;
  ApiSource leaky;
  cli::install_snapshot_source();
  {
    // The real answers, taken through the registered source.
    namespace api = dashboard::api;
    leaky.status = [](store::Store& s, double t) {
      return with_leaks(api::api_status(s, forecast::ResetMode::Reported, t));
    };
    leaky.series = [](store::Store& s, const std::string& p, const std::string& w, double h,
                      double t) { return with_leaks(api::api_series(s, p, w, h, t)); };
    leaky.tokens = [](store::Store& s, double h, double t) {
      return with_leaks(api::api_tokens(s, h, t));
    };
    leaky.savings = [](store::Store& s, double d, double t) {
      return with_leaks(api::api_savings(s, d, t));
    };
    leaky.prompts = [](store::Store& s, double d, double t) {
      return with_leaks(api::api_prompts(s, d, t));
    };
    leaky.guard = [](store::Store& s, double t) { return with_leaks(guard::overview(s, t)); };
    leaky.audit = [](store::Store& s, double t) { return with_leaks(api::api_audit(s, t)); };
  }
  set_api_source(leaky);
  struct Case {
    std::string kind;
    std::function<Json()> build;
    // Paths under which the marker may appear because the snapshot copies that value whole.
    std::set<std::string> whole;  // values passed on whole from the API
  } cases[] = {
      {"status",
       [&] { return status_snapshot(st, now); },
       {"windows[].overage", "windows[].runway", "horizon", "codex_credits.uses"}},
      {"series", [&] { return series_snapshot(st, "claude", "5h", "24h", now); }, {}},
      {"tokens", [&] { return tokens_snapshot(st, "7d", true, now); }, {}},
      {"savings",
       [&] { return savings_snapshot(st, now); },
       {"claude", "codex", "stops", "items[].stop"}},
      {"prompts",
       [&] { return prompts_snapshot(st, now, 7, true); },
       {"advice", "items[].causes", "items[].advice"}},
      {"guard",
       [&] { return guard_snapshot(st, now); },
       {"claude.windows", "codex.windows", "claude.overage", "codex.overage", "claude.stop",
        "codex.stop"}},
      {"audit",
       [&] { return audit_snapshot(st, now); },
       {"windows", "forecasts", "rows", "combined", "verdict", "confidence", "live_scored",
        "live_logged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Json snap = c.build();
    ASSERT_TRUE(snap.is_object());
    EXPECT_EQ(snap["schema"], SCHEMA);
    std::set<std::string> paths;
    leak_paths(snap, "", paths);
    for (const auto& p : paths) {
      bool allowed = false;
      // rfind with position 0 is a prefix test, so an allowed path also covers everything below
      // it, such as "windows[].runway.x".
      for (const auto& w : c.whole) allowed = allowed || p.rfind(w, 0) == 0;
      EXPECT_TRUE(allowed) << "an extra key got through at " << p;
    }
    // Each snapshot must also be writable as canonical JSON.
    EXPECT_NO_THROW(crypto::canonical(snap));
  }

  // With real answers the status keeps its keys in order, and the sign-in
  // state and build identity stay home.
  set_api_source(real);
  cli::install_snapshot_source();
  Json status = status_snapshot(st, now);
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"now", "collector", "windows", "horizon", "claude_extra",
                                      "price", "reset_credits", "reset_remind_s", "codex_credits",
                                      "runway_lines", "claude_stale", "schema"}));
  const Json& codex = status["reset_credits"]["codex"];
  EXPECT_EQ(codex["count"], 2);
  ASSERT_EQ(codex["credits"].size(), 2U);
  // Each credit keeps a single key; expires_at is checked for the second one.
  for (const Json& credit : codex["credits"]) EXPECT_EQ(credit.size(), 1U) << credit;
  EXPECT_EQ(codex["credits"][1]["expires_at"], now + 2 * 86400);
}

TEST_F(SnapshotTest, ResetCreditsAreNullBeforeAnyCodexPoll) {
  // Before any Codex poll the store-built snapshot holds codex: null, while reducing an empty
  // answer gives an empty reset_credits object.
  EXPECT_EQ(status_snapshot(st, now)["reset_credits"], Json({{"codex", nullptr}}));
  EXPECT_EQ(reduce_status(Json::object())["reset_credits"], Json::object());
}

TEST_F(SnapshotTest, ProjectNamesOnlyWhenShared) {
  fill();
  Json hidden = tokens_snapshot(st, "24h", false, now);
  EXPECT_FALSE(hidden.contains("projects"));
  Json shown = tokens_snapshot(st, "24h", true, now);
  ASSERT_EQ(shown["projects"].size(), 2U);
  std::set<Json> names;
  for (const Json& p : shown["projects"]) {
    // Every project row has four keys, and the name is only the last part of the path.
    EXPECT_EQ(p.size(), 4U);
    names.insert(p["project"]);
  }
  EXPECT_EQ(names, (std::set<Json>{"api", "site"}));

  // The local (UTC) day of token event "b", used to pick a rollup that contains it.
  std::string day = [&] {
    std::time_t t = static_cast<std::time_t>(now - 1800);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&t));
    return std::string(buf);
  }();
  for (bool share : {false, true}) {
    Json snaps = {tokens_snapshot(st, "7d", share, now), prompts_snapshot(st, now, 7, share),
                  rollup_snapshot(st, day, share)};
    std::vector<std::string> texts;
    strings(snaps, texts);
    // No string in any of the three snapshots contains '/', whether sharing is on or off, so full
    // paths never appear.
    for (const auto& t : texts) EXPECT_EQ(t.find('/'), std::string::npos) << t;
    std::set<std::string> paths;
    std::function<void(const Json&)> keys = [&](const Json& v) {
      if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) {
          paths.insert(it.key());
          keys(it.value());
        }
      if (v.is_array())
        for (const Json& x : v) keys(x);
    };
    keys(snaps);
    // Either project key appears somewhere exactly when sharing is on.
    EXPECT_EQ(paths.count("projects") + paths.count("project") > 0, share);
  }
}

TEST(SnapshotReduce, ProjectName) {
  struct Case {
    Json path;
    Json name;
  } cases[] = {{"/Users/x/work/api", "api"}, {"(unknown)", "(unknown)"}, {"", nullptr},
               {"/src/app/", nullptr},       {nullptr, nullptr},         {"plain", "plain"},
               {"C:\\work\\tool", "tool"}};
  // The name is the part after the last '/' or '\\'; a trailing separator, the empty string and
  // null give null, while "(unknown)" and a plain name pass unchanged.
  for (const auto& c : cases) EXPECT_EQ(project_name(c.path), c.name) << c.path;
}

TEST(SnapshotReduce, SavingsKeepTheLastFortyItemsWithListedKeysOnly) {
  Json api = {{"days", 30}, {"saved", 1.5}, {"internal", "x"}, {"items", Json::array()}};
  for (int i = 0; i < 45; ++i)
    api["items"].push_back({{"provider", "claude"}, {"win", "5h"}, {"peak", i}, {"turn", "t"}});
  // Of 45 items the last 40 are kept, so the first kept one has peak 5; the item key "turn" and
  // the top-level "internal" are dropped.
  Json s = reduce_savings(api);
  ASSERT_EQ(s["items"].size(), 40U);
  EXPECT_EQ(s["items"][0]["peak"], 5);
  EXPECT_EQ(s["items"][0], Json({{"provider", "claude"}, {"win", "5h"}, {"peak", 5}}));
  EXPECT_FALSE(s.contains("internal"));
  EXPECT_EQ(s["schema"], SCHEMA);

  api["items"] = Json::array();
  for (int i = 0; i < 40; ++i) api["items"].push_back({{"usd", i}});
  // Exactly 40 items are all kept.
  EXPECT_EQ(reduce_savings(api)["items"].size(), 40U);
}

TEST(SnapshotReduce, PromptRowsAndSeriesShapes) {
  Json api = {
      {"days", 7},
      {"items",
       Json::array(
           {{{"start", 1}, {"turn", "t1"}, {"session", "s"}, {"project", "/a/b"}, {"tip", "x"}}})},
      {"idle", Json::array({{{"last", 2}, {"session", "s"}}})}};
  // Without sharing only start and last survive; with sharing a project key is added, the last
  // path part or null when the row had none.
  Json off = reduce_prompts(api, false);
  EXPECT_EQ(off["items"][0], Json({{"start", 1}}));
  EXPECT_EQ(off["idle"][0], Json({{"last", 2}}));
  Json on = reduce_prompts(api, true);
  EXPECT_EQ(on["items"][0], Json({{"start", 1}, {"project", "b"}}));
  EXPECT_EQ(on["idle"][0], Json({{"last", 2}, {"project", nullptr}}));

  // No samples gives null, and so does a single sample with two values.
  EXPECT_TRUE(
      reduce_series({{"samples", Json::array()}, {"forecast", nullptr}}, "claude", "5h", "24h")
          .is_null());
  EXPECT_TRUE(
      reduce_series({{"samples", Json::array({Json::array({1, 2})})}, {"forecast", nullptr}},
                    "claude", "5h", "24h")
          .is_null());
  // Each sample is cut to its first two values, forecast keeps "used" and drops "rate", and
  // schema, provider, win and span are added.
  Json s = reduce_series({{"now", 5},
                          {"samples", Json::array({Json::array({1, 2, 3})})},
                          {"forecast", {{"used", 2}, {"rate", 9}}}},
                         "claude", "5h", "24h");
  EXPECT_EQ(s, Json({{"schema", 1},
                     {"provider", "claude"},
                     {"win", "5h"},
                     {"span", "24h"},
                     {"now", 5},
                     {"samples", Json::array({Json::array({1, 2})})},
                     {"forecast", {{"used", 2}}}}));
}

TEST_F(SnapshotTest, SeriesOfAWindowWithoutReadingsIsNull) {
  // A window with no readings gives null; an unsupported span such as "12h" throws instead.
  EXPECT_TRUE(series_snapshot(st, "claude", "5h", "24h", now).is_null());
  EXPECT_THROW(series_snapshot(st, "claude", "5h", "12h", now), std::invalid_argument);
}

TEST_F(SnapshotTest, DailyRollup) {
  // Under TZ=UTC the day is exactly 86400 seconds.
  auto [start, end] = day_bounds("2026-03-10");
  ASSERT_EQ(end - start, 86400);
  EXPECT_TRUE(rollup_snapshot(st, "2026-03-10").is_null());

  // A reading alone makes a rollup with no models.
  st.add_limit_sample("codex", "5h", start + 100, 12, start + 3600, "api");
  st.add_limit_sample("codex", "5h", start + 200, 30, start + 3600, "api");
  st.add_limit_sample("codex", "5h", end, 99, end + 3600, "api");  // the next day
  st.commit();
  Json r = rollup_snapshot(st, "2026-03-10");
  EXPECT_EQ(r["models"], Json::array());
  EXPECT_EQ(r["peaks"], Json::parse(R"([{"provider":"codex","win":"5h","peak_pct":30.0}])"));
  EXPECT_EQ(r["start"], start);
  EXPECT_EQ(r["day"], "2026-03-10");

  // Row "u" has no model and is listed with model ""; "late" lies at end and is left out.
  std::vector<store::TokenRow> rows = {
      {"u", start + 10, "claude", "s", std::nullopt, 1'000'000, 1'000'000, 0, 0, 5},
      {"o", start + 20, "claude", "s", "claude-opus-4", 1'000'000, 0, 0, 0, 0},
      {"c", start + 30, "codex", "s", "gpt-5", 10, 20, 30, 40, 50},
      {"late", end, "codex", "s", "gpt-5", 1, 1, 1, 1, 1}};
  store::MetaMap projects = {{"o", "/w/big"}};
  st.upsert_tokens(rows, &projects);
  // The balance at end is left out, while a Claude reading from the day before still supplies
  // claude_extra_used.
  st.add_credit("codex", "balance", start + 5, 10.0, "api");
  st.add_credit("codex", "balance", end, 5.0, "api");  // at the end: not this day's
  st.add_credit("claude", "extra_used", start - 86400, 700.0, "api");
  st.commit();
  r = rollup_snapshot(st, "2026-03-10", true);
  Json models = Json::parse(R"([
    {"provider":"claude","model":"","input":1000000,"output":1000000,"cache_read":0,
     "cache_write":0,"reasoning":5,"usd":18.0},
    {"provider":"claude","model":"claude-opus-4","input":1000000,"output":0,"cache_read":0,
     "cache_write":0,"reasoning":0,"usd":5.0},
    {"provider":"codex","model":"gpt-5","input":10,"output":20,"cache_read":30,
     "cache_write":40,"reasoning":50}])");
  EXPECT_EQ(r["models"], models);
  Json balances = Json::parse(R"({"claude_extra_used":700.0,"claude_extra_limit":null,
     "codex_balance":10.0,"currency":"USD","div":100.0})");
  EXPECT_EQ(r["balances"], balances);
  // Project tokens add input, output, cache_read and cache_write but not reasoning: the Codex row
  // gives 10 + 20 + 30 + 40 = 100, and rows without a path count as "(unknown)".
  Json shared = Json::parse(R"j([
    {"provider":"claude","project":"(unknown)","tokens":2000000},
    {"provider":"claude","project":"big","tokens":1000000},
    {"provider":"codex","project":"(unknown)","tokens":100}])j");
  EXPECT_EQ(r["projects"], shared);
  EXPECT_FALSE(rollup_snapshot(st, "2026-03-10", false).contains("projects"));
}

TEST(SnapshotDays, BoundsFollowTheLocalCalendar) {
  // In New York 2026-03-08 starts daylight time (23 hours) and 2026-11-01 ends it (25 hours); each
  // day must start at local midnight.
  testing::EnvGuard env({{"TZ", "America/New_York"}});
  tzset();
  struct Case {
    const char* day;
    double hours;
  } cases[] = {{"2026-03-08", 23}, {"2026-11-01", 25}, {"2026-06-01", 24}, {"2024-02-29", 24}};
  for (const auto& c : cases) {
    auto [start, end] = day_bounds(c.day);
    EXPECT_EQ((end - start) / 3600, c.hours) << c.day;
    std::time_t t = static_cast<std::time_t>(start);
    std::tm local{};
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_hour, 0) << c.day;
  }
  // Refused: a nonexistent Feb 29, months 13 and 00, a one-digit month, a two-digit year, trailing
  // text, empty and non-digit input.
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-1-01", "26-01-01", "2026-01-01x", "",
                          "2026-00-10", "abcd-ef-gh"})
    EXPECT_THROW(day_bounds(bad), std::invalid_argument) << bad;
  // TZ is cleared and re-read so later code does not keep New York time.
  unsetenv("TZ");
  tzset();
}

TEST(SnapshotReduce, AlertAndGuardShapes) {
  EXPECT_EQ(alert_snapshot("win:claude:5h", "warn", "claude", "T", "B", 5.5),
            Json({{"schema", 1},
                  {"key", "win:claude:5h"},
                  {"level", "warn"},
                  {"provider", "claude"},
                  {"title", "T"},
                  {"body", "B"},
                  {"ts", 5.5}}));
  // Only the claude entry is kept, and its stop_until is dropped.
  Json g = reduce_guard({{"claude", {{"provider", "claude"}, {"stop_until", 9}, {"warn_at", 80}}},
                         {"other", {{"provider", "x"}}}});
  EXPECT_EQ(g, Json({{"schema", 1}, {"claude", {{"provider", "claude"}, {"warn_at", 80}}}}));
  // Lowercase letters, digits and "_" are accepted; a slash, capitals and a 17-character name are
  // refused.
  EXPECT_TRUE(window_name_ok("7d_opus"));
  EXPECT_FALSE(window_name_ok("scope/5h"));
  EXPECT_FALSE(window_name_ok("ABC"));
  EXPECT_FALSE(window_name_ok("abcdefghijklmnopq"));
}

}  // namespace
}  // namespace quelm::sync::snapshot
