// Imports under faults, through the built program: a full disk and SIGKILL
// at random moments leave the store sound and holding either none of a
// file's rows or all of them (one transaction per file).
//
// Quick scale in the default suite, full scale with QUELM_STRESS set; the
// figures reached are printed as "figure:" lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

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

// Token events in the imported file, and kills tried.
int events() { return full_scale() ? 300000 : 20000; }
int kills() { return full_scale() ? 12 : 3; }

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An export of another machine: a reading, a cost reading and `n` token
// events with projects.
fs::path write_export(const Sandbox& sb, int n) {
  const double now = util::now();
  std::string text =
      R"({"quelm_export":1,"schema":1,"device_id":"0000000000000abc","created":"x","since":0,"projects":true})"
      "\n";
  text += R"({"t":"limit","provider":"claude","win":"5h","ts":)" + std::to_string(now - 60) +
          R"(,"used_pct":50,"resets_at":)" + std::to_string(now + 3600) + "}\n";
  text += R"({"t":"cost","ts":)" + std::to_string(now - 60) +
          R"(,"session":"s","cost":2})"
          "\n";
  for (int i = 0; i < n; ++i)
    text += R"({"id":"claude:other:)" + std::to_string(i) + R"(","ts":)" +
            std::to_string(now - 86400 + i % 80000) +
            R"(,"provider":"claude","session":"s","model":"claude-sonnet","input":)" +
            std::to_string(i % 1000) + R"(,"output":7,"t":"token","project":"/home/o/p)" +
            std::to_string(i % 40) + "\"}\n";
  fs::path file = sb.dir.path() / "other.ndjson";
  testing::write_file(file, text);
  return file;
}

struct Rows {
  int64_t tokens = 0, limits = 0, costs = 0;
  std::string integrity;
};

Rows rows_of(const fs::path& db) {
  store::Db conn(db.string(), store::Db::Mode::ReadWriteCreate);
  Rows r;
  auto count = [&](const char* sql) {
    auto s = conn.prepare(sql);
    return s.step() ? s.col_int(0) : -1;
  };
  r.tokens = count("SELECT COUNT(*) FROM token_events");
  r.limits = count("SELECT COUNT(*) FROM limit_samples");
  r.costs = count("SELECT COUNT(*) FROM cost_samples");
  auto s = conn.prepare("PRAGMA integrity_check");
  while (s.step()) r.integrity += (r.integrity.empty() ? "" : "; ") + s.col_text(0);
  return r;
}

// A store of this machine with one row of its own.
void own_store(const Sandbox& sb) {
  store::Store st(sb.db());
  st.add_cost_sample(util::now() - 100, "mine", 1);
}

// The disk fills up in the middle of the file: the import fails naming the
// file and the database, the store is as it was, and once there is room the
// same file imports whole.
TEST(ExchangeStress, DiskFullDuringImport) {
  Sandbox sb;
  const fs::path file = write_export(sb, events());
  SmallDisk disk(sb.data(), "320k");
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.error()
                 << "); this needs root with CAP_SYS_ADMIN";
  own_store(sb);
  const Rows before = rows_of(sb.db());
  auto full = sb.run({"import", file.string()});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err, file.string() + ": " + sb.db().string() + ": database or disk is full\n");
  const Rows after = rows_of(sb.db());
  EXPECT_EQ(after.integrity, "ok");
  EXPECT_EQ(after.tokens, before.tokens);
  EXPECT_EQ(after.limits, before.limits);
  EXPECT_EQ(after.costs, before.costs);

  ASSERT_TRUE(disk.grow("512m"));
  auto done = sb.run({"import", file.string()});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, file.string() + ": added limit_samples=1, cost_samples=1, token_events=" +
                          std::to_string(events()) + "\n");
  std::cout << "figure: disk full during an import of " << events()
            << " token events: " << full.err;
}

// SIGKILL anywhere in an import: the store stays sound and holds the file
// whole or not at all; a complete import afterwards adds exactly the rest.
TEST(ExchangeStress, ImportKilledAtRandomMoments) {
  Sandbox sb;
  const fs::path file = write_export(sb, events());
  own_store(sb);
  // How long a whole import takes, in a store of its own.
  double whole = 0;
  {
    Sandbox timing;
    own_store(timing);
    const double t0 = seconds();
    auto r = timing.run({"import", file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    whole = seconds() - t0;
  }
  std::cout << "figure: import of " << events() << " token events: " << whole << " s\n";
  std::mt19937 rng(20261217);
  int landed = 0;
  const char* path = std::getenv("PATH");
  for (int k = 0; k < kills(); ++k) {
    process::Child::Spawn spec;
    spec.argv = {testing::quelm_bin(), "import", file.string()};
    spec.env = {{"HOME", sb.home().string()},
                {"QUELM_HOME", sb.data().string()},
                {"PATH", testing::fakes_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
    spec.pipe_stdin = false;
    spec.pipe_stdout = false;
    spec.stdout_file = sb.dir.path() / "killed.out";
    process::Child child(spec);
    const double until = seconds() + whole * std::uniform_real_distribution<>(0.05, 0.95)(rng);
    bool ended = false;
    while (seconds() < until && !ended) {
      ended = child.poll().has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
      ::kill(child.pid(), SIGKILL);
      const int ws = child.wait();
      landed += WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
    }
    const Rows r = rows_of(sb.db());
    ASSERT_EQ(r.integrity, "ok") << "kill " << k;
    EXPECT_TRUE(r.tokens == 0 || r.tokens == events()) << "kill " << k << ": " << r.tokens;
    EXPECT_EQ(r.costs == 2, r.tokens == events()) << "kill " << k;
    if (r.tokens) break;  // the file went in whole before the kill
  }
  std::cout << "figure: kills landed within an import: " << landed << " of " << kills() << "\n";
  auto done = sb.run({"import", file.string()});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  const Rows r = rows_of(sb.db());
  EXPECT_EQ(r.tokens, events());
  EXPECT_EQ(r.costs, 2);
  EXPECT_EQ(r.limits, 1);
}

}  // namespace
}  // namespace quelm
