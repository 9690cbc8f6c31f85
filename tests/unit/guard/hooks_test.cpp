/*
 * Tests the guard hook installer against a throwaway config folder. The fixture points
 * CLAUDE_CONFIG_DIR and CODEX_HOME into a temporary directory, so settings_path, install_hook,
 * remove_hook and hook_state all act on files there. Each test writes the settings file or leaves
 * it missing, then calls install or remove. It then reads back the file's JSON, its backups (any
 * name containing ".quelm-backup-"), its mode and owner, and any other names left in the folder.
 * Order matters within a test: installing into a missing file makes no backup, while each later
 * write of an existing file makes one.
 */
#include "quelm/guard/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "quelm/base/util.hpp"
#include "quelm/guard/invocation.hpp"
#include "testing.hpp"

namespace quelm::guard {
namespace {

namespace fs = std::filesystem;
using testing::fails_past_size_limit;

// Counts every entry whose name contains the backup marker anywhere, so backups of any file in the
// folder count, not only those of settings.json.
int backups(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".quelm-backup-") != std::string::npos) ++n;
  return n;
}

// Keeps only the permission bits. The stat result is not checked, so a missing file yields 0 from
// the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The folder's names other than the settings file and its backups.
std::vector<std::string> strays(const fs::path& dir) {
  // Any temporary file left behind by an interrupted or failed write shows up here, so tests
  // expect an empty list.
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "settings.json" && name.find(".quelm-backup-") == std::string::npos)
      out.push_back(name);
  }
  return out;
}

// Words made only of the characters shown stay bare, and the empty string becomes ''. Anything
// else is wrapped in single quotes, and an embedded single quote closes the quote, appears inside
// double quotes and reopens it: it's becomes 'it'"'"'s'.
TEST(ShellQuote, Words) {
  EXPECT_EQ(shell_quote("/usr/bin/quelm"), "/usr/bin/quelm");
  EXPECT_EQ(shell_quote("a@b%c+d=e:f,g.h/i-j_k"), "a@b%c+d=e:f,g.h/i-j_k");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("/Users/me/My Apps/quelm"), "'/Users/me/My Apps/quelm'");
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_join({"a b", "c"}), "'a b' c");
}

// Members initialize in declaration order, so the paths are built from dir and the environment is
// set before cmd is computed.
class HooksTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path claude_dir = dir / "claude-config";
  fs::path file = claude_dir / "settings.json";
  // Both providers' settings land under the temporary folder: settings.json in claude-config for
  // claude and hooks.json in cx for codex.
  testing::EnvGuard env{{"CLAUDE_CONFIG_DIR", claude_dir.string()},
                        {"CODEX_HOME", (dir / "cx").string()}};
  std::string cmd = hook_command("claude");
};

TEST_F(HooksTest, SettingsPathsAndCommands) {
  EXPECT_EQ(settings_path("claude"), file);
  EXPECT_EQ(settings_path("codex"), dir / "cx" / "hooks.json");
  EXPECT_EQ(cmd, invocation_prefix_text() + " guard --hook --provider claude");
  // Thresholds follow the provider as --warn then --block, printed without trailing zeros: 85
  // stays 85 and 92.5 stays 92.5.
  EXPECT_EQ(hook_command("codex", 85, 97),
            invocation_prefix_text() + " guard --hook --provider codex --warn 85 --block 97");
  EXPECT_EQ(hook_command("claude", 90, 92.5),
            invocation_prefix_text() + " guard --hook --provider claude --warn 90 --block 92.5");
  // The codex snippet registers the same command under both UserPromptSubmit and PreToolUse, each
  // in a group of its own with no matcher.
  EXPECT_EQ(json::dump(hook_snippet("C", "codex")),
            R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command", "command": "C"}]}], )"
            R"("PreToolUse": [{"hooks": [{"type": "command", "command": "C"}]}]}})");
}

