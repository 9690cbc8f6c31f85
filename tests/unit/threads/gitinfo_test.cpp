/*
 * Exercises the git summary of a working folder. compute builds an Entry (branch, base, changed
 * lines, pull request) from real git runs in a temporary repository plus a faked gh. lookup serves
 * those entries from a cache that refreshes in the background. Small parsers turn shortstat text,
 * check rollups and remote URLs into values. The fixture rebuilds the same repository for every
 * test. The tool environment logs each gh call with its arguments, folder and chosen variables,
 * and the tests count these calls to check how often gh is asked. Passing an earlier Entry into
 * compute lets it reuse or retry the pull request answer by age.
 */
#include "quelm/threads/gitinfo.hpp"

#include <gtest/gtest.h>

#include "../platforms/tool_env.hpp"
#include "quelm/base/process.hpp"
#include "quelm/base/util.hpp"

namespace quelm::threads::gitinfo {
namespace {

namespace fs = std::filesystem;

// The gh output for the whole fixture: one open draft pull request, number 7. Its rollup has one
// finished success and one queued check, which to_json reports as ci "pending".
const char* PR_LIST =
    R"([{"number":7,"url":"https://github.com/acme/widget/pull/7","state":"OPEN","isDraft":true,)"
    R"("statusCheckRollup":[{"conclusion":"SUCCESS","status":"COMPLETED"},{"status":"QUEUED","conclusion":""}]}])";

// A repository with a GitHub remote whose default branch is main, checked
// out on "feat/x" with a commit and uncommitted changes, and a worktree on
// the branch "other" with uncommitted changes of its own.
class GitInfoTest : public ::testing::Test {
 protected:
  // repo and wt below are built from tools.dir. Members initialise in declaration order, so this
  // member must stay above them.
  testing::ToolEnv tools;
  // Fixed author and committer let commits succeed with no user config, and GIT_CONFIG_NOSYSTEM
  // makes git skip the system-wide config. The last entry names the variables whose values every
  // logged call records; the first test reads them back from calls[0]["env"].
  testing::EnvGuard git_env{
      {"GIT_AUTHOR_NAME", "t"},
      {"GIT_AUTHOR_EMAIL", "t@example.com"},
      {"GIT_COMMITTER_NAME", "t"},
      {"GIT_COMMITTER_EMAIL", "t@example.com"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"QUELM_FAKE_GH_OUT", PR_LIST},
      {"QUELM_FAKE_LOG_ENV", "GH_PROMPT_DISABLED,GIT_TERMINAL_PROMPT,GIT_OPTIONAL_LOCKS"}};
  fs::path repo = tools.dir / "widget";
  fs::path wt = tools.dir / "wt";
  // One clock reading is shared by every compute, so offsets such as now + 119 are exact.
  const double now = util::now();

  // ASSERT_TRUE inside a void helper only returns from the helper. A failed git step is reported
  // with its subcommand and stderr, and the caller then carries on.
  void git(const fs::path& in, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options o;
    o.cwd = in;
    auto r = process::run(argv, o);
    ASSERT_TRUE(r.ok()) << args[0] << ": " << r.err;
  }
  // Writes "line i" for each i in [from, to), so diff counts follow the ranges: lines(3, 10) is
  // seven lines.
  static std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }

