// The collector commands run through the built program: check, collect (a
// real process ended by a signal), watch --view, notify-policy and daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "quelm/base/json.hpp"
#include "quelm/base/process.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
// Seconds in one hour.
constexpr double H = 3600;

// Each test gets its own sandbox; now is fixed when the fixture is built, so every seeded time is
// relative to one clock reading.
class CollectorCli : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  const double now = util::now();

  // A fresh Store is opened, filled and committed, and it goes out of scope on return, so the next
  // program run sees the data.
  void seed(const std::function<void(store::Store&)>& fill) {
    store::Store st(sb.db());
    fill(st);
    st.commit();
  }

  // A Claude 5-hour window at 95 %, which asks for a "warn" notification.
  void claude_warn(store::Store& st) {
    st.add_limit_sample("claude", "5h", now - 1200, 93, now + 2 * H, "statusline");
    // The later sample, 95 %, is the current reading; it is the value the alert text shows.
    st.add_limit_sample("claude", "5h", now - 60, 95, now + 2 * H, "statusline");
  }

  // A Codex 5-hour window at its limit while credits are billed: "critical".
  void codex_critical(store::Store& st) {
    st.add_credit("codex", "has_credits", now - 120, 1, "api");
    // Billed credits plus a window at 100 % make the level critical, not warn.
    st.add_credit("codex", "balance", now - 120, 50, "api");
    st.add_limit_sample("codex", "5h", now - 1200, 97, now + 2 * H, "api");
    st.add_limit_sample("codex", "5h", now - 60, 100, now + 2 * H, "api");
  }

  // A new Store is opened for each read, so it sees what the program committed in the meantime.
  std::optional<Json> kv(const std::string& key) {
    store::Store st(sb.db());
    return st.kv_get(key);
  }
};

