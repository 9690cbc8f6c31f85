#include "quelm/platforms/mac.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "quelm/base/util.hpp"
#include "testing.hpp"
#include "tool_env.hpp"

namespace quelm::platforms {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// The notification centre of the packaged app, as the tests need it.
struct FakeCenter : NativeNotifier {
  std::optional<std::string> bundle = APP_BUNDLE_ID;
  bool deliver_ok = true;
  bool install_ok = true;
  std::vector<Delivery> delivered;
  std::function<void(const Json&)> on_click;
  int cleared = 0;

  std::optional<std::string> main_bundle_id() override { return bundle; }
  bool deliver(const Delivery& d) override {
    delivered.push_back(d);
    return deliver_ok;
  }
  bool install_delegate(std::function<void(const Json&)> cb) override {
    on_click = std::move(cb);
    return install_ok;
  }
  void clear_delegate() override { ++cleared; }
};

std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class MacTest : public ::testing::Test {
 protected:
  testing::ToolEnv tools;
  MacBackend mac;
  double now = util::now();

  fs::path spool() const { return tools.home() / ".local/share/quelm/notify-spool"; }
  fs::path alive() const { return tools.home() / ".local/share/quelm/app.alive"; }
  void make_alive(double age) {
    testing::write_file(alive(), "");
    testing::set_mtime(alive(), now - age);
  }
};

TEST_F(MacTest, SpoolAndAliveFileLiveInThePlatformDataDirectoryWhateverQuelmHome) {
  EXPECT_EQ(mac.data_dir(), tools.home() / ".local/share/quelm");
  EXPECT_EQ(mac.spool_dir(), spool());
  EXPECT_EQ(mac.alive_file(), alive());
}

TEST_F(MacTest, HeadlessNotifySpoolsForARunningAppAndRunsNothing) {
  make_alive(5);
  mac.notify("warn", "Claude 5h", "at 91%\nresets 14:00", std::string("win:claude:5h"), now);

  EXPECT_TRUE(tools.calls().empty());
  auto names = dir_names(spool());
  ASSERT_EQ(names.size(), 1u);
  std::string suffix = "-" + std::to_string(getpid()) + ".json";
  ASSERT_GT(names[0].size(), suffix.size()) << names[0];
  EXPECT_EQ(names[0].substr(names[0].size() - suffix.size()), suffix);
  EXPECT_TRUE(std::all_of(names[0].begin(), names[0].end() - static_cast<long>(suffix.size()),
                          [](char ch) { return ch >= '0' && ch <= '9'; }))
      << names[0];
  auto entry = json::parse(testing::read_file(spool() / names[0]));
  ASSERT_TRUE(entry);
  Json want = {{"level", "warn"},
               {"title", "Claude 5h"},
               {"body", "at 91%\nresets 14:00"},
               {"key", "win:claude:5h"},
               {"ts", now}};
  EXPECT_EQ(*entry, want);
}

TEST_F(MacTest, HeadlessNotifyStartsTheAppInTheBackgroundThenSpools) {
  make_alive(25);  // too old: the app is not running
  mac.notify("info", "t", "b", std::nullopt, now);

  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["tool"], "open");
  EXPECT_EQ(calls[0]["argv"], Json({"-g", "-b", APP_BUNDLE_ID}));
  auto names = dir_names(spool());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(json::parse(testing::read_file(spool() / names[0]))->at("key").is_null());
}

TEST_F(MacTest, HeadlessNotifyPostsThroughOsascriptWhenTheAppCannotStart) {
  EnvGuard open_fails({{"QUELM_FAKE_OPEN_EXIT", "1"}});
  mac.notify("critical", "say \"hi\" \\ now", "a \"b\" \\ c", std::nullopt, now);

  EXPECT_EQ(tools.tools(), (std::vector<std::string>{"open", "osascript"}));
  EXPECT_EQ(tools.calls()[1]["argv"],
            Json({"-e",
                  "display notification \"a \\\"b\\\" \\\\ c\" with title \"quelm (critical)\" "
                  "subtitle \"say \\\"hi\\\" \\\\ now\""}));
  EXPECT_TRUE(dir_names(spool()).empty());
}

