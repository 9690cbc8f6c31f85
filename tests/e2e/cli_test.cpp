// End-to-end runs of the built program in a temporary HOME and QUELM_HOME.
#include <gtest/gtest.h>

#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::like;
using testing::Sandbox;

// One Claude log line with a fixed time, session, folder and model; only the message id and the
// output token count vary, so tests can repeat an id or change the count.
std::string claude_line(const std::string& id, int out) {
  return R"({"timestamp":"2025-06-01T12:00:00Z","sessionId":"s","cwd":"/r","requestId":"q","message":{"id":")" +
         id + R"(","model":"claude-opus-4","usage":{"input_tokens":1,"output_tokens":)" +
         std::to_string(out) + "}}}\n";
}

// One Codex token_count event; the minute is 10 + total % 50 (total 10 gives 12:20, total 20 gives
// 12:30), and pct becomes the used percent of a 300-minute primary window, which is read as the 5h
// window.
std::string codex_line(long total, double pct) {
  return R"({"timestamp":"2025-06-01T12:)" + std::to_string(10 + total % 50) +
         R"(:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
         std::to_string(total) +
         R"(},"last_token_usage":{"input_tokens":5}},"rate_limits":{"primary":{"used_percent":)" +
         std::to_string(pct) +
         R"(,"window_minutes":300,"resets_at":1748790000}}}})"
         "\n";
}

TEST(Cli, VersionHelpAndParseErrors) {
  Sandbox sb;
  auto v = sb.run({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  // The version line may or may not carry a parenthesised part after the number.
  EXPECT_TRUE(like(v.out, "quelm 0.1.0 (*)\n") || v.out == "quelm 0.1.0\n") << v.out;

  // Each case gives the arguments, the expected exit status and a piece of text that stderr must
  // contain; in every case stdout must stay empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // expected in stderr
  } cases[] = {
      {{}, 2, "usage:"},
      {{"nosuch"}, 2, "usage:"},
      {{"tokens", "--by", "year"}, 2, "--by"},
      {{"tokens", "--top", "1.5"}, 2, "--top"},
      {{"guard", "--stop", "--allow"}, 2, "excludes"},
      {{"daemon"}, 2, "action"},
      {{"daemon", "restart"}, 2, "restart"},
      {{"import"}, 2, "paths"},
      {{"queue", "edit"}, 2, "id"},
      {{"export", "--dir", "/nonexistent-folder"}, 1, "quelm: /nonexistent-folder is not a folder"},
      {{"queue", "add", "fix", "it", "--max-5h", "50"},
       1,
       "quelm: queue is not available in this build yet"},
      {{"app"},
       2,
       "quelm: the tray app is only implemented for macOS so far. Use `quelm serve` for the "
       "dashboard and `quelm collect` for the collector."},
  };
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    std::string joined;
    // The arguments are joined only to label a failing expectation.
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.status) << joined << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << joined << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
  auto help = sb.run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("AI coding quota logger + forecaster"), std::string::npos);
  auto guard_help = sb.run({"guard", "--help"});
  EXPECT_NE(guard_help.out.find("warn from this % (default 85)"), std::string::npos);
  // The app's own parser answers its options, not the command line's.
  auto app_help = sb.run({"app", "--help"});
  EXPECT_EQ(app_help.exit_code, 0);
  EXPECT_NE(app_help.out.find("quelm desktop app (menu-bar icon + native window)"),
            std::string::npos);
  // The app's own --version prints exactly what the top-level --version printed.
  EXPECT_EQ(sb.run({"app", "--version"}).out, v.out);
}

