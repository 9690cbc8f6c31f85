// How a thread's branch compares with its base (lines added and removed,
// uncommitted changes included) and its pull request with the checks
// verdict, read from the thread's folder with `git` and `gh`. Only reads:
// never changes a repository or opens a pull request.
//
// The thread list is redrawn every few seconds, so a lookup never waits for
// a child process: it answers from a cache and starts one background
// refresh per folder when the entry is missing or older than STAT_TTL.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "quelm/base/json.hpp"

namespace quelm::threads::gitinfo {

inline constexpr double STAT_TTL = 15.0;   // seconds a cached entry is fresh
inline constexpr double PR_TTL = 120.0;    // seconds a known pull request answer is reused
inline constexpr double PR_RETRY = 600.0;  // seconds before asking `gh` again after it failed
inline constexpr double TIMEOUT = 10.0;    // seconds any one `git` or `gh` call may take

// The GitHub host of remotes and of the compare page.
inline constexpr const char* GITHUB_HOST = "github.com";

struct PullRequest {
  std::optional<long long> number;
  std::string url, state;
  bool draft = false;
  std::optional<std::string> ci;  // "pass", "pending", "fail"
};

// One folder's entry.
struct Entry {
  std::string branch;
  std::string base;  // e.g. "origin/main"
  long long add = 0, del = 0;
  bool pr_known = false;  // whether `gh` answered
  std::optional<PullRequest> pr;
  double pr_at = 0;  // when `gh` was last asked
  std::string repo;
  std::optional<std::string> create_url;
  double at = 0;  // when the entry was computed
};

// The answer of a lookup: branch, base, add, del, pr_known, pr, repo,
// create_url.
Json to_json(const Entry& e);

// The cached answer for a folder, or null (no folder, not a directory, not
// computed yet, or nothing worth a diff). Starts a background refresh when
// the entry is missing or older than STAT_TTL and none runs for the folder;
// never waits for it. Any thread.
Json lookup(const std::optional<std::string>& folder, double now);

// Computes a folder's entry now (runs `git` and, unless the previous
// entry's answer can be reused, `gh`); absent when the folder is not on a
// branch worth a diff.
std::optional<Entry> compute(const std::string& folder, const std::optional<Entry>& previous,
                             double now);

// Waits until no background refresh runs, at most `timeout` seconds; true
// when none runs.
bool wait_idle(double timeout);

// The pieces, for their tests.
// Lines added and removed in `git diff --shortstat` output.
std::pair<long long, long long> shortstat(const std::string& text);
// "pass", "pending", "fail" or absent over a statusCheckRollup value.
std::optional<std::string> ci_verdict(const Json& rollup);
// Owner and repository of a GitHub remote URL.
std::optional<std::pair<std::string, std::string>> github_repo(const std::string& url);
// GitHub's compare page for opening a pull request of `branch` against `base_name`.
std::string compare_url(const std::string& owner, const std::string& repo,
                        const std::string& base_name, const std::string& branch);

}  // namespace quelm::threads::gitinfo