TEST_F(MacTest, ClickHandlerOnlyInThePackagedApp) {
  EXPECT_FALSE(mac.set_click_handler([](const Json&) {})) << "no notification centre";

  auto other = std::make_shared<FakeCenter>();
  other->bundle = "com.apple.Terminal";
  mac.set_native(other);
  EXPECT_FALSE(mac.set_click_handler([](const Json&) {}));

  auto unbundled = std::make_shared<FakeCenter>();
  unbundled->bundle = std::nullopt;
  mac.set_native(unbundled);
  EXPECT_FALSE(mac.set_click_handler([](const Json&) {}));

  auto refusing = std::make_shared<FakeCenter>();
  refusing->install_ok = false;
  mac.set_native(refusing);
  EXPECT_FALSE(mac.set_click_handler([](const Json&) {}));
  EXPECT_EQ(refusing->cleared, 1) << "a failed install clears the delegate";

  // Without the handler the process is no app: notifications take the headless road.
  make_alive(1);
  mac.notify("warn", "t", "b", std::nullopt, now);
  EXPECT_TRUE(refusing->delivered.empty());
  EXPECT_EQ(dir_names(spool()).size(), 1u);
}

TEST_F(MacTest, ClicksReachTheHandlerAndItsFailuresAreLogged) {
  auto center = std::make_shared<FakeCenter>();
  mac.set_native(center);
  std::vector<Json> clicked;
  ASSERT_TRUE(mac.set_click_handler([&](const Json& info) {
    clicked.push_back(info);
    if (info["key"] == "boom") throw std::runtime_error("handler broke");
  }));
  ASSERT_TRUE(center->on_click);

  center->on_click({{"key", "win:codex:7d"}, {"title", "t"}, {"body", "b"}});
  ASSERT_EQ(clicked.size(), 1u);
  EXPECT_EQ(clicked[0]["key"], "win:codex:7d");

  EXPECT_NO_THROW(center->on_click({{"key", "boom"}, {"title", ""}, {"body", ""}}));
  std::string log = testing::read_file(tools.dir / "data/app.log");
  EXPECT_NE(log.find("ERROR notification click handler failed"), std::string::npos) << log;
}

TEST_F(MacTest, InTheAppNotificationsAreDeliveredDirectlyElseThroughOsascript) {
  auto center = std::make_shared<FakeCenter>();
  mac.set_native(center);
  ASSERT_TRUE(mac.set_click_handler([](const Json&) {}));

  std::string body = std::string(150, 'a') + "\n" + std::string(100, 'b');
  mac.notify("warn", "Codex 7d", body, std::string("win:codex:7d"), now);
  ASSERT_EQ(center->delivered.size(), 1u);
  const Delivery& d = center->delivered[0];
  EXPECT_EQ(d.title, "quelm (warn)");
  EXPECT_EQ(d.subtitle, "Codex 7d");
  EXPECT_EQ(d.text, std::string(150, 'a') + "\n\xE2\x80\xA6");
  EXPECT_EQ(d.user_info, Json({{"key", "win:codex:7d"}, {"title", "Codex 7d"}, {"body", body}}));
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(dir_names(spool()).empty());

  center->deliver_ok = false;
  mac.notify("info", "t", "b", std::nullopt, now);
  EXPECT_EQ(tools.tools(), std::vector<std::string>{"osascript"});
}

