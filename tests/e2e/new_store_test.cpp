// The first ingestion pass into a store that does not exist yet builds the
// file aside and publishes it by a rename: the same rows as the ordinary
// path, and no store at all when the pass is cut short.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "quelm/base/process.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

std::string claude_line(const std::string& id, int out, const std::string& cwd) {
  return R"({"timestamp":"2025-06-01T12:00:00Z","sessionId":"s","cwd":")" + cwd +
         R"(","requestId":"q","message":{"id":")" + id +
         R"(","model":"claude-opus-4","usage":{"input_tokens":1,"output_tokens":)" +
         std::to_string(out) + "}}}\n";
}

// A token_count record with its rate limits and credit balance.
std::string codex_line(int minute, long total, double pct, double balance) {
  char ts[32];
  std::snprintf(ts, sizeof ts, "2025-06-01T12:%02d:00Z", minute);
  return std::string(R"({"timestamp":")") + ts +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
         std::to_string(total) + R"(},"last_token_usage":{"input_tokens":)" +
         std::to_string(total / 2) + R"(,"cached_input_tokens":1,"output_tokens":3}},)" +
         R"("rate_limits":{"primary":{"used_percent":)" + std::to_string(pct) +
         R"(,"window_minutes":300,"resets_at":1748790000},"secondary":{"used_percent":)" +
         std::to_string(pct / 3) +
         R"(,"window_minutes":10080,"resets_at":1749300000},"credits":{"balance":")" +
         std::to_string(balance) + R"(","has_credits":true}}}})" + "\n";
}

void write_logs(const Sandbox& sb) {
  const fs::path claude = sb.home() / ".claude/projects";
  testing::write_file(claude / "a/s1.jsonl",
                      claude_line("m1", 5, "/w/repo") + claude_line("m1", 40, "/w/repo") +
                          claude_line("m2", 7, "/w/repo/.claude/worktrees/x"));
  testing::write_file(claude / "b/subagents/s2.jsonl", claude_line("m3", 9, "/w/other") +
                                                           "{\"usage\": not json\n" +
                                                           claude_line("m4", 1, "/w/other"));
  const fs::path codex = sb.home() / ".codex/sessions/2025/06/01";
  std::string one, two;
  // Two sessions interleaved in time: the idle one repeats a lower echo.
  for (int k = 0; k < 6; ++k) {
    one += codex_line(2 * k, 100 * (k + 1), 40.0 + k, 50.0 - k);
    two += codex_line(2 * k + 1, 70 * (k + 1), 39.0, 49.5 - k);
  }
  testing::write_file(codex / "rollout-2025-06-01T12-00-00-aaaa-bbbb-cccc-dddd.jsonl", one);
  testing::write_file(codex / "rollout-2025-06-01T12-00-01-eeee-ffff-0000-1111.jsonl", two);
}

// Every row a pass writes, as text, with the sandbox's folder written as "~".
std::string dump(const fs::path& db, const fs::path& home) {
  store::Store st(db, store::Access::ReadOnly);
  const char* queries[] = {
      "SELECT * FROM token_events ORDER BY id",
      "SELECT * FROM event_meta ORDER BY id",
      "SELECT * FROM limit_samples ORDER BY provider, win, ts",
      "SELECT * FROM credit_samples ORDER BY provider, key, ts",
      "SELECT * FROM file_offsets ORDER BY path",
      "SELECT key, value FROM kv WHERE key <> 'device_id' ORDER BY key",
      "SELECT type, name, sql FROM sqlite_master ORDER BY name",
      "PRAGMA journal_mode",
      "PRAGMA user_version",
  };
  std::string out;
  for (const char* q : queries) {
    out += std::string(q) + "\n";
    auto s = st.conn().prepare(q);
    while (s.step()) {
      for (int c = 0; c < s.columns(); ++c) out += (s.is_null(c) ? "NULL" : s.col_text(c)) + "|";
      out += "\n";
    }
  }
  for (size_t at; (at = out.find(home.string())) != std::string::npos;)
    out.replace(at, home.string().size(), "~");
  return out;
}

std::vector<fs::path> leftovers(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".quelm.db.tmp", 0) == 0) out.push_back(e.path());
  return out;
}

TEST(NewStore, BuiltAsideHoldsExactlyWhatTheOrdinaryPassWrites) {
  Sandbox fresh, existing;
  write_logs(fresh);
  // The ordinary path: the store exists before the logs are read.
  ASSERT_EQ(existing.run({"ingest", "--all"}).exit_code, 0);
  write_logs(existing);

  auto a = fresh.run({"ingest", "--all"});
  auto b = existing.run({"ingest", "--all"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  // Published whole: no temporary and no log left beside it.
  EXPECT_TRUE(leftovers(fresh.data()).empty());
  EXPECT_FALSE(fs::exists(fresh.data() / "quelm.db-wal"));
  EXPECT_EQ(a.out.substr(0, a.out.find(" in ")), "ingested claude=5 codex=12 token events");
  EXPECT_EQ(a.out.substr(0, a.out.find(" in ")), b.out.substr(0, b.out.find(" in ")));
  const std::string da = dump(fresh.db(), fresh.home());
  EXPECT_EQ(da, dump(existing.db(), existing.home()));
  EXPECT_NE(da.find("PRAGMA journal_mode\nwal|"), std::string::npos);
  EXPECT_NE(da.find("token_ts"), std::string::npos);
  // A later pass is an ordinary one and finds nothing new.
  auto again = fresh.run({"ingest", "--all"});
  EXPECT_EQ(again.out.substr(0, again.out.find(" in ")), "ingested claude=0 codex=0 token events");
  EXPECT_EQ(dump(fresh.db(), fresh.home()), da);
}

TEST(NewStore, AKilledFirstPassLeavesNoStore) {
  Sandbox sb;
  // Enough lines that the pass is still running when it is killed.
  constexpr int FILES = 20, LINES = 4000;
  for (int f = 0; f < FILES; ++f) {
    std::string lines;
    for (int k = 0; k < LINES; ++k)
      lines += claude_line("m" + std::to_string(f) + "-" + std::to_string(k), k % 50,
                           "/w/repo" + std::to_string(k % 7));
    testing::write_file(sb.home() / (".claude/projects/p/s" + std::to_string(f) + ".jsonl"), lines);
  }
  fs::create_directories(sb.data());

  process::Child::Spawn spec;
  spec.argv = {testing::quelm_bin(), "ingest", "--all"};
  spec.env = {{"HOME", sb.home().string()}, {"QUELM_HOME", sb.data().string()}};
  spec.pipe_stdin = false;
  spec.pipe_stdout = false;
  process::Child child(spec);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (leftovers(sb.data()).empty() && !child.poll() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The temporary file is made before the logs are listed: the pass has
  // only begun.
  ASSERT_FALSE(child.reaped()) << "the pass ended before it could be killed";
  ::kill(child.pid(), SIGKILL);
  child.wait();
  EXPECT_FALSE(fs::exists(sb.db()));

  // The next pass starts again from nothing and publishes a whole store.
  auto r = sb.run({"ingest", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  store::Store st(sb.db(), store::Access::ReadOnly);
  auto n = st.conn().prepare("SELECT count(*) FROM token_events");
  ASSERT_TRUE(n.step());
  EXPECT_EQ(n.col_int(0), FILES * LINES);
}

}  // namespace
}  // namespace quelm
