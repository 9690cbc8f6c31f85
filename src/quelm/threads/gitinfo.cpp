/*
 * Reports on a working folder: its git branch, the ref it is compared with, the lines added and
 * deleted since their merge base, the branch's pull request as gh sees it, and a repository name
 * with a GitHub compare link. lookup answers at once from a process-wide cache. When the entry is
 * missing or older than STAT_TTL, it starts one detached refresh thread for that folder. refresh
 * runs compute outside the lock, stores the result and wakes wait_idle. compute keeps the previous
 * pull request answer for a while, so gh is asked less often than git.
 */
#include "quelm/threads/gitinfo.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quelm/base/process.hpp"
#include "quelm/base/regex.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"

namespace quelm::threads::gitinfo {

namespace fs = std::filesystem;

namespace {

// mu guards both containers; refreshing holds folders whose refresh thread is still running, which
// keeps it to one thread per folder, and idle is signalled each time one ends.
struct Cache {
  std::mutex mu;
  std::condition_variable idle;
  // folder -> (time of the refresh, entry or absent)
  std::map<std::string, std::pair<double, std::optional<Entry>>> entries;
  std::set<std::string> refreshing;
};

Cache& cache() {
  // Never destroyed: a refresh still running when the program ends uses it.
  static auto* c = new Cache();
  return *c;
}

// A tool's trimmed standard output when it exits with status 0 within
// TIMEOUT; absent otherwise (not installed, failed, timed out).
std::optional<std::string> run_tool(const std::string& folder,
                                    const std::vector<std::string>& argv) {
  process::Options o;
  o.cwd = folder;
  o.timeout = TIMEOUT;
  o.grace = 1.0;
  o.max_output = size_t{4} * 1024 * 1024;
  // No call may ask for input or take an optional lock in the repository.
  o.env = {{"GIT_TERMINAL_PROMPT", "0"},
           {"GIT_OPTIONAL_LOCKS", "0"},
           {"GH_PROMPT_DISABLED", "1"},
           {"GIT_ASKPASS", std::nullopt},
           {"SSH_ASKPASS", std::nullopt}};
  auto r = process::run(argv, o);
  if (!r.ok()) return std::nullopt;
  return text::trim(r.out);
}

std::optional<std::string> git(const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  return run_tool(folder, args);
}

// The ref the branch is compared with: origin's default branch, else
// origin/main, origin/master, main, master, the first that exists.
std::optional<std::string> base_of(const std::string& folder) {
  std::vector<std::string> tries;
  if (auto head = git(folder, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
      head && !head->empty())
    tries.push_back(*head);
  // These fallbacks come after origin's own default branch; a ref is taken once rev-parse --verify
  // --quiet prints something for it, that is, once it resolves.
  for (const char* r : {"origin/main", "origin/master", "main", "master"}) tries.emplace_back(r);
  for (const std::string& ref : tries)
    if (auto ok = git(folder, {"rev-parse", "--verify", "--quiet", ref}); ok && !ok->empty())
      return ref;
  return std::nullopt;
}

std::string base_name(const std::string& base) {
  // A starts-with test: "origin/main" gives "main", while "main" and "upstream/main" stay as they
  // are.
  return base.rfind("origin/", 0) == 0 ? base.substr(7) : base;
}

// Asks `gh` for the branch's pull request; absent when it gave no usable
// answer.
std::optional<std::optional<PullRequest>> ask_pr(const std::string& folder,
                                                 const std::string& branch) {
  auto out = run_tool(folder, {"gh", "pr", "list", "--head", branch, "--state", "all", "--limit",
                               "1", "--json", "number,url,state,isDraft,statusCheckRollup"});
  // An outer absent means unknown (gh missing or failing, or unexpected JSON); an inner absent
  // from an empty list means gh answered and the branch has no pull request.
  if (!out) return std::nullopt;
  auto v = json::parse(*out);
  if (!v || !v->is_array()) return std::nullopt;
  if (v->empty()) return std::optional<PullRequest>();
  const Json& item = (*v)[0];
  if (!item.is_object()) return std::nullopt;
  PullRequest pr;
  if (auto n = json::number(json::get(item, "number"))) pr.number = static_cast<long long>(*n);
  const Json& url = json::get(item, "url");
  const Json& state = json::get(item, "state");
  pr.url = url.is_string() ? url.get<std::string>() : "";
  pr.state = state.is_string() ? state.get<std::string>() : "";
  pr.draft = json::truthy(json::get(item, "isDraft"));
  pr.ci = ci_verdict(json::get(item, "statusCheckRollup"));
  return std::optional<PullRequest>(pr);
}

void refresh(const std::string& folder) {
  Cache& c = cache();
  std::optional<Entry> previous;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = c.entries.find(folder); it != c.entries.end()) previous = it->second.second;
  }
  std::optional<Entry> e;
  try {
    e = compute(folder, previous, util::now());
  } catch (...) {
    e.reset();
  }
  std::lock_guard<std::mutex> lock(c.mu);
  c.entries[folder] = {util::now(), std::move(e)};
  c.refreshing.erase(folder);
  c.idle.notify_all();
}

}  // namespace

