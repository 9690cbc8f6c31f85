// End-to-end runs of poll-claude, poll-codex and redeem-codex against a local
// usage endpoint and the scripted fake `codex`.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "quelm/base/util.hpp"
#include "quelm/collect/codex_api.hpp"
#include "testing.hpp"
#include "usage_endpoint.hpp"

extern char** environ;

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

bool like(const std::string& text, const std::string& pattern) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

TEST(PollClaude, PollsThrottlesAndKeepsTheTokenToItself) {
  Sandbox sb;
  testing::UsageEndpoint endpoint;
  endpoint.answer(testing::Reply{
      200, R"({"five_hour": {"utilization": 12, "resets_at": "2030-01-01T00:00:00Z"}})", {}});
  const std::string token = "sk-ant-oat01-very-secret-token";
  testing::write_file(sb.home() / ".claude" / ".credentials.json",
                      R"({"claudeAiOauth": {"accessToken": ")" + token +
                          R"(", "refreshToken": "r", "expiresAt": 4102444800000}})");
  std::map<std::string, std::optional<std::string>> env = {
      {"QUELM_CLAUDE_USAGE_URL", endpoint.url()}};

  std::string printed;
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"poll-claude"}, "claude api: ok\n"},
           {{"poll-claude"}, "claude api: throttled, next in 1[0-9][0-9]s\n"},
           {{"poll-claude", "--force"}, "claude api: ok\n"}}) {
    auto r = sb.run(args, std::nullopt, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(like(r.out, want)) << r.out;
    printed += r.out + r.err;
  }
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.requests()[0]["authorization"], "Bearer " + token);

  // The token appears in no output and in no file of the data directory.
  EXPECT_EQ(printed.find(token), std::string::npos);
  for (const auto& f : fs::recursive_directory_iterator(sb.data())) {
    if (!f.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(f.path()).find(token), std::string::npos) << f.path();
  }
}

class RedeemCodex : public ::testing::Test {
 protected:
  Sandbox sb;
  double now = util::now();
  std::map<std::string, std::optional<std::string>> env = {
      {"QUELM_CODEX_BIN", std::nullopt},
      {"QUELM_FAKE_CODEX_SCRIPT", (sb.dir / "script.json").string()},
      {"QUELM_FAKE_LOG", (sb.dir / "calls.jsonl").string()}};

  Json read_result(double pct, bool with_credits = true, bool any = true) const {
    Json credits = Json::array();
    if (any) {
      credits.push_back({{"id", "c-late"},
                         {"title", "Late reset"},
                         {"status", "available"},
                         {"expiresAt", now + 7200}});
      credits.push_back({{"id", "c-soon"},
                         {"title", "Soon reset"},
                         {"status", "available"},
                         {"expiresAt", now + 3600}});
    }
    Json r = {
        {"rateLimits",
         {{"primary",
           {{"usedPercent", pct}, {"windowDurationMins", 300}, {"resetsAt", now + 3600}}},
          {"secondary",
           {{"usedPercent", 10}, {"windowDurationMins", 10080}, {"resetsAt", now + 86400}}}}}};
    if (with_credits) r["rateLimitResetCredits"] = {{"credits", credits}};
    return r;
  }
  void script(const Json& read, const Json& consume) const {
    testing::write_file(sb.dir / "script.json",
                        Json{{"account/rateLimits/read", {{"result", read}}},
                             {"account/rateLimitResetCredit/consume", consume}}
                            .dump());
  }
  std::vector<Json> consumes() const {
    std::vector<Json> out;
    std::ifstream f(sb.dir / "calls.jsonl");
    for (std::string line; std::getline(f, line);) {
      Json j = Json::parse(line);
      if (j.contains("message") && j["message"].is_object() &&
          j["message"].value("method", "") == "account/rateLimitResetCredit/consume")
        out.push_back(j["message"]["params"]);
    }
    return out;
  }

  // Runs the program with stdin on a terminal that the user typed `typed` into.
  process::Result run_on_terminal(const std::vector<std::string>& args,
                                  const std::string& typed) const {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string k = kv.substr(0, kv.find('='));
      if (k != "HOME" && k != "QUELM_HOME" && k != "PATH" && !env.count(k)) vars.push_back(kv);
    }
    vars.push_back("HOME=" + sb.home().string());
    vars.push_back("QUELM_HOME=" + sb.data().string());
    vars.push_back("PATH=" + testing::fakes_dir() + ":/usr/bin:/bin");
    for (const auto& [k, v] : env)
      if (v) vars.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {testing::quelm_bin()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = (sb.dir / "tty.out").string(),
                      err_path = (sb.dir / "tty.err").string();

    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      close(master);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(slave);
    (void)!write(master, typed.data(), typed.size());
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    process::Result r;
    r.started = true;
    r.exit_code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    r.out = testing::read_file(out_path);
    r.err = testing::read_file(err_path);
    return r;
  }
};