TEST(Cli, IngestReportsAndRereadsNothing) {
  Sandbox sb;
  // Two of the three Claude lines share the message id "a", yet the report below counts all three
  // lines as claude=3.
  testing::write_file(sb.home() / ".claude/projects/p/s.jsonl",
                      claude_line("a", 5) + claude_line("a", 9) + claude_line("b", 1));
  testing::write_file(sb.home() / ".codex/sessions/2025/rollout-2025-06-01T12-00-00-x-y.jsonl",
                      codex_line(10, 40) + codex_line(20, 41));
  auto r = sb.run({"ingest"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      like(r.out, "ingested claude=3 codex=2 token events in *.?s -> " + sb.db().string() + "\n"))
      << r.out;
  // The one-time re-read of a new store does not count the same lines twice,
  // and the flag is gone afterwards.
  store::Store st(sb.db());
  EXPECT_FALSE(st.kv_get("rebuild_tokens"));
  EXPECT_EQ(st.limit_samples("codex", "5h").size(), 2u);
  // A second pass over the same unchanged files reports zero events for both providers.
  auto again = sb.run({"ingest", "--no-ingest"});
  EXPECT_NE(again.out.find("ingested claude=0 codex=0 token events"), std::string::npos);
}

TEST(Cli, RebuildAsksFirstThenRederives) {
  Sandbox sb;
  testing::write_file(sb.home() / ".codex/sessions/rollout-2025-06-01T12-00-00-x-y.jsonl",
                      codex_line(10, 40));
  ASSERT_EQ(sb.run({"ingest"}).exit_code, 0);
  {
    store::Store st(sb.db());
    st.add_limit_sample("claude", "5h", 100, 5, std::nullopt, "statusline");
    st.kv_set("spend_last:codex:balance", 3);
  }
  // Without --yes, rebuild only prints what it would do, as the exact text below shows.
  auto ask = sb.run({"rebuild"});
  EXPECT_EQ(ask.out,
            "rebuild deletes Codex limit/credit samples, all token events and file offsets, then "
            "re-reads the logs.\n"
            "Claude limit samples and extra-usage history are kept. Stop any running `quelm watch` "
            "first.\n"
            "Re-run with --yes to proceed (add --all to re-read logs older than --since-days).\n");
  auto r = sb.run({"rebuild", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // claude/5h=1 is the statusline sample added above, which is kept; codex/5h=1 is derived again
  // from the one Codex line.
  EXPECT_TRUE(like(r.out,
                   "rebuilt in *.?s: claude=0 codex=1 token events; limit samples: claude/5h=1, "
                   "codex/5h=1; stale skipped: 0\n"))
      << r.out;
  store::Store st(sb.db());
  // The spend_last key set before the rebuild has been cleared.
  EXPECT_FALSE(st.kv_get("spend_last:codex:balance"));
}

TEST(Cli, BadSurroundingsGiveOneLineAndNonZeroStatus) {
  Sandbox sb;
  // A data directory that is a file.
  testing::write_file(sb.dir / "afile", "x");
  // QUELM_HOME points at a regular file, so the data folder cannot be used.
  auto r = sb.run({"ingest"}, std::nullopt, {{"QUELM_HOME", (sb.dir / "afile").string()}});
  EXPECT_EQ(r.exit_code, 1);
  // The failure message is exactly one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("quelm: cannot use"), std::string::npos);

  // A database of a newer schema is refused and left as it was.
  {
    store::Store st(sb.db());
    // The block closes the store at its end, so the raised user_version is on disk before the
    // program opens the database.
    st.conn().exec("PRAGMA user_version=7");
  }
  auto newer = sb.run({"ingest"});
  EXPECT_EQ(newer.exit_code, 1);
  EXPECT_EQ(newer.err,
            "quelm: " + sb.db().string() +
                " has schema version 7; this quelm understands up to 1. Upgrade quelm.\n");
}

TEST(Cli, HugeAndBrokenLinesAreHandled) {
  Sandbox sb;
  // A 100 MB line carrying usage, between broken lines; everything else still counts.
  std::string big =
      R"({"timestamp":"2025-06-01T12:00:00Z","message":{"id":"big","model":"m","content":")" +
      std::string(100 << 20, 'x') +
      R"(","usage":{"output_tokens":3}}})"
      "\n";
  testing::write_file(
      sb.home() / ".claude/projects/p/s.jsonl",
      "{\"usage\": broken\n" + big + "\xff\xfe\"usage\"\n" + claude_line("after", 1));
  auto r = sb.run({"ingest"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("claude=2"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quelm

namespace quelm {
namespace {

TEST(Cli, ADatabaseHeldByAnotherWriterEndsWithOneLine) {
  testing::Sandbox sb;
  testing::write_file(sb.home() / ".claude/projects/p/s.jsonl", claude_line("a", 5));
  ASSERT_EQ(sb.run({"ingest"}).exit_code, 0);
  testing::append_file(sb.home() / ".claude/projects/p/s.jsonl", claude_line("b", 5));
  // This second connection keeps an uncommitted write while the program runs, so the program
  // cannot get the write lock.
  store::Store holder(sb.db());
  holder.kv_set("held", true);  // keeps the write lock past the 10 s busy timeout
  auto r = sb.run({"ingest"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quelm: " + sb.db().string() + ": database is locked\n");
  // Committing releases the lock for the next run.
  holder.commit();
  // Nothing of the failed pass was kept: the next pass reads the new line.
  auto again = sb.run({"ingest"});
  // claude=1 is line "b", appended before the failed pass; that pass did not record it as read.
  EXPECT_NE(again.out.find("claude=1 "), std::string::npos) << again.out;
}

}  // namespace
}  // namespace quelm
