// Finding the assistants' command-line tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quelm/agents/codex.hpp"
#include "quelm/agents/connect.hpp"
#include "quelm/base/process.hpp"
#include "testing.hpp"

namespace quelm::agents {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// This writes the script and marks it 0755 so the search treats it as an executable.
void make_exe(const fs::path& p, const std::string& script = "#!/bin/sh\nexit 0\n") {
  testing::write_file(p, script);
  ::chmod(p.c_str(), 0755);
}

TEST(FindClaude, CandidatesInOrder) {
  // The test skips if a claude exists in either of these system folders, because such a file would
  // make the expected order below fail.
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin"})
    if (process::is_executable_file(fs::path(dir) / "claude"))
      GTEST_SKIP() << "a real claude is in " << dir;
  testing::TempDir t;
  fs::path home = t / "home";
  EnvGuard g({{"HOME", home.string()},
              {"PATH", (t / "bin").string() + ":" + (t / "bin2").string()},
              {"QUELM_CLAUDE_BIN", (t / "custom/claude-dev").string()}});

  // Every candidate present; each removed in turn reveals the next.
  std::vector<fs::path> order = {
      t / "custom/claude-dev",
      t / "bin2/claude",  // the first `claude` on PATH (bin/claude is a folder)
      home / ".local/bin/claude",
      home / ".claude/local/claude",
      home / ".volta/bin/claude",
      home / ".bun/bin/claude",
      home / ".nvm/versions/node/v20.11.0/bin/claude",
      home / ".nvm/versions/node/v18.20.0/bin/claude",
  };
  for (const auto& p : order) make_exe(p);
  // The bin/claude folder is skipped even though bin comes first on PATH. The v22 file is skipped
  // for lacking the executable bit. Neither appears in `order`.
  fs::create_directories(t / "bin/claude");
  testing::write_file(home / ".nvm/versions/node/v22.0.0/bin/claude", "not executable");

  // Each removal must expose the next path in `order`. This checks that the override beats PATH,
  // PATH beats the home folders, and nvm v20 beats v18. Once all are gone, nothing is found.
  for (const auto& want : order) {
    EXPECT_EQ(find_claude(), want);
    fs::remove(want);
  }
  EXPECT_EQ(find_claude(), std::nullopt);
}

TEST(FindClaude, UnusableOverrideFallsBackToTheSearch) {
  testing::TempDir t;
  testing::write_file(t / "claude-not-exe", "x");
  make_exe(t / "bin/claude");
  EnvGuard g({{"HOME", (t / "home").string()},
              {"PATH", (t / "bin").string()},
              {"QUELM_CLAUDE_BIN", (t / "claude-not-exe").string()}});
  // An override that is not executable is passed over, and the PATH entry wins.
  EXPECT_EQ(find_claude(), t / "bin/claude");
}

TEST(ClaudeVersion, FirstWordOfTheOutput) {
  testing::TempDir t;
  EnvGuard g({{"PATH", (t / "bin").string()}});
  EXPECT_EQ(claude_version(), std::nullopt) << "no claude";
  // The script answers only `--version`. The leading spaces and the text after the first word are
  // dropped, leaving "2.1.3".
  make_exe(t / "bin/claude", "#!/bin/sh\n[ \"$1\" = --version ] && echo '  2.1.3 (Claude Code)'\n");
  EXPECT_EQ(claude_version(), "2.1.3");
  // A non-zero exit gives no version, even though "2.1.3" was printed.
  make_exe(t / "bin/claude", "#!/bin/sh\necho 2.1.3; exit 1\n");
  EXPECT_EQ(claude_version(), std::nullopt);
}

TEST(ClaudeRuns, TaskCommandLines) {
  fs::path tool = "/bin/claude";
  using V = std::vector<std::string>;
  // With no thread, the new session id is passed. With a thread but no fork, the thread is resumed
  // and "S" is not used.
  EXPECT_EQ(claude_task_argv(tool, "S", std::nullopt, false),
            (V{"/bin/claude", "-p", "--session-id", "S"}));
  EXPECT_EQ(claude_task_argv(tool, "S", "T", false), (V{"/bin/claude", "-p", "--resume", "T"}));
  // Forking resumes T and names the new session S.
  EXPECT_EQ(claude_task_argv(tool, "S", "T", true),
            (V{"/bin/claude", "-p", "--resume", "T", "--fork-session", "--session-id", "S"}));
  // Forking a reply also asks for JSON output; the plain reply does not.
  EXPECT_EQ(claude_reply_argv(tool, "T", true),
            (V{"/bin/claude", "-p", "--resume", "T", "--fork-session", "--output-format", "json"}));
  EXPECT_EQ(claude_reply_argv(tool, "T", false), (V{"/bin/claude", "-p", "--resume", "T"}));
}

TEST(CodexCandidates, OverrideThenPathWithoutDuplicates) {
  testing::TempDir t;
  make_exe(t / "custom/codex");
  make_exe(t / "bin/codex");
  testing::write_file(t / "plain/codex", "not executable");
  struct Case {
    std::optional<std::string> override_bin;
    std::vector<fs::path> want;
  } cases[] = {
      {(t / "custom/codex").string(), {t / "custom/codex", t / "bin/codex"}},
      {(t / "bin/codex").string(), {t / "bin/codex"}},
      {(t / "plain/codex").string(), {t / "bin/codex"}},
      {"", {t / "bin/codex"}},
      {std::nullopt, {t / "bin/codex"}},
  };
  EnvGuard path({{"PATH", (t / "bin").string()}});
  for (const auto& c : cases) {
    // This guard is scoped to one iteration, so each case starts with QUELM_CODEX_BIN as it was
    // before the loop.
    EnvGuard g({{"QUELM_CODEX_BIN", c.override_bin}});
    EXPECT_EQ(codex::candidates(), c.want) << c.override_bin.value_or("(unset)");
  }
  EnvGuard none({{"PATH", (t / "empty").string()}, {"QUELM_CODEX_BIN", std::nullopt}});
  EXPECT_TRUE(codex::candidates().empty());
}

TEST(CodexRuns, AnswerIsKeptForTheTtl) {
  testing::TempDir t;
  fs::path count = t / "count", ok = t / "ok";
  make_exe(t / "codex",
           "#!/bin/sh\necho \"$1\" >> '" + count.string() + "'\ntest -e '" + ok.string() + "'\n");
  double t0 = 1000;
  // The script logs its first argument and succeeds only once `ok` exists.
  EXPECT_FALSE(codex::runs(t / "codex", t0));
  testing::write_file(ok, "");
  // One second before the TTL ends, the earlier failure is still returned and the script is not
  // run again. The count file shows a single "--version".
  EXPECT_FALSE(codex::runs(t / "codex", t0 + codex::WORKS_TTL - 1))
      << "a failure is remembered too";
  EXPECT_EQ(testing::read_file(count), "--version\n");
  // Once the TTL has passed, the tool is run again and now succeeds.
  EXPECT_TRUE(codex::runs(t / "codex", t0 + codex::WORKS_TTL));
  EXPECT_EQ(testing::read_file(count), "--version\n--version\n");
  EXPECT_FALSE(codex::runs(t / "missing", t0));
}

TEST(CodexFind, FirstCandidateThatRuns) {
  testing::TempDir t;
  make_exe(t / "broken/codex", "#!/bin/sh\nexit 3\n");
  make_exe(t / "bin/codex");
  EnvGuard g({{"PATH", (t / "bin").string()}, {"QUELM_CODEX_BIN", (t / "broken/codex").string()}});
  // The override exits 3, so it is skipped in favour of the PATH copy.
  EXPECT_EQ(codex::find(), t / "bin/codex");
  EnvGuard only_broken({{"PATH", (t / "empty").string()}});
  // With PATH empty, only the broken override is left, so nothing is found.
  EXPECT_EQ(codex::find(), std::nullopt);
}

TEST(CodexRuns, TaskCommandLines) {
  fs::path tool = "/bin/codex";
  using V = std::vector<std::string>;
  EXPECT_EQ(codex::task_argv(tool, std::nullopt, false),
            (V{"/bin/codex", "exec", "--skip-git-repo-check", "-"}));
  EXPECT_EQ(codex::task_argv(tool, "T", false),
            (V{"/bin/codex", "exec", "resume", "--skip-git-repo-check", "T", "-"}));
  EXPECT_EQ(codex::task_argv(tool, "T", true),
            (V{"/bin/codex", "exec", "fork", "--skip-git-repo-check", "T", "-"}));
  // A reply uses the same command line as resuming a task without forking.
  EXPECT_EQ(codex::reply_argv(tool, "T"), codex::task_argv(tool, "T", false));
}

}  // namespace
}  // namespace quelm::agents
