// macOS: notifications through the desktop app, launch agents through
// launchctl, idle time through ioreg and Claude Code's Keychain entry through
// security.
//
// Notifications. A banner that a command-line process posts through
// osascript belongs to the scripting application, and clicking it opens that
// application. So the packaged desktop app owns the notifications: it
// installs a click handler and delivers banners itself, and headless
// processes hand theirs over through a spool folder in the platform data
// directory ("notify-spool"), starting the app when its alive file says it is
// not running. Only when that fails do they post through osascript.
//
// The notification centre itself is reached through `NativeNotifier`, which
// the packaged app's native layer provides with set_native(); without it (any
// other build or process) the click handler is refused and every banner
// takes the spool or osascript route.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "quelm/platforms/backend.hpp"

namespace quelm::platforms {

// The packaged app's bundle identifier: compared with the running bundle's
// identifier and used to start the app.
inline constexpr const char* APP_BUNDLE_ID = "com.quelm.app";
// A spooled notification older than this when the app picks it up is dropped.
inline constexpr double STALE_SPOOL_S = 600;
// The app counts as running while its alive file is younger than this.
inline constexpr double ALIVE_FRESH_S = 20;
// Launch agents are restarted at most this often (seconds).
inline constexpr int LAUNCH_AGENT_THROTTLE_S = 30;

// One notification as the app shows it.
struct Delivery {        // NOLINT(bugprone-exception-escape): moved, never thrown through
  std::string title;     // "quelm ({level})"
  std::string subtitle;  // the alert title
  std::string text;      // the banner text of the body
  Json user_info;        // {"key": key or "", "title": title, "body": full body}
};

// The user notification centre of the running process.
class NativeNotifier {
 public:
  virtual ~NativeNotifier() = default;
  // The running process's main bundle identifier, absent when it has none.
  virtual std::optional<std::string> main_bundle_id() = 0;
  // Posts one notification with the app's own icon (quelm.icns from the
  // bundle, set explicitly so the centre never shows a stale copy's blank
  // image). False when it could not be posted.
  virtual bool deliver(const Delivery& d) = 0;
  // Installs the centre's delegate: on a click it removes the clicked
  // notification and calls `on_click` with its user info; it always asks for
  // the banner to be shown, even while the app is frontmost. False on failure.
  virtual bool install_delegate(std::function<void(const Json&)> on_click) = 0;
  // Removes the delegate again.
  virtual void clear_delegate() = 0;
};

class MacBackend : public Backend {
 public:
  explicit MacBackend(std::shared_ptr<NativeNotifier> native = nullptr);

  // The packaged app hands in its notification centre before installing the
  // click handler.
  void set_native(std::shared_ptr<NativeNotifier> native);

  // ~/.local/share/quelm; also the home of the spool folder and the alive
  // file, whatever QUELM_HOME says, so that the app and headless collectors
  // always meet.
  std::filesystem::path data_dir() const override;
  std::filesystem::path spool_dir() const { return data_dir() / "notify-spool"; }
  std::filesystem::path alive_file() const { return data_dir() / "app.alive"; }

  // In the app with the click handler installed: deliver directly, else post
  // through osascript. In any other process: spool for the app when it is
  // running or can be started in the background, else post through osascript.
  // `now` is the spool entry's time and the reference for the alive file's age.
  void notify(const std::string& level, const std::string& title, const std::string& body,
              const std::optional<std::string>& key) override;
  void notify(const std::string& level, const std::string& title, const std::string& body,
              const std::optional<std::string>& key, double now);

  // Only in the packaged app (main bundle identifier APP_BUNDLE_ID) with a
  // native notifier. A handler that throws is logged to app.log as
  // "notification click handler failed".
  bool set_click_handler(ClickHandler handler) override;

  // In the app with the click handler installed: touches the alive file and
  // delivers every "*.json" spool entry in name order, deleting each; entries
  // older than STALE_SPOOL_S at `now` are deleted unshown, unreadable ones
  // deleted. Does nothing elsewhere; never throws.
  void pump() override;
  void pump(double now);

  // HIDIdleTime of `ioreg -c IOHIDSystem -d 4` in seconds.
  std::optional<double> idle_seconds() override;
  // `security find-generic-password -s "Claude Code-credentials" -w`, trimmed.
  std::optional<std::string> credential_blob() override;

  // Writes ~/Library/LaunchAgents/{label}.plist for each spec and (re)loads
  // it into the user's gui/{uid} domain. Messages: "installed {plist path}" or
  // "launchctl bootstrap failed: {error output}" (the plist stays on disk).
  std::vector<std::string> service_install(const std::vector<ServiceSpec>& specs) override;
  // Boots each job out and deletes its plist.
  void service_uninstall(const std::vector<std::string>& labels) override;
  // "state=…, pid=…, runs=…, last exit code=…" from `launchctl print`, with
  // the keys that are present; absent when launchctl does not know the job.
  std::optional<std::string> service_status(const std::string& label) override;

  // `open` with the link.
  bool open_link(const std::string& link) override;

  // The launch agent's property list as XML.
  static std::string plist_xml(const ServiceSpec& spec);
  // The AppleScript that posts a banner through osascript.
  static std::string osascript_script(const std::string& level, const std::string& title,
                                      const std::string& body);

 private:
  std::shared_ptr<NativeNotifier> native() const;
  bool in_app() const;
  bool deliver_direct(const std::string& level, const std::string& title, const std::string& body,
                      const std::optional<std::string>& key);
  bool hand_to_app(const std::string& level, const std::string& title, const std::string& body,
                   const std::optional<std::string>& key, double now);
  void write_spool_entry(const Json& entry);
  void post_osascript(const std::string& level, const std::string& title, const std::string& body);
  std::filesystem::path agents_dir() const;

  mutable std::mutex mu_;
  std::shared_ptr<NativeNotifier> native_;
  std::atomic<bool> handler_installed_{false};
};

}  // namespace quelm::platforms