TEST_F(CollectorCli, CheckExitsByWorstLevel) {
  // An empty store gives status 0 and no output.
  auto r = sb.run({"check", "--no-ingest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  seed([&](store::Store& st) { claude_warn(st); });
  r = sb.run({"check", "--no-ingest"});
  // Status 10 stands for warn and 20 for critical, as the runs below show; the alert text is
  // followed by an indented second line.
  EXPECT_EQ(r.exit_code, 10) << r.err;
  EXPECT_EQ(r.out.rfind("[warn] claude 5h: 95% used, resets in ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n    "), std::string::npos) << r.out;

  // Already shown: nothing fires, but the status still follows the level.
  r = sb.run({"check", "--no-ingest"});
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.out, "");
  // --all-alerts prints an alert again even after it was already shown.
  r = sb.run({"check", "--no-ingest", "--all-alerts"});
  EXPECT_EQ(r.out.rfind("[warn] claude 5h", 0), 0u) << r.out;

  seed([&](store::Store& st) { codex_critical(st); });
  r = sb.run({"check", "--no-ingest"});
  EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
  EXPECT_NE(r.out.find("[critical] codex 5h: 100% used"), std::string::npos) << r.out;
  r = sb.run({"check", "--no-ingest"});
  EXPECT_EQ(r.exit_code, 20);
  EXPECT_EQ(r.out, "");
  // check does not write the collector heartbeat; the collect test below expects collect to write
  // it.
  EXPECT_FALSE(kv("collector_heartbeat"));
}

TEST_F(CollectorCli, CollectRunsUntilSignalled) {
  seed([&](store::Store& st) { claude_warn(st); });
  const fs::path log = sb.data() / "collector.log";
  const fs::path calls = sb.dir / "calls.jsonl";
  process::Child::Spawn spec;
  // A one-second interval lets new samples be picked up within the polling limit of wait_for.
  spec.argv = {testing::quelm_bin(), "collect", "--interval", "1", "--notify"};
  // The fakes folder comes first on PATH and QUELM_FAKE_LOG names the file where the fake tools
  // record their calls; entries set to nullopt take those variables out of the child's
  // environment.
  spec.env = {{"HOME", sb.home().string()},       {"QUELM_HOME", sb.data().string()},
              {"XDG_DATA_HOME", std::nullopt},    {"PATH", testing::fakes_dir() + ":/usr/bin:/bin"},
              {"QUELM_FAKE_LOG", calls.string()}, {"QUELM_FAKE_LOG_ENV", std::nullopt}};
  spec.pipe_stdin = false;
  spec.pipe_stdout = false;
  // The collector's stdout goes to the log file that wait_for reads.
  spec.stdout_file = log;
  process::Child child(spec);

  // Polls the log every 100 ms, up to 300 times (about 30 s), until it contains the given text.
  auto wait_for = [&](const std::string& needle) {
    for (int i = 0; i < 300; ++i) {
      if (fs::exists(log) && testing::read_file(log).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(wait_for("] claude 5h: 95% used")) << testing::read_file(log);
  std::string first = testing::read_file(log);
  // The log starts with the start line, which carries the child's own pid and the 1 s interval.
  EXPECT_EQ(first.rfind(
                "quelm collector started pid=" + std::to_string(child.pid()) + " interval=1s\n", 0),
            0u)
      << first;
  EXPECT_NE(first.find(" ALERT [warn] claude 5h: 95% used, resets in "), std::string::npos);

  // A new condition while it runs adds a line.
  seed([&](store::Store& st) {
    st.add_limit_sample("claude", "7d", now - 1200, 93, now + 50 * H, "statusline");
    // The newer sample is stamped from the current clock rather than the fixture's now, so it is
    // later than everything seeded before it.
    st.add_limit_sample("claude", "7d", util::now() - 30, 96, now + 50 * H, "statusline");
  });
  ASSERT_TRUE(wait_for("ALERT [warn] claude 7d")) << testing::read_file(log);
  EXPECT_EQ(testing::read_file(log).rfind(first, 0), 0u);  // appended to, not rewritten
  // The collector is still running after both alerts.
  EXPECT_TRUE(child.poll() == std::nullopt);

  // terminate ends the child with a signal; reaped must then be true, so no child process is left
  // behind.
  child.terminate();
  EXPECT_TRUE(child.reaped());

  // Each alert was shown once, as a desktop notification.
  std::stringstream ss(testing::read_file(calls));
  std::vector<std::string> titles;
  // Each line of calls.jsonl is one JSON object; its argv is kept as dumped text so the titles can
  // be searched.
  for (std::string l; std::getline(ss, l);) {
    auto j = json::parse(l);
    ASSERT_TRUE(j);
    titles.push_back((*j)["argv"].dump());
  }
  // Exactly two notifications: the 5h alert was not sent again on later one-second ticks, and the
  // 7d alert was sent once.
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_NE(titles[0].find("claude 5h: 95% used"), std::string::npos) << titles[0];
  EXPECT_NE(titles[1].find("claude 7d: 96% used"), std::string::npos) << titles[1];
  auto hb = kv("collector_heartbeat");
  ASSERT_TRUE(hb);
  // The heartbeat holds a time later than the fixture's now, so it was written while the collector
  // ran.
  EXPECT_GT(hb->get<double>(), now);
}

TEST_F(CollectorCli, WatchViewWritesNothing) {
  seed([&](store::Store& st) { claude_warn(st); });
  const auto before = fs::last_write_time(sb.db());
  process::Options o;
  // The view runs until the 2 s timeout stops it, so timed_out is expected to be true.
  o.timeout = 2;
  o.env = {{"HOME", sb.home().string()}, {"QUELM_HOME", sb.data().string()}};
  auto r = process::run({testing::quelm_bin(), "watch", "--view", "--interval", "1"}, o);
  EXPECT_TRUE(r.timed_out);
  // Each refresh starts with the clear-screen and cursor-home escapes, followed by the header.
  EXPECT_NE(r.out.find("\x1b[2J\x1b[H"
                       "quelm "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("tokens last 5m: idle\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  collector: never run"), std::string::npos) << r.out;
  // Even with a warn-level sample in the store, the view prints no alert line.
  EXPECT_EQ(r.out.find(">> ALERT"), std::string::npos) << r.out;
  EXPECT_FALSE(kv("collector_heartbeat"));
  EXPECT_FALSE(kv("alert:win:claude:5h"));
  // The view writes no alert state, no heartbeat and nothing else: the database file's
  // modification time is unchanged.
  EXPECT_EQ(fs::last_write_time(sb.db()), before);
}

TEST_F(CollectorCli, NotifyPolicyShowsAndChanges) {
  auto r =
      sb.run({"notify-policy", "--warn-hours", "4", "--mute", "win:codex", "--mute", "reset:"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The output shows the new warn interval of 4 h and both mutes, listed in sorted order.
  EXPECT_EQ(r.out,
            "a standing alert is shown again after 6h (info), 4h (warn), 2h (critical); sooner if "
            "its usage rose 5 points, but not within 30 min; a worse level always shows at once\n"
            "notifications from info up; muted (still logged): reset:, win:codex\n");
  r = sb.run({"notify-policy", "--step", "0.5"});
  EXPECT_EQ(r.exit_code, 1);
  // 0.5 is below the allowed 1 to 50 range, so the run fails with status 1 and one line on stderr.
  EXPECT_EQ(r.err, "quelm: step_pct must be between 1 and 50\n");
  r = sb.run({"notify-policy", "--unmute", "--mute", "x", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = json::parse(r.out);
  ASSERT_TRUE(j);
  // With --unmute in the same call, the mute list ends up empty even though --mute x was given;
  // the 4 h warn interval from the first call is still stored.
  EXPECT_EQ((*j)["mute"], Json::array());
  EXPECT_EQ((*j)["renotify_warn_h"], 4.0);
}

#if !defined(__APPLE__) && !defined(_WIN32)

// Every file and link under `root` (not folders), with a link's target, so
// two listings differ when a file or link was left behind or went missing.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are paths relative to root; a value is a file's content or "-> " plus a link's target, so
  // two listings differ when a file's content or a link's target changed.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink())
      out[fs::relative(e.path(), root).string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[fs::relative(e.path(), root).string()] = testing::read_file(e.path());
  }
  return out;
}

// Unit files go under the sandbox home, and the fake systemctl keeps its state in the file named
// in env, so install, status and uninstall see each other's changes.
class DaemonCli : public CollectorCli {
 protected:
  std::map<std::string, std::optional<std::string>> env = {
      {"QUELM_FAKE_LOG", (sb.dir / "calls.jsonl").string()},
      {"QUELM_FAKE_SYSTEMCTL_STATE", (sb.dir / "systemctl.json").string()}};
  fs::path units = sb.home() / ".config/systemd/user";

  // Prefixes "daemon" and runs with the fixture's env, which a test may change between calls.
  process::Result daemon(std::vector<std::string> args) {
    args.insert(args.begin(), "daemon");
    return sb.run(args, std::nullopt, env);
  }
  // Keeps only the recorded systemctl calls, in call order, from the fake tools' log.
  std::vector<Json> systemctl_argvs() const {
    std::vector<Json> out;
    for (const auto& c : testing::recorded_calls(sb.dir / "calls.jsonl"))
      if (c["tool"] == "systemctl") out.push_back(c["argv"]);
    return out;
  }
};

TEST_F(DaemonCli, InstallStatusLogsAndUninstallThroughSystemdUserUnits) {
  // A file that exists before install, so the final comparison also proves that uninstall leaves
  // unrelated files alone.
  testing::write_file(sb.home() / ".config/other.conf", "kept\n");
  const auto before = tree(sb.home());
  // ExecStart uses the canonical path of the binary, so the expected unit text must too.
  const std::string launcher = fs::canonical(testing::quelm_bin()).string();
  const std::string log = (sb.data() / "collector.log").string();

  // --no-notify leaves --notify out of the collector's command line, and without --poll-claude
  // only --poll-codex is passed, as the unit text below shows.
  auto r = daemon({"install", "--ui", "--port", "9000", "--interval", "45", "--no-notify"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "installed " + (units / "quelm-collector.service").string() + "\n" + "installed " +
                (units / "quelm-dashboard.service").string() + "\n" +
                "Claude usage polling is OFF (it reads the sign-in Claude Code stored and calls "
                "Anthropic). Re-run `quelm daemon install --poll-claude` to turn it on.\n"
                "log: " +
                log + "\n" + "Note: the project lives at " +
                fs::path(launcher).parent_path().string() +
                "; if that volume is not mounted at login the agent keeps retrying every 30 s "
                "until it is.\n"
                "dashboard: http://127.0.0.1:9000/\n");
  // The fake claude is found first on PATH, so its folder leads the search path.
  const std::string path = testing::fakes_dir() + ":/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";
  EXPECT_EQ(testing::read_file(units / "quelm-collector.service"),
            "# Written by `quelm daemon install`; `quelm daemon uninstall` removes it.\n"
            "[Unit]\nDescription=quelm-collector (com.quelm.collector)\n\n"
            "[Service]\nType=simple\n"
            "ExecStart=\"" +
                launcher +
                "\" \"collect\" \"--interval\" \"45\" \"--poll-codex\"\n"
                "Environment=\"PATH=" +
                path +
                "\"\n"
                "Restart=on-failure\nRestartSec=30\n"
                "StandardOutput=append:" +
                log + "\nStandardError=append:" + log +
                "\n\n"
                "[Install]\nWantedBy=default.target\n");
  std::string dash = testing::read_file(units / "quelm-dashboard.service");
  EXPECT_NE(dash.find("\nExecStart=\"" + launcher + "\" \"serve\" \"--port\" \"9000\"\n"),
            std::string::npos)
      << dash;
  EXPECT_NE(dash.find("\nStandardOutput=append:" + (sb.data() / "dashboard.log").string() + "\n"),
            std::string::npos)
      << dash;
  // show-environment is called first to probe for a user manager, and daemon-reload runs before
  // the units are enabled and restarted.
  EXPECT_EQ(systemctl_argvs(),
            (std::vector<Json>{{"--user", "show-environment"},
                               {"--user", "daemon-reload"},
                               {"--user", "enable", "quelm-collector.service"},
                               {"--user", "restart", "quelm-collector.service"},
                               {"--user", "enable", "quelm-dashboard.service"},
                               {"--user", "restart", "quelm-dashboard.service"}}));
  // Enabling is checked through the link that install creates in default.target.wants.
  EXPECT_TRUE(fs::is_symlink(units / "default.target.wants/quelm-collector.service"));

  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\n";
  testing::write_file(log, lines);
  r = daemon({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "systemd unit quelm-collector.service: active, enabled\n"
            "systemd unit quelm-dashboard.service: active, enabled\n"
            "collector: never run (samples only accrue while `watch`/statusline run) -> `quelm "
            "daemon install`\n"
            "line 23\nline 24\nline 25\n");
  r = daemon({"logs"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto out = testing::lines_of(r.out);
  ASSERT_EQ(out.size(), 23u) << r.out;
  EXPECT_EQ(out[3], "line 6");
  EXPECT_EQ(out[22], "line 25");

  // The call log is cleared so only the calls made by uninstall are compared below.
  fs::remove(sb.dir / "calls.jsonl");
  r = daemon({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "uninstalled (collected data in quelm.db is kept)\n");
  // The home tree equals the listing taken before install, so every unit file and link that
  // install created is gone.
  EXPECT_EQ(tree(sb.home()), before) << "exactly what install wrote is gone";
  EXPECT_EQ(systemctl_argvs(),
            (std::vector<Json>{{"--user", "show-environment"},
                               {"--user", "disable", "--now", "quelm-collector.service"},
                               {"--user", "disable", "--now", "quelm-dashboard.service"},
                               {"--user", "daemon-reload"}}));
  r = daemon({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::lines_of(r.out)[0],
            "systemd unit quelm-collector.service: not loaded (run `quelm daemon install`)");
}

TEST_F(DaemonCli, WithoutUserSystemdEveryActionSaysSoInOneLine) {
  // Two ways of having no user systemd: no systemctl on PATH, and a systemctl whose
  // show-environment fails with the given error.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  } cases[] = {
      {{{"PATH", (sb.dir / "nothing").string()}},
       "quelm: no systemd here (`systemctl` is not on PATH); run `quelm collect` from your "
       "session startup instead\n"},
      {{{"QUELM_FAKE_SYSTEMCTL_SHOW_ENVIRONMENT_EXIT", "1"},
        {"QUELM_FAKE_SYSTEMCTL_SHOW_ENVIRONMENT_ERR",
         "Failed to connect to bus: No medium found\n"}},
       "quelm: no systemd user manager to talk to (systemctl --user: Failed to connect to bus: "
       "No medium found); run `quelm collect` from your session startup instead\n"},
  };
  for (const auto& c : cases) {
    // The case's variables are added for its four actions and erased afterwards, so the next case
    // starts from the fixture's env.
    for (const auto& [k, v] : c.env) env[k] = v;
    for (const char* action : {"install", "uninstall", "status", "logs"}) {
      auto r = daemon({action});
      // Every action exits with 2, prints the same one line on stderr and nothing on stdout.
      EXPECT_EQ(r.exit_code, 2) << action;
      EXPECT_EQ(r.err, c.message) << action;
      EXPECT_EQ(r.out, "") << action;
    }
    for (const auto& [k, v] : c.env) env.erase(k);
  }
  // No action wrote anything, not even the .config folder.
  EXPECT_FALSE(fs::exists(sb.home() / ".config")) << "nothing written";
}

#endif

}  // namespace
}  // namespace quelm