  // Order matters here. The worktree is added from main before feat/x exists, so "other" starts at
  // the first commit and its a.txt keeps ten lines.
  void SetUp() override {
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    testing::write_file(repo / "a.txt", lines(0, 10));
    git(repo, {"add", "a.txt"});
    git(repo, {"commit", "-q", "-m", "first"});
    git(repo, {"remote", "add", "origin", "git@github.com:acme/widget.git"});
    // origin/main is set to the first commit and origin/HEAD is made to name it. This is how the
    // base becomes "origin/main" with no fetch or network.
    git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    git(repo, {"worktree", "add", "-q", "-b", "other", wt.string(), "main"});
    git(repo, {"checkout", "-q", "-b", "feat/x"});
    // Committed: lines 0-2 removed, 5 lines added; uncommitted: 5 more, and
    // an untracked file that a diff does not count.
    testing::write_file(repo / "a.txt", lines(3, 10) + lines(10, 15));
    git(repo, {"commit", "-q", "-am", "second"});
    // Against origin/main: the commit removed 3 lines and added 5, and these 5 uncommitted lines
    // bring the expected totals to add 5 + 5 = 10, del 3.
    testing::append_file(repo / "a.txt", lines(15, 20));
    testing::write_file(repo / "new.txt", "untracked\n");
    // Two lines appended to the worktree's own copy give its expected add 2, del 0.
    testing::append_file(wt / "a.txt", lines(100, 102));
  }

  // Counts only the gh entries in the call log.
  size_t gh_calls() {
    size_t n = 0;
    for (const auto& c : tools.calls()) n += c["tool"] == "gh";
    return n;
  }
};

TEST_F(GitInfoTest, BranchDiffAndPullRequest) {
  // No earlier Entry is passed, so gh is asked at once.
  auto e = compute(repo.string(), std::nullopt, now);
  ASSERT_TRUE(e);
  // repo is the top folder's name. create_url joins the owner and name parsed from the scp-style
  // remote with base main and head feat/x.
  EXPECT_EQ(
      to_json(*e),
      (Json{{"branch", "feat/x"},
            {"base", "origin/main"},
            {"add", 10},
            {"del", 3},
            {"pr_known", true},
            {"pr",
             {{"number", 7},
              {"url", "https://github.com/acme/widget/pull/7"},
              {"state", "OPEN"},
              {"draft", true},
              {"ci", "pending"}}},
            {"repo", "widget"},
            {"create_url", "https://github.com/acme/widget/compare/main...feat/x?expand=1"}}));
  auto calls = tools.calls();
  // git runs are not in this log, so the single entry is the one gh pr list.
  ASSERT_EQ(calls.size(), 1u);
  // With --state all and --limit 1, gh returns at most one pull request for the head branch,
  // whatever its state.
  EXPECT_EQ(calls[0]["argv"],
            Json::array({"pr", "list", "--head", "feat/x", "--state", "all", "--limit", "1",
                         "--json", "number,url,state,isDraft,statusCheckRollup"}));
  EXPECT_EQ(calls[0]["env"]["GH_PROMPT_DISABLED"], "1");
  EXPECT_EQ(calls[0]["env"]["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(calls[0]["env"]["GIT_OPTIONAL_LOCKS"], "0");
  // Both sides go through fs::canonical, so symbolic links or differing path forms do not break
  // the match.
  EXPECT_EQ(fs::canonical(calls[0]["cwd"].get<std::string>()), fs::canonical(repo));

  // The worktree compares its own branch and changes with the same base.
  testing::EnvGuard none{{"QUELM_FAKE_GH_OUT", "[]"}};
  // An empty list from gh gives pr_known true with no pr, a known "no pull request". The failure
  // case later gives pr_known false instead.
  auto w = compute(wt.string(), std::nullopt, now);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->branch, "other");
  EXPECT_EQ(w->add, 2);
  EXPECT_EQ(w->del, 0);
  EXPECT_TRUE(w->pr_known);
  EXPECT_FALSE(w->pr);
}

TEST_F(GitInfoTest, NoEntryOnTheBaseDetachedOrOutsideARepository) {
  // "on-main" sits on the base branch itself and "detached" has no branch. "plain" is no
  // repository at all. compute returns nothing for each of them.
  git(repo, {"worktree", "add", "-q", (tools.dir / "on-main").string(), "main"});
  git(repo, {"worktree", "add", "-q", "--detach", (tools.dir / "detached").string()});
  fs::create_directories(tools.dir / "plain");
  for (const char* folder : {"on-main", "detached", "plain"})
    EXPECT_FALSE(compute((tools.dir / folder).string(), std::nullopt, now)) << folder;
  // Without a remote the local main is the base.
  git(repo, {"remote", "remove", "origin"});
  // With origin gone, the base falls back to the local main, and no compare link can be built.
  auto local = compute(repo.string(), std::nullopt, now);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->base, "main");
  EXPECT_EQ(local->create_url, std::nullopt);
  EXPECT_EQ(local->repo, "widget");  // the top-level folder's name
}

TEST_F(GitInfoTest, ARemoteElsewhereHasNoCompareLink) {
  // A remote on another host still yields an entry. Only create_url needs github_repo to recognise
  // the remote.
  git(repo, {"remote", "set-url", "origin", "https://gitlab.example.com/acme/tool.git"});
  auto e = compute(repo.string(), std::nullopt, now);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->create_url, std::nullopt);
  EXPECT_EQ(e->repo, "widget");
}

