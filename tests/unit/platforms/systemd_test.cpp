// systemd user units: names, quoting and the unit file, and the calls to a
// fake systemctl.
#include "quelm/platforms/systemd.hpp"

#include <gtest/gtest.h>

#include "quelm/base/error.hpp"
#include "testing.hpp"
#include "tool_env.hpp"

namespace quelm::platforms::systemd {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

TEST(Systemd, UnitNamesAndFolder) {
  EXPECT_EQ(unit_name("com.quelm.collector"), "quelm-collector.service");
  EXPECT_EQ(unit_name("com.quelm.dashboard"), "quelm-dashboard.service");
  EXPECT_EQ(unit_name("quelm.x"), "quelm-x.service");
  testing::ToolEnv t;
  {
    EnvGuard g({{"XDG_CONFIG_HOME", std::nullopt}});
    EXPECT_EQ(unit_dir(), t.home() / ".config/systemd/user");
  }
  {
    EnvGuard g({{"XDG_CONFIG_HOME", ""}});
    EXPECT_EQ(unit_dir(), t.home() / ".config/systemd/user");
  }
  EnvGuard g({{"XDG_CONFIG_HOME", "/cfg"}});
  EXPECT_EQ(unit_dir(), fs::path("/cfg/systemd/user"));
}

TEST(Systemd, QuotingKeepsEveryWordLiteral) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"/usr/bin/quelm", "\"/usr/bin/quelm\""},
      {"/home/a b/quelm", "\"/home/a b/quelm\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"100%h", "\"100%%h\""},
      {"$HOME ${X}", "\"$$HOME $${X}\""},
      {"a\nb\tc\x01", "\"a\\nb\\tc\\x01\""},
      {";", "\";\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.word), c.quoted) << c.word;
}

TEST(Systemd, UnitFile) {
  ServiceSpec spec{"com.quelm.collector",
                   {"/opt/my tools/quelm", "collect", "--interval", "30"},
                   "/home/u/100% data/collector.log",
                   {{"PATH", "/a b:/usr/bin"}},
                   true};
  EXPECT_EQ(unit_file(spec),
            "# Written by `quelm daemon install`; `quelm daemon uninstall` removes it.\n"
            "[Unit]\n"
            "Description=quelm-collector (com.quelm.collector)\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/my tools/quelm\" \"collect\" \"--interval\" \"30\"\n"
            "Environment=\"PATH=/a b:/usr/bin\"\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "StandardOutput=append:/home/u/100%% data/collector.log\n"
            "StandardError=append:/home/u/100%% data/collector.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  spec.keep_alive = false;
  EXPECT_NE(unit_file(spec).find("\nRestart=no\n"), std::string::npos);
  for (const char* log : {"collector.log", "", "/tmp/a\nExecStartPre=/bin/evil"}) {
    spec.log = log;
    EXPECT_THROW(unit_file(spec), std::invalid_argument) << log;
  }
}

class SystemdCalls : public ::testing::Test {
 protected:
  testing::ToolEnv t;
  EnvGuard g{{"XDG_CONFIG_HOME", std::nullopt},
             {"QUELM_FAKE_SYSTEMCTL_STATE", (t.dir / "systemctl.json").string()}};
  fs::path dir = t.home() / ".config/systemd/user";
  ServiceSpec spec{"com.quelm.collector", {"/usr/bin/quelm", "collect"}, "/tmp/c.log", {}, true};

  std::vector<Json> systemctl_argvs() const {
    std::vector<Json> out;
    for (const auto& c : t.calls())
      if (c["tool"] == "systemctl") out.push_back(c["argv"]);
    return out;
  }
};

TEST_F(SystemdCalls, FailuresOfSystemctlAreMessagesAndTheUnitStays) {
  struct Case {
    const char* var;
    std::string message;
  } cases[] = {
      {"QUELM_FAKE_SYSTEMCTL_DAEMON_RELOAD", "systemctl daemon-reload failed: Access denied"},
      {"QUELM_FAKE_SYSTEMCTL_ENABLE", "systemctl enable failed: Access denied"},
      {"QUELM_FAKE_SYSTEMCTL_RESTART", "systemctl restart failed: Access denied"},
  };
  for (const auto& c : cases) {
    EnvGuard e({{std::string(c.var) + "_EXIT", "1"},
                {std::string(c.var) + "_ERR", "Access denied\nsecond line\n"}});
    EXPECT_EQ(install({spec}), std::vector<std::string>{c.message});
    EXPECT_TRUE(fs::exists(dir / "quelm-collector.service"));
  }
}

TEST_F(SystemdCalls, AUnitWrittenByHandIsLeftAlone) {
  fs::create_directories(dir);
  testing::write_file(dir / "quelm-collector.service", "[Service]\nExecStart=/bin/true\n");
  EXPECT_EQ(install({spec}),
            std::vector<std::string>{"left " + (dir / "quelm-collector.service").string() +
                                     " alone: it was not written by quelm"});
  uninstall({"com.quelm.collector"});
  EXPECT_EQ(testing::read_file(dir / "quelm-collector.service"),
            "[Service]\nExecStart=/bin/true\n");
  for (const auto& argv : systemctl_argvs())
    EXPECT_TRUE(argv == Json({"--user", "show-environment"}) ||
                argv == Json({"--user", "daemon-reload"}))
        << argv.dump();
}

TEST_F(SystemdCalls, NoUserManagerIsUnsupported) {
  EnvGuard no_manager({{"QUELM_FAKE_SYSTEMCTL_SHOW_ENVIRONMENT_EXIT", "1"},
                       {"QUELM_FAKE_SYSTEMCTL_SHOW_ENVIRONMENT_ERR",
                        "Failed to connect to bus: No medium found\n"}});
  try {
    status("com.quelm.collector");
    ADD_FAILURE() << "no Unsupported raised";
  } catch (const Unsupported& e) {
    EXPECT_EQ(std::string(e.what()),
              "no systemd user manager to talk to (systemctl --user: Failed to connect to bus: No "
              "medium found); run `quelm collect` from your session startup instead");
  }
  EXPECT_THROW(install({spec}), Unsupported);
  EXPECT_FALSE(fs::exists(dir)) << "nothing written";
}

}  // namespace
}  // namespace quelm::platforms::systemd