TEST_F(HooksTest, InstallIntoMissingFileThenAgainAndRemove) {
  // The file does not exist yet, so no backup is taken and the status reports installed and
  // current with a null error.
  Json st = install_hook("claude");
  EXPECT_EQ(
      st,
      (Json{{"installed", true}, {"current", true}, {"file", file.string()}, {"error", nullptr}}));
  EXPECT_EQ(backups(claude_dir), 0);
  // A freshly created file is exactly the indented snippet plus one trailing newline.
  EXPECT_EQ(testing::read_file(file), json::dump_indent(hook_snippet(cmd, "claude")) + "\n");
  // Rewriting an existing file backs it up first, even when the content would not change.
  install_hook("claude");
  EXPECT_EQ(backups(claude_dir), 1);
  EXPECT_EQ(*json::parse(testing::read_file(file)), hook_snippet(cmd, "claude"));
  remove_hook();
  // Removing the last hook leaves an empty object rather than deleting the file.
  EXPECT_EQ(testing::read_file(file), "{}\n");
  // Nothing left to remove: no write and no new backup.
  int before = backups(claude_dir);
  // The modification time proves that the second remove skipped the write entirely.
  auto mtime = fs::last_write_time(file);
  EXPECT_FALSE(remove_hook()["installed"].get<bool>());
  EXPECT_EQ(backups(claude_dir), before);
  EXPECT_EQ(fs::last_write_time(file), mtime);
}

TEST_F(HooksTest, ForeignGroupsMembersOrderAndModeSurvive) {
  // The input mixes a foreign matcher group and a group holding an old quelm command next to a
  // foreign one. It also has a bare string entry, another event and non-ASCII text, all of which
  // must survive.
  testing::write_file(file, R"({
  "model": "opus",
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "lint"}]},
      {"matcher": "*", "hooks": [{"type": "command", "command": "old/quelm guard --hook --provider claude"},
                                 {"type": "command", "command": "other"}]},
      "not a group"
    ],
    "Stop": [{"hooks": [{"type": "command", "command": "bell"}]}]
  },
  "name": "caf\u00e9 ☕"
})");
  // Mode and stat are taken before install so that the backup can be compared against the original
  // file.
  chmod(file.c_str(), 0600);
  struct stat before {};
  stat(file.c_str(), &before);
  install_hook("claude");
  EXPECT_EQ(mode_of(file), 0600u);
  Json s = *json::parse(testing::read_file(file));
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "hooks", "name"}));
  EXPECT_EQ(s["name"], "café ☕");
  EXPECT_NE(testing::read_file(file).find("caf\\u00e9 \\u2615"), std::string::npos);
  const Json& pre = s["hooks"]["PreToolUse"];
  // The group holding the old command is dropped together with its foreign "other" hook, and the
  // new group is appended last.
  ASSERT_EQ(pre.size(), 3u);  // the mixed group is replaced as a whole
  EXPECT_EQ(pre[0]["matcher"], "Bash");
  EXPECT_EQ(pre[1], "not a group");
  EXPECT_EQ(pre[2]["hooks"][0]["command"], cmd);
  EXPECT_EQ(s["hooks"]["Stop"][0]["hooks"][0]["command"], "bell");
  // The backup keeps contents, mode and time stamps.
  for (auto& e : fs::directory_iterator(claude_dir)) {
    if (e.path().filename().string().find(".quelm-backup-") == std::string::npos) continue;
    struct stat b {};
    stat(e.path().c_str(), &b);
    EXPECT_EQ(b.st_mode & 0777, 0600u);
    EXPECT_EQ(b.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_NE(testing::read_file(e.path()).find("old/quelm"), std::string::npos);
  }
  remove_hook();
  Json r = *json::parse(testing::read_file(file));
  // Remove drops only the quelm group and the UserPromptSubmit event that held nothing else.
  EXPECT_EQ(r["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_FALSE(r["hooks"].contains("UserPromptSubmit"));
  EXPECT_EQ(mode_of(file), 0600u);
}

// Backup names count seconds: changes within one second take the next free
// name and never replace an earlier backup, so the original bytes survive.
TEST_F(HooksTest, BackupsInTheSameSecondKeepTheOriginal) {
  const std::string original = R"({"model": "opus"})";
  testing::write_file(file, original);
  // Earlier backups under this second's and the next second's names.
  long long now = static_cast<long long>(util::now());
  std::vector<fs::path> earlier;
  for (long long s : {now, now + 1}) {
    earlier.push_back(claude_dir / ("settings.json.quelm-backup-" + std::to_string(s)));
    testing::write_file(earlier.back(), "earlier");
  }
  install_hook("claude");
  remove_hook();
  install_hook("claude");
  // Two earlier files plus one backup for each of the three writes makes 5.
  EXPECT_EQ(backups(claude_dir), 5);
  for (const auto& p : earlier) EXPECT_EQ(testing::read_file(p), "earlier");
  int originals = 0;
  for (auto& e : fs::directory_iterator(claude_dir))
    if (e.path() != file && testing::read_file(e.path()) == original) ++originals;
  EXPECT_EQ(originals, 1);
  EXPECT_EQ(strays(claude_dir), std::vector<std::string>{});
}

TEST_F(HooksTest, MovedProgramIsInstalledButNotCurrent) {
  // An old path in the command still counts as installed but not current, because the command
  // differs from the current invocation.
  testing::write_file(
      file, json::dump(hook_snippet("/gone/quelm guard --hook --provider claude", "claude")));
  Json st = hook_state();
  EXPECT_TRUE(st["installed"].get<bool>());
  EXPECT_FALSE(st["current"].get<bool>());
  // Only one of the two events: not installed.
  testing::write_file(
      file, R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", "command": ")" + cmd +
                R"("}]}]}})");
  // Both UserPromptSubmit and PreToolUse must carry the hook for it to count as installed.
  EXPECT_FALSE(hook_state()["installed"].get<bool>());
}