TEST_F(GitInfoTest, GhIsAskedAtMostEvery120SecondsAndEvery600AfterAFailure) {
  // The timeline is: asked at now; reused at +119 with pr_at still now; asked again at +121. After
  // a failure, there is no new call at +599 but there is one at +601.
  auto known = compute(repo.string(), std::nullopt, now);
  ASSERT_TRUE(known && known->pr_known);
  EXPECT_EQ(gh_calls(), 1u);
  auto reused = compute(repo.string(), known, now + 119);
  EXPECT_EQ(gh_calls(), 1u);
  EXPECT_EQ(reused->pr->number, 7);
  EXPECT_EQ(reused->pr_at, now);
  compute(repo.string(), known, now + 121);
  EXPECT_EQ(gh_calls(), 2u);

  // gh exits 1 and prints text, so compute stores pr_known false with no pr.
  testing::EnvGuard failing{{"QUELM_FAKE_GH_OUT", "not signed in"}, {"QUELM_FAKE_GH_EXIT", "1"}};
  auto unknown = compute(repo.string(), std::nullopt, now);
  EXPECT_EQ(gh_calls(), 3u);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->pr_known);
  EXPECT_FALSE(unknown->pr);
  compute(repo.string(), unknown, now + 599);
  EXPECT_EQ(gh_calls(), 3u);
  compute(repo.string(), unknown, now + 601);
  EXPECT_EQ(gh_calls(), 4u);
  // Another branch in the same folder asks at once.
  Entry other_branch = *unknown;
  // The cached answer belongs to the branch. With a different branch name it is not reused, even 1
  // s later and inside the failure wait.
  other_branch.branch = "feat/y";
  compute(repo.string(), other_branch, now + 1);
  EXPECT_EQ(gh_calls(), 5u);

  // An answer that is not JSON is no answer either.
  testing::EnvGuard garbage{{"QUELM_FAKE_GH_OUT", "<html>"}, {"QUELM_FAKE_GH_EXIT", "0"}};
  // gh exits 0 here, but output that does not parse as JSON still leaves pr_known false.
  EXPECT_FALSE(compute(repo.string(), std::nullopt, now)->pr_known);
}

