// What every platform backend provides: the interface that the backends
// (mac.hpp, linux.hpp, win.hpp) implement and the platforms facade
// (platforms.hpp) calls, with the types they share.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"

namespace quelm::platforms {

// A background job to start at login (a launch agent on macOS).
struct ServiceSpec {
  std::string label;                       // unique job label, e.g. com.quelm.collector
  std::vector<std::string> argv;           // command line to run
  std::string log;                         // file receiving stdout and stderr
  std::map<std::string, std::string> env;  // environment of the job
  bool keep_alive = true;                  // restart the job whenever it exits
};

// Called with {"key", "title", "body"} when the user clicks one of the
// program's notifications.
using ClickHandler = std::function<void(const Json&)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // The platform data directory (not created here; util::home() creates it
  // and puts QUELM_HOME in front of it).
  virtual std::filesystem::path data_dir() const = 0;
  // Best effort; never throws.
  virtual void notify(const std::string& level, const std::string& title, const std::string& body,
                      const std::optional<std::string>& key) = 0;
  // True when clicks on the program's notifications will call `handler`.
  virtual bool set_click_handler(ClickHandler handler) = 0;
  // Delivers notifications that other processes spooled for this one.
  virtual void pump() = 0;
  // Seconds since the user's last input; absent when not known.
  virtual std::optional<double> idle_seconds() = 0;
  // Claude Code's credential-store entry; absent on any error.
  virtual std::optional<std::string> credential_blob() = 0;
  // Install, remove and describe login jobs; throw Unsupported where the
  // system has no support for them.
  virtual std::vector<std::string> service_install(const std::vector<ServiceSpec>& specs) = 0;
  virtual void service_uninstall(const std::vector<std::string>& labels) = 0;
  virtual std::optional<std::string> service_status(const std::string& label) = 0;
  // What the system calls the job `label` in a status line.
  virtual std::string service_title(const std::string&) const { return "launch agent"; }

  // Hands a link (a web address or an app's own link) to the system's
  // opener; true when the opener took it (exit status 0 within
  // 10 s). The default runs `xdg-open` (links.cpp).
  virtual bool open_link(const std::string& link);
};

}  // namespace quelm::platforms
