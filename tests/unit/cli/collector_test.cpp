/*
 * Tests the collector. It covers the status lines derived from the heartbeat and from a pending
 * store upgrade, the stepwise upgrade alongside another writer, ingest keeping token sums exact,
 * which poll messages get logged, and collector_loop. The Loop fixture puts HOME, QUELM_HOME, PATH
 * and the poller binary inside a temporary directory, and supplies wait, clock and sink functions.
 * As a result, timing is checked through the list of requested waits rather than real sleeps.
 * collect_cycle is also called directly, with extra steps hooked in through set_cycle_steps.
 */
#include "quelm/cli/collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quelm/base/error.hpp"
#include "quelm/base/util.hpp"
#include "quelm/cli/driver.hpp"
#include "quelm/store/token_sums.hpp"
#include "testing.hpp"
#include "token_history.hpp"

namespace quelm::cli {
namespace {

// Up to 300 s the age shows as whole seconds, cut down, so 12.9 gives 12s. Above 300 s it counts
// as not running and the age goes through fmt_dur, so 301 gives 5m.
TEST(CollectorLine, ByHeartbeatAge) {
  testing::TempDir dir;
  store::Store st{dir / "quelm.db"};
  const double now = 1750000000;
  EXPECT_EQ(
      collector_line(st, now),
      "collector: never run (samples only accrue while `watch`/statusline run) -> `quelm daemon "
      "install`");
  struct Case {
    double age;
    const char* line;
  } cases[] = {
      {301,
       "collector: NOT running (last heartbeat 5m ago): data has a gap -> `quelm daemon status`"},
      {90061,
       "collector: NOT running (last heartbeat 1d01h ago): data has a gap -> `quelm daemon "
       "status`"},
      {300, "collector: running (heartbeat 300s ago)"},
      {12.9, "collector: running (heartbeat 12s ago)"},
  };
  for (const auto& c : cases) {
    st.kv_set("collector_heartbeat", now - c.age);
    EXPECT_EQ(collector_line(st, now), c.line) << c.age;
  }
}

// A file made before the token sums and the poller-readings index: status
// says an upgrade is pending until the collector's steps have done it, and
// every step releases the write lock to another writer.
TEST(Upgrade, RunsInStepsThatLetOtherWritersIn) {
  testing::TempDir dir;
  const auto path = dir / "quelm.db";
  {
    // Builds the old layout by hand: two tables with no token_sums, 3000 token events with inputs
    // 1 to 3000, and 3000 limit samples, every hundredth of them from api.
    store::Db db(path.string(), store::Db::Mode::ReadWriteCreate);
    db.exec(
        "CREATE TABLE limit_samples (ts REAL NOT NULL, provider TEXT NOT NULL, win TEXT NOT NULL, "
        "used_pct REAL NOT NULL, resets_at REAL, source TEXT NOT NULL, PRIMARY KEY (provider, "
        "win, ts)); CREATE TABLE token_events (id TEXT PRIMARY KEY, ts REAL NOT NULL, provider "
        "TEXT NOT NULL, session TEXT, model TEXT, input INTEGER NOT NULL DEFAULT 0, output "
        "INTEGER NOT NULL DEFAULT 0, cache_read INTEGER NOT NULL DEFAULT 0, cache_write INTEGER "
        "NOT NULL DEFAULT 0, reasoning INTEGER NOT NULL DEFAULT 0);"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3000) "
        "INSERT INTO token_events (id, ts, provider, input) SELECT 'e' || i, 1750000000 + i, "
        "'claude', i FROM k;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3000) "
        "INSERT INTO limit_samples SELECT 1750000000 + i, 'claude', '5h', 1, NULL, "
        "CASE WHEN i % 100 = 0 THEN 'api' ELSE 'statusline' END FROM k;");
  }
  store::Store st(path);
  const double now = 1750010000;
  // With no heartbeat the line points to installing the daemon. With one 10 s old, the collector
  // counts as running and the line says it finishes the work.
  EXPECT_EQ(upgrade_line(st, now),
            "store: upgrade of this file pending (3,000 token events to add up, poller readings "
            "to index): the collector does it in short steps (`quelm daemon install`)");
  st.kv_set("collector_heartbeat", now - 10);
  st.commit();
  EXPECT_EQ(upgrade_line(st, now),
            "store: upgrade of this file pending (3,000 token events to add up, poller readings "
            "to index): the collector finishes it in short steps");