TEST_F(GitInfoTest, LookupAnswersFromTheCacheAndRefreshesInTheBackground) {
  // Nothing is cached yet, so lookup returns null and starts a background refresh.
  EXPECT_TRUE(lookup(repo.string(), now).is_null());  // the first asks for a refresh
  // ASSERT so that the reads below see the finished refresh rather than racing it.
  ASSERT_TRUE(wait_idle(30));
  Json first = lookup(repo.string(), now);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["add"], 10);
  EXPECT_EQ(gh_calls(), 1u);
  // Fresh: answered without a child process; stale: refreshed once, with the
  // pull request reused.
  lookup(repo.string(), now + 5);
  EXPECT_TRUE(wait_idle(30));
  // Still only the first gh call: git runs are not logged, and a fresh entry triggers no new gh
  // call.
  EXPECT_EQ(tools.calls().size(), 1u);
  // Five more lines are appended. Past STAT_TTL, lookup still answers 10 from the cache while the
  // refresh runs, then answers 15 once it has finished.
  testing::append_file(repo / "a.txt", lines(20, 25));
  EXPECT_EQ(lookup(repo.string(), now + STAT_TTL + 60)["add"], 10);  // still the cached answer
  ASSERT_TRUE(wait_idle(30));
  EXPECT_EQ(lookup(repo.string(), now + STAT_TTL + 61)["add"], 15);
  // The stale refresh reused the pull request answer, so gh is still at one call.
  EXPECT_EQ(gh_calls(), 1u);

  // An absent folder or a missing path gives null. The final wait_idle keeps any background work
  // from outliving the test.
  EXPECT_TRUE(lookup(std::nullopt, now).is_null());
  EXPECT_TRUE(lookup((tools.dir / "missing").string(), now).is_null());
  EXPECT_TRUE(wait_idle(30));
}

TEST(GitInfoParts, ShortstatChecksAndLinks) {
  using P = std::pair<long long, long long>;
  // shortstat takes insertions and deletions from git's --shortstat line. A missing part counts as
  // 0, and empty text gives (0, 0).
  EXPECT_EQ(shortstat(" 2 files changed, 10 insertions(+), 3 deletions(-)"), P(10, 3));
  EXPECT_EQ(shortstat(" 1 file changed, 1 insertion(+)"), P(1, 0));
  EXPECT_EQ(shortstat(" 1 file changed, 4 deletions(-)"), P(0, 4));
  EXPECT_EQ(shortstat(""), P(0, 0));

  // A rollup as JSON text and its expected verdict, where nullopt means there are no checks to
  // judge.
  struct Ci {
    const char* rollup;
    std::optional<std::string> verdict;
  };
  // Any failure or error beats pending work. Queued, in-progress, expected, or a check with no
  // fields is pending. Success or neutral passes whatever the letter case. Non-object items such
  // as "junk" are skipped. An empty array or null gives no verdict.
  for (const Ci& c : std::vector<Ci>{
           {R"([{"conclusion":"FAILURE","status":"COMPLETED"},{"status":"IN_PROGRESS"}])", "fail"},
           {R"([{"conclusion":"SUCCESS","status":"COMPLETED"},{"status":"QUEUED"}])", "pending"},
           {R"([{"conclusion":"success","status":"COMPLETED"},{"state":"SUCCESS"}])", "pass"},
           {R"([{"state":"ERROR"}])", "fail"},
           {R"([{"state":"EXPECTED"}])", "pending"},
           {R"([{"conclusion":"NEUTRAL","status":"COMPLETED"},"junk"])", "pass"},
           {R"([{}])", "pending"},
           {"[]", std::nullopt},
           {"null", std::nullopt}})
    EXPECT_EQ(ci_verdict(*json::parse(c.rollup)), c.verdict) << c.rollup;

  using R = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(github_repo("git@github.com:acme/widget.git"), R({"acme", "widget"}));
  EXPECT_EQ(github_repo("https://github.com/acme/widget/"), R({"acme", "widget"}));
  EXPECT_EQ(github_repo("ssh://git@github.com//acme/my.repo"), R({"acme", "my.repo"}));
  EXPECT_EQ(github_repo("https://gitlab.com/acme/widget.git"), std::nullopt);
  EXPECT_EQ(compare_url("acme", "widget", "main", "feat/x"),
            "https://github.com/acme/widget/compare/main...feat/x?expand=1");
  // The head branch is percent-encoded: space becomes %20, "#" becomes %23 and "&" becomes %26.
  // The "/" in feat/x above is left as is.
  EXPECT_EQ(compare_url("acme", "widget", "main", "fix #1&b"),
            "https://github.com/acme/widget/compare/main...fix%20%231%26b?expand=1");
}

}  // namespace
}  // namespace quelm::threads::gitinfo