TEST_F(MacTest, PumpDeliversFreshSpoolEntriesInNameOrderAndDeletesAll) {
  auto entry = [&](const char* title, std::optional<double> age) {
    Json e = {{"level", "warn"}, {"title", title}, {"body", "body"}, {"key", nullptr}};
    if (age) e["ts"] = now - *age;
    return json::dump(e);
  };
  testing::write_file(spool() / "400-9.json", entry("no ts", std::nullopt));
  testing::write_file(spool() / "100-9.json", entry("fresh", 10));
  testing::write_file(spool() / "200-9.json", entry("stale", 601));
  testing::write_file(spool() / "300-9.json", "{not json");
  testing::write_file(spool() / ".500.tmp", entry("half written", 1));

  auto center = std::make_shared<FakeCenter>();
  mac.set_native(center);
  mac.pump(now);
  EXPECT_EQ(dir_names(spool()).size(), 5u) << "only the app with its handler pumps";
  EXPECT_FALSE(fs::exists(alive()));

  ASSERT_TRUE(mac.set_click_handler([](const Json&) {}));
  mac.pump(now);
  ASSERT_EQ(center->delivered.size(), 2u);
  EXPECT_EQ(center->delivered[0].subtitle, "fresh");
  EXPECT_EQ(center->delivered[1].subtitle, "no ts");
  EXPECT_EQ(center->delivered[0].user_info["key"], "");
  EXPECT_EQ(dir_names(spool()), std::vector<std::string>{".500.tmp"});

  ASSERT_TRUE(fs::exists(alive()));
  double mtime =
      std::chrono::duration<double>(
          std::chrono::file_clock::to_sys(fs::last_write_time(alive())).time_since_epoch())
          .count();
  EXPECT_NEAR(mtime, util::now(), 5.0);
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(MacTest, IdleSecondsFromIoreg) {
  struct Case {
    std::optional<std::string> out;
    std::optional<std::string> exit;
    std::optional<double> want;
  } cases[] = {
      {"    | |   \"HIDIdleTime\" = 2500000000\n", std::nullopt, 2.5},
      {"\"HIDIdleTime\"=12", std::nullopt, 12e-9},
      {"\"HIDIdleTime\" <no value>\n\"HIDIdleTime\" =\n  7000000000", std::nullopt, 7.0},
      {"\"HIDIdleTimeX\" = 5", std::nullopt, std::nullopt},
      {"nothing here", std::nullopt, std::nullopt},
      {"\"HIDIdleTime\" = 2500000000", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard g({{"QUELM_FAKE_IOREG_OUT", c.out}, {"QUELM_FAKE_IOREG_EXIT", c.exit}});
    auto got = mac.idle_seconds();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << *c.out;
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << *c.out;
    }
  }
  EXPECT_EQ(tools.calls()[0]["argv"], Json({"-c", "IOHIDSystem", "-d", "4"}));
}

TEST_F(MacTest, CredentialBlobFromTheKeychain) {
  struct Case {
    std::optional<std::string> out, exit, want;
  } cases[] = {
      {" {\"claudeAiOauth\":{}}\n", std::nullopt, "{\"claudeAiOauth\":{}}"},
      {" \n", std::nullopt, std::nullopt},
      {"secret", "44", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard g({{"QUELM_FAKE_SECURITY_OUT", c.out}, {"QUELM_FAKE_SECURITY_EXIT", c.exit}});
    EXPECT_EQ(mac.credential_blob(), c.want) << *c.out;
  }
  EXPECT_EQ(tools.calls()[0]["argv"],
            Json({"find-generic-password", "-s", "Claude Code-credentials", "-w"}));
}

TEST_F(MacTest, LaunchAgentsInstallReportAndUninstall) {
  std::string domain = "gui/" + std::to_string(getuid());
  fs::path agents = tools.home() / "Library/LaunchAgents";
  ServiceSpec collector{"com.quelm.collector",
                        {"/opt/quelm/bin/quelm", "collect", "--interval", "30", "a&b <c>"},
                        "/data/collector.log",
                        {{"PATH", "/usr/bin:/bin"}},
                        true};
  ServiceSpec login{"com.quelm.app",
                    {"/Applications/quelm.app/Contents/MacOS/quelm"},
                    "/data/app.log",
                    {},
                    false};

  EXPECT_EQ(mac.service_status("com.quelm.collector"), std::nullopt) << "not installed yet";
  auto msgs = mac.service_install({collector, login});
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "installed " + (agents / "com.quelm.collector.plist").string(),
                      "installed " + (agents / "com.quelm.app.plist").string()}));

  std::string plist = testing::read_file(agents / "com.quelm.collector.plist");
  for (const char* part : {"<key>Label</key>\n\t<string>com.quelm.collector</string>",
                           "<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/opt/quelm/bin/"
                           "quelm</string>\n\t\t<string>collect"
                           "</string>\n\t\t<string>--interval</string>\n\t\t<string>30</"
                           "string>\n\t\t<string>a&amp;b &lt;c&gt;</string>",
                           "<key>RunAtLoad</key>\n\t<true/>", "<key>KeepAlive</key>\n\t<true/>",
                           "<key>ThrottleInterval</key>\n\t<integer>30</integer>",
                           "<key>ProcessType</key>\n\t<string>Background</string>",
                           "<key>StandardOutPath</key>\n\t<string>/data/collector.log</string>",
                           "<key>StandardErrorPath</key>\n\t<string>/data/collector.log</string>",
                           "<key>EnvironmentVariables</key>\n\t<dict>\n\t\t<key>PATH</"
                           "key>\n\t\t<string>/usr/bin:/bin</string>"})
    EXPECT_NE(plist.find(part), std::string::npos) << part << "\nin\n" << plist;
  EXPECT_NE(
      testing::read_file(agents / "com.quelm.app.plist").find("<key>KeepAlive</key>\n\t<false/>"),
      std::string::npos);

  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1]["argv"], Json({"bootout", domain + "/com.quelm.collector"}));
  EXPECT_EQ(calls[2]["argv"],
            Json({"bootstrap", domain, (agents / "com.quelm.collector.plist").string()}));

  EXPECT_EQ(mac.service_status("com.quelm.collector"),
            "state=running, runs=1, pid=4000, last exit code=(never exited)");

  mac.service_uninstall({"com.quelm.collector", "com.quelm.app"});
  EXPECT_FALSE(fs::exists(agents / "com.quelm.collector.plist"));
  EXPECT_FALSE(fs::exists(agents / "com.quelm.app.plist"));
  EXPECT_EQ(mac.service_status("com.quelm.collector"), std::nullopt);
  EXPECT_EQ(mac.service_status("com.quelm.app"), std::nullopt);
}