Json to_json(const Entry& e) {
  // pr is null both when unknown and when there is none; pr_known tells the two apart.
  Json pr = nullptr;
  if (e.pr)
    pr = Json{{"number", e.pr->number ? Json(*e.pr->number) : Json(nullptr)},
              {"url", e.pr->url},
              {"state", e.pr->state},
              {"draft", e.pr->draft},
              {"ci", e.pr->ci ? Json(*e.pr->ci) : Json(nullptr)}};
  return Json{
      {"branch", e.branch},     {"base", e.base},
      {"add", e.add},           {"del", e.del},
      {"pr_known", e.pr_known}, {"pr", pr},
      {"repo", e.repo},         {"create_url", e.create_url ? Json(*e.create_url) : Json(nullptr)}};
}

std::pair<long long, long long> shortstat(const std::string& text) {
  static const Regex ins(R"((\d+) insertion)");
  static const Regex del(R"((\d+) deletion)");
  // Sums every match, so " 3 files changed, 10 insertions(+), 2 deletions(-)" gives {10, 2}; a
  // side that git leaves out gives 0.
  auto sum = [&](const Regex& re) {
    long long total = 0;
    std::string_view rest(text);
    while (auto m = re.search(rest)) {
      total += std::stoll(*(*m)[1]);
      size_t at = rest.find(*(*m)[0]);
      rest = rest.substr(at + (*m)[0]->size());
    }
    return total;
  };
  return {sum(ins), sum(del)};
}

std::optional<std::string> ci_verdict(const Json& rollup) {
  if (!rollup.is_array() || rollup.empty()) return std::nullopt;
  bool failed = false, waiting = false;
  for (const Json& item : rollup) {
    if (!item.is_object()) continue;
    const Json& conclusion = json::get(item, "conclusion");
    const Json& state = json::get(item, "state");
    // A truthy string conclusion is used, else a string state, upper-cased so case does not
    // matter.
    std::string verdict;
    if (json::truthy(conclusion) && conclusion.is_string())
      verdict = conclusion.get<std::string>();
    else if (state.is_string())
      verdict = state.get<std::string>();
    for (char& ch : verdict) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const Json& status = json::get(item, "status");
    // Any status other than COMPLETED means the check is still running, whatever its verdict says.
    bool running = !status.is_null() && status != "COMPLETED";
    if (running || verdict.empty() || verdict == "PENDING" || verdict == "EXPECTED" ||
        verdict == "QUEUED" || verdict == "IN_PROGRESS") {
      waiting = true;
    } else if (verdict == "FAILURE" || verdict == "ERROR" || verdict == "TIMED_OUT" ||
               verdict == "CANCELLED" || verdict == "ACTION_REQUIRED" ||
               verdict == "STARTUP_FAILURE") {
      // Verdicts in neither list, such as SUCCESS, set neither flag and so count as passing.
      failed = true;
    }
  }
  // Failure outranks pending: [{status: COMPLETED, conclusion: FAILURE}, {status: IN_PROGRESS}]
  // gives "fail".
  if (failed) return "fail";
  if (waiting) return "pending";
  return "pass";
}