TEST_F(HooksTest, RefusedFilesAreLeftUntouched) {
  struct Case {
    const char* text;
    const char* message_end;
  } cases[] = {
      {"{\"a\": 1,",
       " is not valid JSON, so quelm left it alone; fix it or paste the settings in by hand"},
      {"[1, 2]", " does not hold a JSON object, so quelm left it alone"},
      {"{\"hooks\": []}", "so quelm left it alone"},
      {"{\"hooks\": {\"PreToolUse\": {}}}", "so quelm left it alone"},
      {"deep", " nests deeper than 512 levels, so quelm left it alone"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // "deep" is replaced by 100000 nested arrays, far past the 512-level limit named in the
    // message.
    if (text == "deep") text = std::string(100000, '[') + std::string(100000, ']');
    testing::write_file(file, text);
    // Each refused file is tried with both install and remove, and both must throw
    // SettingsRefused.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0)
          install_hook("claude");
        else
          remove_hook();
        FAIL() << c.text;
      } catch (const SettingsRefused& e) {
        std::string msg = e.what();
        // The message must start with the settings path.
        EXPECT_EQ(msg.rfind(file.string(), 0), 0u) << msg;
        EXPECT_NE(msg.find(c.message_end), std::string::npos) << msg;
      }
    }
    // A refusal changes no byte and makes no backup, and hook_state reports the problem as a
    // string error instead of throwing.
    EXPECT_EQ(testing::read_file(file), text);
    EXPECT_EQ(backups(claude_dir), 0);
    Json st = hook_state();
    EXPECT_FALSE(st["installed"].get<bool>());
    EXPECT_TRUE(st["error"].is_string());
  }
}