TEST_F(MacTest, BootstrapFailureIsAMessageAndThePlistStays) {
  EnvGuard g({{"QUELM_FAKE_LAUNCHCTL_BOOTSTRAP_EXIT", "5"},
              {"QUELM_FAKE_LAUNCHCTL_BOOTSTRAP_ERR", "Bootstrap failed: 5: Input/output error\n"}});
  auto msgs =
      mac.service_install({ServiceSpec{"com.quelm.dashboard", {"quelm", "serve"}, "/l", {}, true}});
  EXPECT_EQ(msgs, std::vector<std::string>{
                      "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error"});
  EXPECT_TRUE(fs::exists(tools.home() / "Library/LaunchAgents/com.quelm.dashboard.plist"));
}

TEST_F(MacTest, StatusKeepsFirstPlaceAndLastValueOfRepeatedKeys) {
  EnvGuard g({{"QUELM_FAKE_LAUNCHCTL_PRINT_OUT",
               "gui/501/com.quelm.collector = {\n"
               "\tstate = waiting\n"
               "\truns = 3\n"
               "\tendpoints = {\n"
               "\t\t\"com.x\" = {\n"
               "\t\t\tstate = active\n"
               "\t\t}\n"
               "\t}\n"
               "\tpid = 812\n"
               "\tlast exit code = 0\n"
               "\tpath = /a = b\n"
               "}\n"}});
  EXPECT_EQ(mac.service_status("com.quelm.collector"),
            "state=active, runs=3, pid=812, last exit code=0");
}

}  // namespace
}  // namespace quelm::platforms
