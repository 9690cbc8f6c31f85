// The guard hook as the agents run it: a new process per prompt and tool call.
#include <gtest/gtest.h>

#include <thread>

#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

using testing::Sandbox;

// Writes one 5h reading for the provider, taken 5 seconds ago and resetting resets_in seconds from
// now. The Store opened here goes out of scope before the function returns, so the next spawned
// hook opens the database on its own.
void reading(const Sandbox& sb, const std::string& provider, double used, double resets_in) {
  store::Store st(sb.db());
  double now = util::now();
  st.add_limit_sample(provider, "5h", now - 5, used, now + resets_in, "api");
}

// One sequence on a single store. With no database the hook allows silently. At 90 % it warns once
// as JSON on standard output with status 0, then stays silent. At 97 % it blocks with status 2 and
// a reason on standard error.
TEST(GuardHook, ProtocolBlockWarnAndSilence) {
  Sandbox sb;
  const std::string input = R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})";
  // No database yet: the hook creates it and allows.
  auto first = sb.run({"guard", "--hook", "--provider", "claude"}, input);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out + first.err, "");

  // 90 % with an hour left warns but does not block, so the hook still exits 0 and speaks only
  // through the JSON object.
  reading(sb, "claude", 90, 3600);
  auto warn = sb.run({"guard", "--hook", "--provider", "claude"}, input);
  EXPECT_EQ(warn.exit_code, 0);
  auto msg = json::parse(warn.out);
  ASSERT_TRUE(msg) << warn.out;
  // The warning object holds the systemMessage key and nothing else.
  EXPECT_EQ(msg->size(), 1u);
  EXPECT_EQ((*msg)["systemMessage"].get<std::string>().rfind(
                "quelm guard: the claude 5h window is at 90%, resets in ", 0),
            0u);
  EXPECT_EQ(warn.out.back(), '\n');
  // Throttled for 600 s.
  EXPECT_EQ(sb.run({"guard", "--hook", "--provider", "claude"}, input).out, "");

  // The loop runs the blocked hook twice so that the second call is shown to block again rather
  // than being throttled like the warning.
  reading(sb, "claude", 97, 3600);
  for (int i = 0; i < 2; ++i) {
    auto block = sb.run({"guard", "--hook", "--provider", "claude"}, input);
    EXPECT_EQ(block.exit_code, 2);
    EXPECT_EQ(block.out, "");
    EXPECT_EQ(block.err.rfind("quelm guard: the claude 5h window is at 97% and resets in ", 0), 0u)
        << block.err;
    EXPECT_NE(block.err.find("guard --provider claude --allow`.\n"), std::string::npos)
        << block.err;
  }
  // Two blocked runs leave a single "block" entry in guard_events, so a repeated block is recorded
  // only once.
  store::Store st(sb.db());
  Json events = st.kv_get("guard_events", Json::array());
  int blocks = 0;
  for (auto& e : events) blocks += e["kind"] == "block";
  EXPECT_EQ(blocks, 1);
  // The other provider is untouched; a human Allow lifts the block.
  EXPECT_EQ(sb.run({"guard", "--hook", "--provider", "codex"}, input).exit_code, 0);
  // --allow and the following --hook run both omit --provider.
  auto allow = sb.run({"guard", "--allow"});
  EXPECT_EQ(allow.exit_code, 0);
  EXPECT_NE(allow.out.find("(allowed anyway until reset)"), std::string::npos);
  EXPECT_EQ(sb.run({"guard", "--hook"}, input).exit_code, 0);
}

// Three broken states are tried in turn: a guard_seen value of the wrong shape with non-JSON
// input, a schema version of 9, and a file of junk bytes. Each hook run must exit 0 with no output
// at all.
TEST(GuardHook, FailsOpenOnEveryError) {
  Sandbox sb;
  reading(sb, "claude", 99, 3600);
  // A guard state of the wrong shape.
  {
    store::Store st(sb.db());
    st.kv_set("guard_seen", "garbage");
  }
  auto bad_kv = sb.run({"guard", "--hook"}, "not json at all");
  EXPECT_EQ(bad_kv.exit_code, 0);
  EXPECT_EQ(bad_kv.out + bad_kv.err, "");
  // A newer schema, then a file that is not a database.
  {
    store::Store st(sb.db());
    // guard_seen is removed first so the schema version is the only fault left for this run.
    st.kv_del("guard_seen");
    st.conn().exec("PRAGMA user_version=9");
  }
  auto newer = sb.run({"guard", "--hook"});
  EXPECT_EQ(newer.exit_code, 0);
  EXPECT_EQ(newer.out + newer.err, "");
  // The -wal and -shm companions go too, so the 4096 bytes of 'x' are all SQLite finds at that
  // path.
  std::filesystem::remove(sb.db());
  std::filesystem::remove(sb.data() / "quelm.db-wal");
  std::filesystem::remove(sb.data() / "quelm.db-shm");
  testing::write_file(sb.db(), std::string(4096, 'x'));
  auto corrupt = sb.run({"guard", "--hook"});
  EXPECT_EQ(corrupt.exit_code, 0);
  EXPECT_EQ(corrupt.out + corrupt.err, "");
  // Outside --hook the same error is reported.
  EXPECT_EQ(sb.run({"guard"}).exit_code, 1);
}

