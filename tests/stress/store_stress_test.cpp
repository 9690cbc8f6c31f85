// The store under faults and load, through the built program: ingestion and
// rebuild killed with SIGKILL at random moments, a full disk, a write lock
// held by another connection, and hundreds of hooks started at once.
//
// Every test runs at two scales: quick (the default suite) and full, when
// QUELM_STRESS is set (CTest label "stress", run by scripts/stress). The
// figures each test reached are printed as "figure:" lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "small_disk.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::SmallDisk;

bool full_scale() {
  const char* v = std::getenv("QUELM_STRESS");
  return v && *v;
}

// The figures of one scale.
struct Scale {
  int64_t log_bytes;   // size of the generated log tree
  int log_files;       // files in it
  int ingest_rounds;   // fresh stores whose ingestion is killed ...
  int kills_a_round;   // ... this many times before it may finish
  int rebuild_kills;   // rebuilds killed, each followed by a normal ingest
  int hooks;           // status-line hooks and guard hooks started at once (each)
  double lock_hold_s;  // how long another connection holds the write lock
};

Scale scale() {
  if (full_scale()) return {24 << 20, 300, 10, 3, 15, 200, 12.0};
  return {2 << 20, 40, 2, 2, 2, 20, 6.0};
}

void figure(const std::string& name, double value) {
  std::cout << "figure: " << name << " = " << value << std::endl;
  ::testing::Test::RecordProperty(name, std::to_string(value));
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The environment the sandbox's runs get.
std::map<std::string, std::optional<std::string>> sandbox_env(const Sandbox& sb) {
  const char* path = std::getenv("PATH");
  return {{"HOME", sb.home().string()},
          {"QUELM_HOME", sb.data().string()},
          {"XDG_DATA_HOME", std::nullopt},
          {"PATH", testing::fakes_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
}

// Starts `quelm args...` in the sandbox, its output appended to `out`, its
// standard input read from `in` when given.
std::unique_ptr<process::Child> start(const Sandbox& sb, const std::vector<std::string>& args,
                                      const fs::path& out,
                                      const std::optional<fs::path>& in = std::nullopt) {
  process::Child::Spawn spec;
  spec.argv = {testing::quelm_bin()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = sandbox_env(sb);
  spec.pipe_stdin = false;
  spec.stdin_file = in;
  spec.pipe_stdout = false;
  spec.stdout_file = out;
  return std::make_unique<process::Child>(spec);
}

// Runs `quelm args...` and sends it SIGKILL after `delay` seconds. True when
// the kill landed (the program was still running).
bool run_and_kill(const Sandbox& sb, const std::vector<std::string>& args, double delay) {
  auto child = start(sb, args, sb.dir / "killed.out");
  const double until = seconds() + delay;
  while (seconds() < until) {
    if (child->poll()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child->pid(), SIGKILL);
  const int ws = child->wait();
  return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
}

// PRAGMA integrity_check of the sandbox's store, "ok" when sound.
std::string integrity(const fs::path& db) {
  store::Db conn(db.string(), store::Db::Mode::ReadWriteCreate);
  auto s = conn.prepare("PRAGMA integrity_check");
  std::string out;
  while (s.step()) out += (out.empty() ? "" : "; ") + s.col_text(0);
  return out;
}

// A tree of generated logs in the sandbox's home and the token totals that
// the store must hold once all of it is read (bench/loggen, bench/storecheck).
struct Logs {
  const Sandbox& sb;
  fs::path expected = sb.dir / "expected.json";

  explicit Logs(const Sandbox& s, const Scale& sc) : sb(s) {
    auto r = process::run({QUELM_LOGGEN, "--home", sb.home().string(), "--bytes",
                           std::to_string(sc.log_bytes), "--files", std::to_string(sc.log_files),
                           "--expected", expected.string()});
    if (!r.ok()) throw std::runtime_error("loggen failed: " + r.err);
  }

  // Empty when the store holds exactly the expected events and offsets,
  // else storecheck's report.
  std::string mismatch() const {
    auto r =
        process::run({QUELM_STORECHECK, "--db", sb.db().string(), "--expected", expected.string()});
    return r.ok() ? "" : r.out + r.err;
  }
};

// Removes the store and its log files, for a fresh start.
void remove_store(const Sandbox& sb) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(sb.db().string() + suffix);
}

// Completes an ingestion pass and checks the result against the generator's.
void finish_and_check(const Sandbox& sb, const Logs& logs, const std::string& when) {
  auto done = sb.run({"ingest", "--all"});
  ASSERT_EQ(done.exit_code, 0) << when << ": " << done.err;
  EXPECT_EQ(logs.mismatch(), "") << when;
  EXPECT_EQ(integrity(sb.db()), "ok") << when;
}

class StoreStress : public ::testing::Test {
 protected:
  Sandbox sb;
  Scale sc = scale();
  // Fixed, so that a failing run can be repeated; printed with the figures.
  std::mt19937 rng{20261217};

  double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); }

  // Wall time of a complete `quelm args...`, which must succeed.
  double timed(const std::vector<std::string>& args) {
    const double t0 = seconds();
    auto r = sb.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return seconds() - t0;
  }
};

// SIGKILL at any moment of an ingestion pass (opening a new store, reading,
// between and inside commits) leaves a sound store, and the next complete
// pass reaches exactly the token events of the logs: nothing lost, nothing
// counted twice.
TEST_F(StoreStress, IngestKilledAtRandomMoments) {
  Logs logs(sb, sc);
  const double full = timed({"ingest", "--all"});
  ASSERT_EQ(logs.mismatch(), "");
  figure("ingest_seconds", full);
  int landed = 0, tries = 0;
  for (int round = 0; round < sc.ingest_rounds; ++round) {
    remove_store(sb);
    for (int k = 0; k < sc.kills_a_round; ++k) {
      // The first kill of a fresh store lands within the pass; later ones,
      // on a pass that resumes, may come after its end.
      const double delay = full * (k == 0 ? uniform(0.02, 0.7) : uniform(0.0, 0.6));
      ++tries;
      landed += run_and_kill(sb, {"ingest", "--all"}, delay);
      ASSERT_EQ(integrity(sb.db()), "ok") << "round " << round << ", kill " << k;
    }
    finish_and_check(sb, logs, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
  figure("ingest_kills_landed", landed);
  figure("ingest_kills_tried", tries);
  EXPECT_GE(landed, sc.ingest_rounds);
}

// A rebuild deletes the derived rows, commits, and reads everything again:
// killed anywhere, the store stays sound and a normal pass afterwards
// reaches the same token events as an uninterrupted rebuild.
TEST_F(StoreStress, RebuildKilledAtRandomMoments) {
  Logs logs(sb, sc);
  ASSERT_EQ(sb.run({"ingest", "--all"}).exit_code, 0);
  const double full = timed({"rebuild", "--yes", "--all"});
  ASSERT_EQ(logs.mismatch(), "") << "after a whole rebuild";
  figure("rebuild_seconds", full);
  int landed = 0;
  for (int k = 0; k < sc.rebuild_kills; ++k) {
    landed += run_and_kill(sb, {"rebuild", "--yes", "--all"}, full * uniform(0.02, 0.9));
    ASSERT_EQ(integrity(sb.db()), "ok") << "kill " << k;
    finish_and_check(sb, logs, "after kill " + std::to_string(k));
    if (HasFailure()) return;
  }
  figure("rebuild_kills_landed", landed);
  EXPECT_GE(landed, 1);
}

// The data folder fills up in the middle of a first pass: the pass fails
// with a message that names the file, what it committed stays sound, the
// hooks still answer, and once there is room again the next pass reaches
// exactly the token events of the logs.
TEST_F(StoreStress, DiskFullDuringIngestion) {
  Logs logs(sb, sc);
  SmallDisk disk(sb.data(), "320k");
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.error()
                 << "); this needs root with CAP_SYS_ADMIN";
  // A store that exists already: ingestion writes it in place, through its
  // write-ahead log (a first pass builds a new store aside instead).
  { store::Store st(sb.db()); }
  auto full = sb.run({"ingest", "--all"});
  EXPECT_EQ(full.exit_code, 1) << full.out;
  EXPECT_NE(full.err.find(sb.db().string() + ": database or disk is full"), std::string::npos)
      << full.err;
  EXPECT_EQ(integrity(sb.db()), "ok");
  EXPECT_NE(logs.mismatch(), "");  // it did stop short

  // With not a byte left in the folder, the hooks still answer with one line
  // and status 0: the status line either stored its reading (in room the
  // write-ahead log already had) or names the error; the guard lets the step
  // go ahead. Reading commands still read.
  {
    std::ofstream filler(sb.data() / "filler", std::ios::binary);
    const std::string block(4096, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }
  const std::string in = R"({"session_id":"s-full","cost":{"total_cost_usd":0.5}})";
  auto line = sb.run({"statusline"}, in);
  EXPECT_EQ(line.exit_code, 0);
  ASSERT_FALSE(line.out.empty());
  EXPECT_EQ(line.out.find('\n'), line.out.size() - 1) << line.out;
  bool stored = false;
  {
    store::Store st(sb.db(), store::Access::ReadOnly);
    auto s = st.conn().prepare("SELECT COUNT(*) FROM cost_samples WHERE session = 's-full'");
    stored = s.step() && s.col_int(0) == 1;
  }
  EXPECT_NE(stored, line.out == "quelm: DatabaseError\n") << line.out;
  std::cout << "figure: status line with the disk full: " << line.out
            << "figure: its reading stored: " << stored << std::endl;
  auto guard = sb.run({"guard", "--hook"}, "{}");
  EXPECT_EQ(guard.exit_code, 0) << guard.err;
  EXPECT_EQ(guard.out + guard.err, "");
  auto status = sb.run({"status", "--no-ingest"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(integrity(sb.db()), "ok");

  fs::remove(sb.data() / "filler");
  ASSERT_TRUE(disk.grow("256m"));
  finish_and_check(sb, logs, "after the disk has room again");
}

// Another connection holds the write lock (BEGIN IMMEDIATE) while hooks and
// reading commands run. Reads never wait for it. The hooks wait at most
// store::HOOK_LOCK_WAIT_MS: the guard still blocks at its 97 % reading, the
// status line prints its line from what the store holds and spools its
// readings, which the next writer takes in. A status run with ingestion
// waits up to the 10-second busy timeout, and fails naming the file when the
// lock is held longer.
TEST_F(StoreStress, HooksAndReadsWhileAnotherConnectionHoldsTheWriteLock) {
  const double now = util::now();
  {
    store::Store st(sb.db());
    st.add_limit_sample("claude", "5h", now - 5, 97, now + 3600, "api");
  }
  testing::write_file(sb.dir / "hook.json",
                      R"({"session_id":"s-lock","cost":{"total_cost_usd":0.5},)"
                      R"("rate_limits":{"five_hour":{"used_percentage":97.5,"resets_at":)" +
                          std::to_string(now + 3600) + "}}}");
  store::Db holder(sb.db().string(), store::Db::Mode::ReadWriteCreate);
  holder.begin_write();
  const double held_at = seconds();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(sc.lock_hold_s));
    holder.commit();
  });

  struct Run {
    std::string name;
    std::unique_ptr<process::Child> child;
    double ended = 0;
    int status = -1;
  };
  std::vector<Run> runs;
  auto run = [&](const std::string& name, const std::vector<std::string>& args, bool stdin_json) {
    Run r;
    r.name = name;
    r.child = start(sb, args, sb.dir / (name + ".out"),
                    stdin_json ? std::optional<fs::path>(sb.dir / "hook.json") : std::nullopt);
    runs.push_back(std::move(r));
  };
  run("statusline", {"statusline"}, true);
  run("guard", {"guard", "--hook"}, false);
  run("status_no_ingest", {"status", "--no-ingest"}, false);
  run("tokens_no_ingest", {"tokens", "--no-ingest"}, false);
  run("status", {"status"}, false);
  for (size_t done = 0; done < runs.size();) {
    for (auto& r : runs) {
      if (r.ended > 0) continue;
      if (auto status = r.child->poll()) {
        r.ended = seconds() - held_at;
        r.status = *status;
        ++done;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  release.join();
  auto out = [&](const Run& r) { return testing::read_file(sb.dir / (r.name + ".out")); };
  for (const auto& r : runs) figure("lock_held_" + r.name + "_seconds", r.ended);

  const bool timed_out = sc.lock_hold_s > store::BUSY_TIMEOUT_MS / 1000.0;
  const Run &line = runs[0], &guard = runs[1], &status_ro = runs[2], &tokens = runs[3],
            &status = runs[4];
  EXPECT_EQ(status_ro.status, 0) << out(status_ro);
  EXPECT_EQ(tokens.status, 0) << out(tokens);
  EXPECT_LT(status_ro.ended, sc.lock_hold_s) << "a read waited for the write lock";
  // The hooks answer within their short wait (and the sanitizer build's
  // start-up), long before the lock is given back.
  EXPECT_EQ(line.status, 0);
  EXPECT_NE(out(line).find("5h 97%"), std::string::npos) << out(line);
  EXPECT_LT(line.ended, sc.lock_hold_s * 0.9);
  EXPECT_EQ(guard.status, 2) << out(guard);  // blocks at 97 %
  EXPECT_LT(guard.ended, sc.lock_hold_s * 0.9);
  if (timed_out) {
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(out(status).find(sb.db().string() + ": database is locked"), std::string::npos)
        << out(status);
  } else {
    EXPECT_EQ(status.status, 0) << out(status);
  }
  // The next writer takes in what the status line spooled.
  {
    store::Store st(sb.db());
    st.begin();
    st.commit();
    auto cost = st.conn().prepare("SELECT COUNT(*) FROM cost_samples WHERE session = 's-lock'");
    EXPECT_TRUE(cost.step() && cost.col_int(0) == 1);
    auto reading = st.conn().prepare(
        "SELECT COUNT(*) FROM limit_samples WHERE source = 'statusline' AND used_pct = 97.5");
    EXPECT_TRUE(reading.step() && reading.col_int(0) == 1);
  }
  EXPECT_EQ(integrity(sb.db()), "ok");
}

// Hundreds of status-line hooks (each with a session of its own and a
// higher reading than the one before) and guard hooks start at the same
// moment on one store. Every hook answers properly, the store stays sound,
// every session's cost reading is stored, and so is the highest reading.
TEST_F(StoreStress, HooksStartedAllAtOnce) {
  const double now = util::now();
  const double resets = std::floor(now) + 3600;
  {
    store::Store st(sb.db());
    st.add_limit_sample("claude", "5h", now - 60, 95.5, resets, "statusline");
  }
  const int n = sc.hooks;
  for (int i = 0; i < n; ++i) {
    // Every reading is at least 96 %, so the guard blocks whichever it sees.
    Json in = {{"session_id", "s-" + std::to_string(i)},
               {"cost", {{"total_cost_usd", 0.25 + i}}},
               {"rate_limits",
                {{"five_hour", {{"used_percentage", 96 + i * 0.01}, {"resets_at", resets}}}}}};
    testing::write_file(sb.dir / "in" / (std::to_string(i) + ".json"), json::dump(in));
  }
  fs::create_directories(sb.dir / "out");
  struct Hook {
    fs::path out;
    std::unique_ptr<process::Child> child;
    double started = 0, took = -1;
    int status = -1;
  };
  std::vector<Hook> lines(static_cast<size_t>(n)), guards(static_cast<size_t>(n));
  const double t0 = seconds();
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    Hook& line = lines[static_cast<size_t>(i)];
    line.out = sb.dir / "out" / ("line-" + k);
    line.started = seconds();
    line.child = start(sb, {"statusline"}, line.out, sb.dir / "in" / (k + ".json"));
    Hook& guard = guards[static_cast<size_t>(i)];
    guard.out = sb.dir / "out" / ("guard-" + k);
    guard.started = seconds();
    guard.child = start(sb, {"guard", "--hook"}, guard.out);
  }
  // Each hook's own time, from its start to its end.
  double slowest_line = 0, slowest_guard = 0;
  for (int left = 2 * n; left > 0;) {
    for (auto* hooks : {&lines, &guards}) {
      for (Hook& h : *hooks) {
        if (h.took >= 0) continue;
        if (auto status = h.child->poll()) {
          h.took = seconds() - h.started;
          h.status = *status;
          double& slowest = hooks == &lines ? slowest_line : slowest_guard;
          slowest = std::max(slowest, h.took);
          --left;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int bad_lines = 0, bad_guards = 0;
  for (int i = 0; i < n; ++i) {
    const Hook& line = lines[static_cast<size_t>(i)];
    const std::string printed = testing::read_file(line.out);
    if (line.status != 0 || printed.rfind("5h 9", 0) != 0) {
      ++bad_lines;
      ADD_FAILURE() << "status line " << i << " (status " << line.status << "): " << printed;
    }
    const Hook& guard = guards[static_cast<size_t>(i)];
    const std::string said = testing::read_file(guard.out);
    if (guard.status != 2 || said.rfind("quelm guard: the claude 5h window is at 9", 0) != 0) {
      ++bad_guards;
      ADD_FAILURE() << "guard " << i << " (status " << guard.status << "): " << said;
    }
  }
  figure("hooks_slowest_statusline_seconds", slowest_line);
  figure("hooks_slowest_guard_seconds", slowest_guard);
  figure("hooks_at_once", 2 * n);
  figure("hooks_all_done_seconds", seconds() - t0);
  EXPECT_EQ(bad_lines + bad_guards, 0);

  EXPECT_EQ(integrity(sb.db()), "ok");
  store::Store st(sb.db(), store::Access::ReadOnly);
  auto costs = st.conn().prepare("SELECT COUNT(DISTINCT session) FROM cost_samples");
  ASSERT_TRUE(costs.step());
  EXPECT_EQ(costs.col_int(0), n);
  auto top = st.conn().prepare(
      "SELECT COUNT(*) FROM limit_samples WHERE provider = 'claude' AND win = '5h' AND "
      "used_pct = ?");
  top.bind(1, 96 + (n - 1) * 0.01);
  ASSERT_TRUE(top.step());
  EXPECT_EQ(top.col_int(0), 1);
}

}  // namespace
}  // namespace quelm