TEST_F(RedeemCodex, PollCodexListsTheResets) {
  script(read_result(80), Json::object());
  auto r = sb.run({"poll-codex"}, std::nullopt, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string listing = "limit resets available: 2\n  Soon reset: expires " +
                              collect::codex_api::fmt_expiry(now + 3600) +
                              "\n  Late reset: expires " +
                              collect::codex_api::fmt_expiry(now + 7200) + "\n";
  EXPECT_EQ(r.out, "codex api: ok (2 resets available)\n" + listing);
  r = sb.run({"poll-codex"}, std::nullopt, env);
  EXPECT_TRUE(like(r.out, "codex api: throttled, next in [0-9]*s\n" + listing)) << r.out;
}

TEST_F(RedeemCodex, OutcomesAndRefusals) {
  const std::string ok_line = "codex api: ok (2 resets available)\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Json read;
    Json consume;
    int status;
    std::string out;  // pattern
    std::string err;
    size_t consumes;
  };
  const std::string soon =
      "will redeem: Soon reset (expires " + collect::codex_api::fmt_expiry(now + 3600) + ")\n";
  const std::vector<Case> cases = {
      {"reset",
       {"redeem-codex", "--yes"},
       read_result(80),
       {{"result", {{"outcome", "reset"}}}},
       0,
       ok_line + soon + "codex now:   5h 80% used, 7d 10% used\n" +
           "Reset done: the Codex 5-hour and weekly windows were reset.\n" + ok_line,
       "",
       1},
      {"chosen credit, already redeemed",
       {"redeem-codex", "--yes", "--credit", "c-late"},
       read_result(80),
       {{"result", {{"outcome", "alreadyRedeemed"}}}},
       0,
       ok_line +
           "will redeem: Late reset (expires *)\n*That attempt already went through earlier: the "
           "reset was done.\n" +
           ok_line,
       "",
       1},
      {"no credit left",
       {"redeem-codex", "--yes"},
       read_result(80),
       {{"result", {{"outcome", "noCredit"}}}},
       1,
       "*No reset credit is available on this account.\n",
       "",
       1},
      {"little used",
       {"redeem-codex", "--yes"},
       read_result(5),
       {{"result", {{"outcome", "nothingToReset"}}}},
       1,
       "*codex now:   5h 5% used, 7d 10% used\nnote:        little is used, so a reset now "
       "restores little; a "
       "reset that is about to expire is the exception\nNothing was reset: *",
       "",
       1},
      {"unknown credit",
       {"redeem-codex", "--yes", "--credit", "nope"},
       read_result(80),
       Json::object(),
       1,
       ok_line,
       "no available reset with id nope\n",
       0},
      {"not a terminal",
       {"redeem-codex"},
       read_result(80),
       Json::object(),
       1,
       "*codex now:   *",
       "not a terminal: pass --yes to redeem without a prompt\n",
       0},
      {"redeem fails",
       {"redeem-codex", "--yes"},
       read_result(80),
       {{"error", {{"message", "boom"}}}},
       1,
       "*",
       "redeem failed: boom\nIt may or may not have gone through; running this again within an "
       "hour is safe "
       "(same attempt).\n",
       1},
      {"no credits",
       {"redeem-codex", "--yes"},
       read_result(80, true, false),
       Json::object(),
       1,
       "codex api: ok (0 resets available)\n",
       "no limit reset available to redeem\n",
       0},
      {"not readable",
       {"redeem-codex", "--yes"},
       read_result(80, false),
       Json::object(),
       1,
       "codex api: this codex build does not report limit resets\n",
       "limit resets not readable (run `quelm poll-codex`)\n",
       0},
  };
  for (const auto& c : cases) {
    fs::remove_all(sb.data());
    fs::create_directories(sb.data());
    fs::remove(sb.dir / "calls.jsonl");
    script(c.read, c.consume);
    auto r = sb.run(c.args, std::string("yes\n"), env);
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(like(r.out, c.out)) << c.name << ":\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(consumes().size(), c.consumes) << c.name;
  }
}

TEST_F(RedeemCodex, AsksOnATerminal) {
  script(read_result(80), {{"result", {{"outcome", "reset"}}}});
  auto no = run_on_terminal({"redeem-codex"}, "no\n");
  EXPECT_EQ(no.exit_code, 1);
  EXPECT_TRUE(like(no.out, "*Redeem it now? This cannot be undone. Type 'yes': ")) << no.out;
  EXPECT_EQ(no.err, "cancelled, nothing redeemed\n");
  EXPECT_TRUE(consumes().empty());

  auto yes = run_on_terminal({"redeem-codex", "--credit", "c-late"}, "  YES \n");
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_TRUE(like(yes.out, "*Type 'yes': Reset done: *")) << yes.out;
  ASSERT_EQ(consumes().size(), 1u);
  EXPECT_EQ(consumes()[0]["creditId"], "c-late");
}

}  // namespace
}  // namespace quelm