TEST(GuardCommand, StopJsonAndInstall) {
  Sandbox sb;
  // Stopping with no samples recorded still blocks: status 2, and a message that the reset is
  // 5h00m away.
  auto stop = sb.run({"guard", "--stop"});
  EXPECT_EQ(stop.exit_code, 2);
  EXPECT_EQ(stop.out,
            "no fresh claude limit samples: the guard would let work continue\n"
            "BLOCKED: you stopped claude in quelm; it resumes at the window reset in 5h00m or when "
            "you choose Allow "
            "anyway\n");
  auto js = sb.run({"guard", "--json"});
  EXPECT_EQ(js.exit_code, 0);
  // After the stop, --json reports the block as a decision field.
  EXPECT_EQ((*json::parse(js.out))["decision"], "block");

  auto cfg = sb.dir / "cfg";
  auto inst = sb.run({"guard", "--install", "--block", "97"}, std::nullopt,
                     {{"CLAUDE_CONFIG_DIR", cfg.string()}});
  EXPECT_EQ(inst.exit_code, 0) << inst.err;
  EXPECT_NE(inst.out.find("New prompts and tool calls are now blocked at 97% of a window"),
            std::string::npos);
  std::string settings = testing::read_file(cfg / "settings.json");
  // Only --block 97 was given, yet the written command carries --warn 85 too.
  EXPECT_NE(settings.find(" guard --hook --provider claude --warn 85 --block 97\""),
            std::string::npos)
      << settings;
  // The hook command it wrote starts with an absolute path and runs from any folder.
  Json s = *json::parse(settings);
  std::string cmd = s["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"];
  EXPECT_EQ(cmd[0], '/');
  // The settings file is overwritten with invalid JSON so that uninstall must refuse rather than
  // rewrite it.
  testing::write_file(cfg / "settings.json", "{broken");
  auto refused =
      sb.run({"guard", "--uninstall"}, std::nullopt, {{"CLAUDE_CONFIG_DIR", cfg.string()}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(
      refused.err,
      "quelm: " + (cfg / "settings.json").string() +
          " is not valid JSON, so quelm left it alone; fix it or paste the settings in by hand\n");
}

TEST(GuardCommand, DeeplyNestedSettingsAreRefusedWithoutACrash) {
  Sandbox sb;
  auto cfg = sb.dir / "cfg";
  std::string deep;
  // 100000 nested objects, far past the 512-level limit named in the error.
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  testing::write_file(cfg / "settings.json", deep);
  for (const char* op : {"--install", "--uninstall"}) {
    auto r = sb.run({"guard", op}, std::nullopt, {{"CLAUDE_CONFIG_DIR", cfg.string()}});
    EXPECT_EQ(r.exit_code, 1) << op;
    EXPECT_EQ(r.err, "quelm: " + (cfg / "settings.json").string() +
                         " nests deeper than 512 levels, so quelm left it alone\n");
  }
  // The file is unchanged byte for byte, and the folder still holds just that one file, so no
  // backup or temporary file was left.
  EXPECT_EQ(testing::read_file(cfg / "settings.json"), deep);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cfg),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(GuardCommand, LinkedSettingsNameTheirTarget) {
  Sandbox sb;
  auto cfg = sb.dir / "cfg";
  auto target = sb.dir / "dotfiles" / "settings.json";
  testing::write_file(target, "{}");
  std::filesystem::create_directories(cfg);
  std::filesystem::create_symlink(target, cfg / "settings.json");
  std::string line = (cfg / "settings.json").string() + " is a link: wrote to its target " +
                     target.string() + "\n";
  for (const char* op : {"--install", "--uninstall"}) {
    auto r = sb.run({"guard", op}, std::nullopt, {{"CLAUDE_CONFIG_DIR", cfg.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(cfg / "settings.json"));
  // After install and then uninstall through the link, the target holds an empty object with a
  // trailing newline, and the link itself is kept.
  EXPECT_EQ(testing::read_file(target), "{}\n");
}

TEST(GuardCommand, InstallsAtOnceLeaveOneWholeSettingsFile) {
  Sandbox sb;
  auto cfg = sb.dir / "cfg";
  testing::write_file(cfg / "settings.json", R"({"model": "opus"})");
  constexpr int INSTALLS = 4;
  std::vector<process::Result> results(INSTALLS);
  std::vector<std::thread> threads;
  // i is captured by value, so each thread writes only its own slot of results.
  for (int i = 0; i < INSTALLS; ++i)
    threads.emplace_back([&, i] {
      results[i] =
          sb.run({"guard", "--install"}, std::nullopt, {{"CLAUDE_CONFIG_DIR", cfg.string()}});
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  auto s = json::parse(testing::read_file(cfg / "settings.json"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["model"], "opus");
  // Four concurrent installs leave exactly one entry under each hook event, and the unrelated
  // model key survives.
  EXPECT_EQ((*s)["hooks"]["UserPromptSubmit"].size(), 1u);
  EXPECT_EQ((*s)["hooks"]["PreToolUse"].size(), 1u);
  for (const auto& e : std::filesystem::directory_iterator(cfg)) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "settings.json" || name.rfind("settings.json.quelm-backup-", 0) == 0)
        << name << " left behind";
  }
}

}  // namespace
}  // namespace quelm
