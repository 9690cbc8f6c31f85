/*
 * Runs real child processes through sh to check process::run. It covers input on stdin, added and
 * removed environment variables, the working directory, separate and merged stderr, exit codes, a
 * missing program and timeouts that end a whole process group. which is checked against a search
 * path built in a temporary directory.
 */
#include "quelm/base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "quelm/base/util.hpp"
#include "testing.hpp"

namespace quelm::process {
namespace {

TEST(Process, RunsWithInputEnvAndFolder) {
  testing::TempDir t;
  Options o;
  o.input = "hello";
  o.cwd = t.path();
  o.env["QUELM_X"] = "42";
  // nullopt removes HOME from the child's environment, so ${HOME-unset} expands to its default.
  o.env["HOME"] = std::nullopt;
  auto r =
      run({"sh", "-c", "cat; echo \" $QUELM_X ${HOME-unset} $(pwd)\"; echo err >&2; exit 3"}, o);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());
  // cat passes the input on with no newline, so the echo output follows it directly, starting with
  // a space.
  EXPECT_EQ(r.out, "hello 42 unset " + t.path().string() + "\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, MissingProgramAndMergedStderr) {
  auto missing = run({"quelm-no-such-program"});
  EXPECT_FALSE(missing.started);
  // Even a program that cannot be found gives a result: started is false and the error text says
  // not found.
  EXPECT_NE(missing.error.find("not found"), std::string::npos);
  Options o;
  o.merge_stderr = true;
  auto r = run({"sh", "-c", "echo a; echo b >&2"}, o);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_TRUE(r.ok());
}

// A child that times out is stopped with its whole group: SIGTERM, then
// SIGKILL for what is left once the leader has ended or the grace is over.
// A member that ignores SIGTERM would write a marker a second later.
TEST(Process, TimeoutKillsTheWholeGroup) {
  testing::TempDir t;
  auto marker = t / "survived";
  // The background subshell touches the marker after one second unless it is killed, and the
  // foreground sleep keeps the leader alive past the timeout.
  const std::string survivor = "(sleep 1; touch " + marker.string() + ") & sleep 30";
  struct Case {
    const char* what;
    std::string script;
    int signal;  // that ended the leader
  };
  const Case cases[] = {
      {"the leader ignores SIGTERM", "trap '' TERM; " + survivor, SIGKILL},
      {"only a member ignores SIGTERM",
       "(trap '' TERM; sleep 1; touch " + marker.string() + ") & sleep 30", SIGTERM},
  };
  for (const Case& c : cases) {
    Options o;
    // The 0.3 s timeout plus the 0.2 s grace bounds the run. A leader that ignores SIGTERM ends by
    // SIGKILL, and the whole run must finish well within 5 s.
    o.timeout = 0.3;
    o.grace = 0.2;
    double start = util::now();
    auto r = run({"sh", "-c", c.script}, o);
    EXPECT_TRUE(r.timed_out) << c.what;
    EXPECT_LT(util::now() - start, 5.0) << c.what;
    EXPECT_EQ(r.signal, c.signal) << c.what;
    // This 1.3 s pause outlasts the subshell's one-second delay, so any surviving member would
    // have created the marker by now.
    usleep(1300000);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
  }
}

TEST(Process, WhichFindsExecutableRegularFilesOnly) {
  testing::TempDir t;
  testing::write_file(t / "tool", "#!/bin/sh\n");
  std::filesystem::create_directories(t / "dir" / "tool");
  // The file is not executable yet, so which finds nothing. Later, dir/tool comes first in the
  // path but is a directory, so it is skipped.
  EXPECT_FALSE(which("tool", t.path().string()));
  std::filesystem::permissions(t / "tool", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(which("tool", (t / "dir").string() + ":" + t.path().string()), t / "tool");
  EXPECT_TRUE(which((t / "tool").string()));
  // An empty name matches nothing, even in a folder that holds tool.
  EXPECT_FALSE(which("", t.path().string()));
}

}  // namespace
}  // namespace quelm::process
