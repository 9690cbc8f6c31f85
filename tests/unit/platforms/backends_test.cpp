// The Linux and Windows backends and the facade's choice of backend.
#include <gtest/gtest.h>

#include "quelm/base/error.hpp"
#include "quelm/base/util.hpp"
#include "quelm/platforms/linux.hpp"
#include "quelm/platforms/mac.hpp"
#include "quelm/platforms/platforms.hpp"
#include "quelm/platforms/win.hpp"
#include "testing.hpp"
#include "tool_env.hpp"

namespace quelm::platforms {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

TEST(PlatformDataDir, EachBackendsFolder) {
  testing::ToolEnv t;
  fs::path home = t.home();
  struct Case {
    std::optional<std::string> xdg, localappdata;
    fs::path mac, linux_dir, win;
  } cases[] = {
      {std::nullopt, std::nullopt, home / ".local/share/quelm", home / ".local/share/quelm",
       home / "AppData/Local/quelm"},
      {"", "", home / ".local/share/quelm", home / ".local/share/quelm",
       home / "AppData/Local/quelm"},
      {"/x/data", "/y/Local", home / ".local/share/quelm", "/x/data/quelm", "/y/Local/quelm"},
  };
  for (const auto& c : cases) {
    EnvGuard g({{"XDG_DATA_HOME", c.xdg}, {"LOCALAPPDATA", c.localappdata}});
    EXPECT_EQ(MacBackend().data_dir(), c.mac);
    EXPECT_EQ(LinuxBackend().data_dir(), c.linux_dir);
    EXPECT_EQ(WinBackend().data_dir(), c.win);
    EXPECT_EQ(data_dir(), util::platform_data_dir()) << "the facade and util agree";
  }
}

TEST(LinuxBackend, NotifySendWithUrgencyAndBanner) {
  testing::ToolEnv t;
  LinuxBackend linux_backend;
  std::string body = std::string(150, 'a') + "\n" + std::string(100, 'b');
  linux_backend.notify("critical", "Claude 7d", "-3% left", std::nullopt);
  linux_backend.notify("warn", "Codex 5h", body, std::string("win:codex:5h"));
  auto calls = t.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["tool"], "notify-send");
  EXPECT_EQ(calls[0]["argv"],
            Json({"-u", "critical", "--", "quelm (critical): Claude 7d", "-3% left"}));
  EXPECT_EQ(calls[1]["argv"], Json({"-u", "normal", "--", "quelm (warn): Codex 5h",
                                    std::string(150, 'a') + "\n\xE2\x80\xA6"}));
}

TEST(LinuxBackend, WithoutTheToolsNothingIsPostedAndIdleIsUnknown) {
  testing::ToolEnv t;
  EnvGuard g({{"PATH", (t.dir / "empty").string()}});
  LinuxBackend linux_backend;
  EXPECT_NO_THROW(linux_backend.notify("warn", "t", "b", std::nullopt));
  EXPECT_EQ(linux_backend.idle_seconds(), std::nullopt);
  EXPECT_TRUE(t.calls().empty());
}

TEST(LinuxBackend, IdleSecondsFromXprintidle) {
  testing::ToolEnv t;
  struct Case {
    std::optional<std::string> out, exit;
    std::optional<double> want;
  } cases[] = {
      {"1500\n", std::nullopt, 1.5},         {"0", std::nullopt, 0.0},
      {"12a\n", std::nullopt, std::nullopt}, {"-5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},      {"1500", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard g({{"QUELM_FAKE_XPRINTIDLE_OUT", c.out}, {"QUELM_FAKE_XPRINTIDLE_EXIT", c.exit}});
    EXPECT_EQ(LinuxBackend().idle_seconds(), c.want) << *c.out;
  }
}

TEST(Backends, WithoutServiceSupportEveryServiceOperationIsUnsupported) {
  testing::ToolEnv t;
  LinuxBackend linux_backend;
  WinBackend win_backend;
  struct Case {
    Backend* backend;
    std::string path;  // PATH while the operations run
    std::string message;
  } cases[] = {
      {&linux_backend, (t.dir / "empty").string(),
       "no systemd here (`systemctl` is not on PATH); run `quelm collect` from your session "
       "startup instead"},
      {&win_backend, testing::fakes_dir(),
       "background service install is not implemented on Windows yet; run `quelm collect` from "
       "Task Scheduler "
       "or the Startup folder"},
  };
  for (const auto& c : cases) {
    EnvGuard g({{"PATH", c.path}});
    auto expect_unsupported = [&](auto&& op) {
      try {
        op();
        ADD_FAILURE() << "no Unsupported raised";
      } catch (const Unsupported& e) {
        EXPECT_EQ(e.kind(), "Unsupported");
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    };
    expect_unsupported([&] {
      c.backend->service_install({ServiceSpec{"com.quelm.collector", {"quelm"}, "/l", {}, true}});
    });
    expect_unsupported([&] { c.backend->service_uninstall({"com.quelm.collector"}); });
    expect_unsupported([&] { c.backend->service_status("com.quelm.collector"); });
  }
  EXPECT_FALSE(fs::exists(t.home() / ".config")) << "nothing written without a user manager";
  EXPECT_EQ(win_backend.idle_seconds(), std::nullopt);
  EXPECT_EQ(win_backend.credential_blob(), std::nullopt);
  EXPECT_EQ(linux_backend.credential_blob(), std::nullopt);
  EXPECT_FALSE(linux_backend.set_click_handler([](const Json&) {}));
  EXPECT_FALSE(win_backend.set_click_handler([](const Json&) {}));
}

#if !defined(__APPLE__) && !defined(_WIN32)
TEST(Facade, UsesTheLinuxBackendHere) {
  testing::ToolEnv t;
  EnvGuard g({{"QUELM_FAKE_XPRINTIDLE_OUT", "2000\n"}});
  EXPECT_EQ(idle_seconds(), 2.0);
  notify("info", "Queued task finished", "done", std::string("queue:1"));
  EXPECT_EQ(t.tools(), (std::vector<std::string>{"xprintidle", "notify-send"}));
  EXPECT_EQ(service_status("com.quelm.collector"), std::nullopt) << "no unit installed";
  EXPECT_EQ(service_title("com.quelm.collector"), "systemd unit quelm-collector.service");
  EXPECT_FALSE(set_notification_click_handler([](const Json&) {}));
  EXPECT_NO_THROW(pump_notifications());
}
#endif

}  // namespace
}  // namespace quelm::platforms