TEST_F(HooksTest, ConcurrentInstallsNeverClobberEachOther) {
  testing::write_file(file, R"({"model": "opus"})");
  // Four threads each install 25 times on one file. No call may fail, and the final file and every
  // backup must parse as a whole object that still keeps the foreign key.
  constexpr int INSTALLERS = 4, ROUNDS = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < INSTALLERS; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < ROUNDS; ++r) {
        try {
          install_hook("claude");
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = json::parse(testing::read_file(file));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["model"], "opus");
  EXPECT_EQ((*s)["hooks"], hook_snippet(cmd, "claude")["hooks"]);
  for (auto& e : fs::directory_iterator(claude_dir)) {
    // The loop also visits settings.json itself, which must parse too.
    auto b = json::parse(testing::read_file(e.path()));  // backups are whole copies too
    ASSERT_TRUE(b) << e.path();
    EXPECT_EQ((*b)["model"], "opus");
  }
  EXPECT_EQ(strays(claude_dir), std::vector<std::string>{});
}

TEST_F(HooksTest, FailedWriteLeavesTheSettingsAndNoTemporary) {
  const std::string original = R"({"model": "opus"})";
  testing::write_file(file, original);
  chmod(file.c_str(), 0600);
  // The backup fits under the limit; the merged settings do not.
  EXPECT_TRUE(fails_past_size_limit(200, [] { install_hook("claude"); }));
  // After the failed write, the original content and mode remain and no temporary file is left.
  EXPECT_EQ(testing::read_file(file), original);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(strays(claude_dir), std::vector<std::string>{});
}

TEST_F(HooksTest, CodexGroupsHaveNoMatcherAndInfoRecord) {
  install_hook("codex", 85, 97);
  Json s = *json::parse(testing::read_file(dir / "cx" / "hooks.json"));
  // Codex groups carry no matcher key at all.
  EXPECT_FALSE(s["hooks"]["PreToolUse"][0].contains("matcher"));
  Json info = install_info("codex", 85, 97);
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // install_info lists the command, settings and thresholds first, then the hook_state members.
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "settings", "block_at", "provider",
                                            "installed", "current", "file", "error"}));
  EXPECT_TRUE(info["current"].get<bool>());
}

// Run by root on a user's file, the rewritten file stays the user's, with its
// mode.
TEST_F(HooksTest, RewriteKeepsOwnerAndMode) {
  // Only root can give a file to another owner.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  testing::write_file(file, R"({"model": "opus"})");
  // uid and gid 1000 make the file belong to a non-root user before root rewrites it.
  ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  for (int op = 0; op < 2; ++op) {
    if (op == 0)
      install_hook("claude");
    else
      remove_hook();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u) << op;
    EXPECT_EQ(st.st_gid, 1000u) << op;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << op;
  }
}

// A settings file that is a symbolic link keeps being one: the change goes to
// its target, written in the target's folder, and the backup sits beside the link.
TEST_F(HooksTest, SymbolicLinkIsWrittenThrough) {
  const std::string original = R"({"model": "opus"})";
  fs::path dotfiles = dir / "dotfiles";
  testing::write_file(dotfiles / "claude.json", original);
  fs::create_directories(claude_dir);
  // The relative target resolves from claude_dir into the sibling dotfiles folder.
  fs::create_symlink("../dotfiles/claude.json", file);
  install_hook("claude");
  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), "../dotfiles/claude.json");
  EXPECT_TRUE(hook_state()["installed"].get<bool>());
  EXPECT_EQ((*json::parse(testing::read_file(dotfiles / "claude.json")))["model"], "opus");
  remove_hook();
  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(json::parse(testing::read_file(dotfiles / "claude.json"))->contains("hooks"));
  // One backup per write, both beside the link. The dotfiles folder holds only the target, so no
  // temporary file stayed there.
  EXPECT_EQ(backups(claude_dir), 2);
  EXPECT_EQ(strays(claude_dir), std::vector<std::string>{});
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), {}), 1);
}

}  // namespace
}  // namespace quelm::guard