std::optional<std::pair<std::string, std::string>> github_repo(const std::string& url) {
  static const Regex re(std::string(R"(github\.com[:/]+([^/\s]+)/([^/\s]+?)(?:\.git)?/?$)"));
  auto m = re.search(url);
  if (!m || !(*m)[1] || !(*m)[2]) return std::nullopt;
  return std::make_pair(*(*m)[1], *(*m)[2]);
}

std::string compare_url(const std::string& owner, const std::string& repo,
                        const std::string& base_name, const std::string& branch) {
  // Percent-encodes each byte except letters, digits and _ . - ~ /, so "feat/x y" becomes
  // "feat/x%20y".
  auto enc = [](const std::string& s) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
        out += ch;
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
    return out;
  };
  return std::string("https://") + GITHUB_HOST + "/" + owner + "/" + repo + "/compare/" +
         enc(base_name) + "..." + enc(branch) + "?expand=1";
}

std::optional<Entry> compute(const std::string& folder, const std::optional<Entry>& previous,
                             double now) {
  Entry e;
  auto branch = git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch || branch->empty() || *branch == "HEAD") return std::nullopt;
  e.branch = *branch;
  auto base = base_of(folder);
  // A branch that is the base itself, such as main against origin/main, gives no entry, and so
  // does a detached HEAD above.
  if (!base || base_name(*base) == e.branch) return std::nullopt;
  e.base = *base;
  auto merge_base = git(folder, {"merge-base", "HEAD", e.base});
  if (!merge_base || merge_base->empty()) return std::nullopt;
  // Against the working tree: uncommitted changes count too.
  if (auto stat = git(folder, {"diff", "--shortstat", *merge_base}))
    std::tie(e.add, e.del) = shortstat(*stat);

  // The previous answer is reused only for the same branch while it is younger than PR_TTL when
  // known, or PR_RETRY when not; switching branch always asks gh again.
  bool reuse = previous && previous->branch == e.branch &&
               now - previous->pr_at < (previous->pr_known ? PR_TTL : PR_RETRY);
  if (reuse) {
    e.pr_known = previous->pr_known;
    e.pr = previous->pr;
    // pr_at is carried over, so the reuse window counts from the original question, not from this
    // refresh.
    e.pr_at = previous->pr_at;
  } else {
    auto pr = ask_pr(folder, e.branch);
    e.pr_known = pr.has_value();
    if (pr) e.pr = *pr;
    e.pr_at = now;
  }

  std::optional<std::pair<std::string, std::string>> gh;
  if (auto remote = git(folder, {"remote", "get-url", "origin"})) gh = github_repo(*remote);
  if (gh) {
    e.repo = gh->second;
    e.create_url = compare_url(gh->first, gh->second, base_name(e.base), e.branch);
  } else {
    // Without a GitHub origin there is no compare link; the name is the top-level folder's last
    // component, then its parent's when the path ends in a separator, then the whole path.
    auto top = git(folder, {"rev-parse", "--show-toplevel"});
    fs::path p(top && !top->empty() ? *top : folder);
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    e.repo = name.empty() ? p.string() : name;
  }
  e.at = now;
  return e;
}

Json lookup(const std::optional<std::string>& folder, double now) {
  if (!folder || folder->empty()) return nullptr;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return nullptr;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.entries.find(*folder);
  // A stale entry is still returned below while its refresh runs, so the first lookup for a folder
  // gives null and later ones give the last result.
  bool stale = it == c.entries.end() || now - it->second.first > STAT_TTL;
  if (stale && !c.refreshing.count(*folder)) {
    c.refreshing.insert(*folder);
    try {
      // If the thread cannot start, the folder leaves refreshing so the next lookup tries again;
      // refresh itself waits for mu, which this call still holds.
      std::thread(refresh, *folder).detach();
    } catch (...) {
      c.refreshing.erase(*folder);
    }
  }
  if (it == c.entries.end() || !it->second.second) return nullptr;
  return to_json(*it->second.second);
}

bool wait_idle(double timeout) {
  Cache& c = cache();
  std::unique_lock<std::mutex> lock(c.mu);
  // True once no refresh is running, false when the timeout passes first.
  return c.idle.wait_for(lock, std::chrono::duration<double>(timeout),
                         [&] { return c.refreshing.empty(); });
}

}  // namespace quelm::threads::gitinfo