  // Another writer keeps writing while the upgrade runs: it gets the lock
  // between steps, never waiting the busy timeout out.
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // A second Store commits every 5 ms while the upgrade runs. Its commits can only land if
  // upgrade_some gives the lock back between steps.
  std::thread other([&] {
    store::Store w(path);
    for (int k = 0; !stop; ++k) {
      w.kv_set("other", k);
      w.commit();
      ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  bool done = false;
  // upgrade_some gets 0.05 per call and returns true once nothing is left; the loop allows at most
  // 50 calls.
  for (int cycle = 0; cycle < 50 && !done; ++cycle) done = upgrade_some(st, 0.05);
  stop = true;
  other.join();
  EXPECT_TRUE(done);
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(upgrade_line(st, now), std::nullopt);
  auto s = st.conn().prepare("SELECT sum(input), sum(n) FROM token_sums");
  ASSERT_TRUE(s.step());
  // The sums must cover every event: inputs 1 to 3000 add up to 3000*3001/2 = 4501500, and n
  // counts 3000 events.
  EXPECT_EQ(s.col_int(0), 3000 * 3001 / 2);
  EXPECT_EQ(s.col_int(1), 3000);
}

// A first pass leaves its events to be added up at its end; the sums come out
// ready and exact, and later passes keep them so event by event.
TEST(Ingest, FirstPassAddsItsEventsUpAtTheEnd) {
  testing::TempDir dir;
  // HOME points at the temporary directory, so ingest reads the log written below it.
  testing::EnvGuard env({{"HOME", dir.path().string()}});
  const auto log = dir / ".claude/projects/-work-app/s1.jsonl";
  // k sets the input tokens and the request and message ids. The session is s0 to s2 by k % 3, and
  // the minute runs from 10 to 59 by k % 50.
  auto line = [](int k, const char* cwd) {
    return "{\"timestamp\":\"2026-11-01T10:" + std::to_string(10 + k % 50) + ":00Z\",\"cwd\":\"" +
           std::string(cwd) + "\",\"sessionId\":\"s" + std::to_string(k % 3) +
           "\",\"requestId\":\"r" + std::to_string(k) + "\",\"message\":{\"id\":\"m" +
           std::to_string(k) +
           "\",\"model\":\"claude-x\",\"usage\":{\"input_tokens\":" + std::to_string(k) +
           ",\"output_tokens\":7}}}\n";
  };
  std::string text;
  for (int k = 0; k < 300; ++k) text += line(k, k % 2 ? "/work/app" : "/work/lib");
  testing::write_file(log, text);
  store::Store st(dir / "quelm.db");
  // This first run starts from an empty store and must leave the sums ready and equal to the
  // events, 300 in all.
  run_ingest(st, std::nullopt, 1800000000);
  EXPECT_EQ(store::token_sums_state(st.conn()), store::TokenSumsState::Ready);
  EXPECT_EQ(testing::sums_mismatch(st.conn()), "");
  auto n = st.conn().prepare("SELECT sum(n) FROM token_sums");
  ASSERT_TRUE(n.step());
  EXPECT_EQ(n.col_int(0), 300);
  // Two more lines, one of them with a new cwd, are taken in by a later pass, and the sums must
  // still match event by event.
  testing::append_file(log, line(300, "/work/app") + line(301, "/work/new"));
  run_ingest(st, std::nullopt, 1800000000);
  EXPECT_EQ(testing::sums_mismatch(st.conn()), "");
}

// No message, empty text, and texts made only of ok or throttled notes from the listed sources are
// not logged. Sign-in or timeout problems are logged, as are the same notes after a longer source
// name.
TEST(WorthLogging, OnlyProblemsCount) {
  struct Case {
    std::optional<std::string> msg;
    bool worth;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"claude api: ok", false},
      {"claude api: ok; codex api: throttled, next in 42s", false},
      {"codex api: ok (3 resets available)", false},
      {"claude api: Claude sign-in expired", true},
      {"claude api: ok; codex api: no response (timeout or not logged in)", true},
      // "ok" deep inside a failure text is no success note.
      {"claude api: request failed: token not ok", true},
      {"; claude api: ok; ", false},
      {"a-much-longer-name: ok", true},
      {"some-longer-source: throttled", true},
  };
  for (const auto& c : cases) EXPECT_EQ(worth_logging(c.msg), c.worth) << c.msg.value_or("<none>");
}

// A loop run against a store in a temporary data directory, with no logs to
// ingest and no Codex binary to poll; waits are recorded instead of slept.
class Loop : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The poller binary and PATH point at paths that were never created, so no outside program can
  // be found.
  testing::EnvGuard env{{"HOME", (dir / "home").string()},
                        {"QUELM_HOME", (dir / "data").string()},
                        {"QUELM_CODEX_BIN", (dir / "no-codex").string()},
                        {"PATH", (dir / "empty").string()}};
  // lines collects the sink output, waits collects every requested wait, and clock moves forward
  // by each wait, so the loop sees simulated time.
  std::vector<std::string> lines;
  std::vector<double> waits;
  double clock = 0;

  // Options that stop the loop at its `max_waits`-th wait.
  LoopOptions options(size_t max_waits) {
    LoopOptions o;
    o.db_path = (dir / "quelm.db").string();
    o.sink = [this](const std::string& l) { lines.push_back(l); };
    // Returning true stops the loop, so it ends on its max_waits-th wait.
    o.wait = [this, max_waits](double s) {
      waits.push_back(s);
      clock += s;
      return waits.size() >= max_waits;
    };
    o.clock = [this] { return clock; };
    return o;
  }

  size_t count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// One cycle then one 30 s wait, the default interval. Calibration runs on the first cycle and
// again only once calibration_ts is more than 12 hours old, 43300 s here.
TEST_F(Loop, CycleWritesHeartbeatAndCalibratesTwiceADayAtMost) {
  CollectorSettings s;
  collector_loop(s, options(1));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("quelm collector started pid=", 0), 0u);
  EXPECT_NE(lines[0].find(" interval=30s"), std::string::npos);
  EXPECT_EQ(waits, std::vector<double>{30});

  store::Store st{dir / "quelm.db"};
  const double now = util::now();
  // The heartbeat holds real time, not the fixture clock, so it is compared against util::now
  // within 60 s.
  EXPECT_NEAR(*json::number(*st.kv_get("collector_heartbeat")), now, 60);
  auto calibrated = json::number(*st.kv_get("calibration_ts"));
  ASSERT_TRUE(calibrated);
  // A second cycle straight away must leave calibration_ts unchanged.
  collect_cycle(st, s);
  EXPECT_EQ(json::number(*st.kv_get("calibration_ts")), calibrated);
  st.kv_set("calibration_ts", now - 43300);
  st.commit();
  collect_cycle(st, s);
  EXPECT_GT(*json::number(*st.kv_get("calibration_ts")), now - 43300);
}

// A defer hook that returns true skips the whole cycle, with no after hook and no heartbeat, but
// the loop still waits one interval each time.
TEST_F(Loop, DeferSkipsTheCycle) {
  CollectorSettings s;
  s.interval = 12;
  auto o = options(2);
  int after_calls = 0;
  o.defer = [](store::Store&) { return true; };
  o.after = [&](store::Store&) { ++after_calls; };
  collector_loop(s, o);
  EXPECT_EQ(waits, (std::vector<double>{12, 12}));
  EXPECT_EQ(after_calls, 0);
  store::Store st{dir / "quelm.db"};
  EXPECT_FALSE(st.kv_get("collector_heartbeat"));
}

TEST_F(Loop, FailedCycleIsLoggedAndWaitsLonger) {
  CollectorSettings s;
  s.interval = 45;
  auto o = options(4);
  o.after = [](store::Store&) { throw Error("DatabaseError", "database is locked"); };
  collector_loop(s, o);
  // Every after call throws and the interval is 45. The four waits go 30, 45, 30, 45, with two
  // failures logged.
  EXPECT_EQ(waits, (std::vector<double>{30, 45, 30, 45}));
  ASSERT_EQ(count("cycle failed:"), 2u);
  const std::string& failed = lines[1];
  EXPECT_NE(failed.find(" cycle failed:\n"), std::string::npos) << failed;
  // The failure entry is a header line ending in "cycle failed:", and its last line is the error
  // kind and message joined by a colon.
  EXPECT_EQ(failed.substr(failed.rfind('\n') + 1), "DatabaseError: database is locked");

  waits.clear();
  lines.clear();
  s.interval = 5;
  collector_loop(s, options(2));
  // With interval 5, a good cycle waits 5, which shows the 30 above is longer than such an
  // interval.
  EXPECT_EQ(waits, (std::vector<double>{5, 5}));  // a good cycle waits one interval
}

// A 1000 s interval and six cycles. The after hook clears codex_api_next_ok, so each cycle polls
// again and hits the same missing binary.
TEST_F(Loop, RepeatedPollProblemLoggedOncePerHour) {
  CollectorSettings s;
  s.poll_codex = true;
  s.interval = 1000;
  auto o = options(6);
  // Let every cycle poll again, so each one reports the same problem.
  o.after = [](store::Store& st) {
    st.kv_del("codex_api_next_ok");
    st.commit();
  };
  collector_loop(s, o);
  // Cycles at 0, 1000, ..., 5000: logged at 0, then at 4000 (more than an hour later).
  EXPECT_EQ(count("codex api: "), 2u);
  for (const auto& l : lines) {
    if (l.find("codex api: ") != std::string::npos) {
      // In every line that reports the problem, the message starts at character 20, after the
      // prefix the loop writes.
      EXPECT_EQ(l.substr(20, 11), "codex api: ") << l;
    }
  }
}

// A real StopEvent replaces the injected wait. Setting it must cut the hour-long wait short so the
// thread ends after one cycle, and the event stays set afterwards.
TEST_F(Loop, StopEventEndsAWait) {
  CollectorSettings s;
  s.interval = 3600;
  StopEvent stop;
  LoopOptions o;
  o.stop = &stop;
  o.db_path = (dir / "quelm.db").string();
  std::atomic<int> cycles{0};
  o.after = [&](store::Store&) { ++cycles; };
  o.sink = [](const std::string&) {};
  std::thread t([&] { collector_loop(s, o); });
  while (cycles == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.set();
  t.join();
  EXPECT_EQ(cycles, 1);
  EXPECT_TRUE(stop.wait(100));
}

// Hooked steps run inside collect_cycle and their exceptions stay there, so the heartbeat is still
// written. In the first cycle, with no alerts fired and sync off, only task_step is called.
TEST_F(Loop, HookedStepsRunAndTheirErrorsStayInside) {
  std::vector<std::string> calls;
  CycleSteps steps;
  steps.task_step = [&](store::Store&, double, bool) {
    calls.push_back("task");
    throw std::runtime_error("queue broken");
  };
  steps.relay_alerts = [&](store::Store&, const std::vector<forecast::alerts::Alert>& fired) {
    calls.push_back("relay " + std::to_string(fired.size()));
  };
  steps.sync_step = [&](store::Store&) {
    calls.push_back("sync");
    throw std::runtime_error("offline");
  };
  set_cycle_steps(steps);
  store::Store st{dir / "quelm.db"};
  CollectorSettings s;
  collect_cycle(st, s);
  EXPECT_EQ(calls, std::vector<std::string>{"task"});
  EXPECT_TRUE(st.kv_get("collector_heartbeat"));

  calls.clear();
  st.kv_set("sync_enabled", true);
  const double now = util::now();
  // A 5h sample at 99.5 percent, one minute old, makes the cycle fire alerts, so relay_alerts runs
  // too, and sync_step runs once sync_enabled is set.
  st.add_limit_sample("claude", "5h", now - 60, 99.5, now + 3600, "statusline");
  st.commit();
  auto r = collect_cycle(st, s);
  // Installed steps stay in place until replaced, so they are cleared before any assertion can end
  // the test.
  set_cycle_steps({});
  ASSERT_FALSE(r.fired.empty());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"task", "relay " + std::to_string(r.fired.size()), "sync"}));
}

}  // namespace
}  // namespace quelm::cli
