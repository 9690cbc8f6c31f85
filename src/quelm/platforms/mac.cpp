#include "quelm/platforms/mac.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "quelm/base/files.hpp"
#include "quelm/base/log.hpp"
#include "quelm/base/process.hpp"
#include "quelm/base/util.hpp"
#include "quelm/platforms/text.hpp"

namespace quelm::platforms {

namespace fs = std::filesystem;

namespace {

constexpr double LAUNCHCTL_TIMEOUT_S = 30;

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

std::string user_domain() { return "gui/" + std::to_string(getuid()); }

process::Result run_tool(const std::vector<std::string>& argv, double timeout) {
  process::Options o;
  o.timeout = timeout;
  return process::run(argv, o);
}

// Backslashes and double quotes escaped for an AppleScript string literal.
std::string applescript_quote(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string xml_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A member of a spool entry as text: strings as they are, null or missing as
// empty text, anything else as its JSON text.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return json::dump(v);
}

// First `"HIDIdleTime" = <digits>` (white space allowed around "=") in
// ioreg's output, in nanoseconds.
std::optional<double> hid_idle_ns(std::string_view out) {
  constexpr std::string_view KEY = "\"HIDIdleTime\"";
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  for (size_t at = out.find(KEY); at != std::string_view::npos; at = out.find(KEY, at + 1)) {
    size_t i = at + KEY.size();
    while (i < out.size() && is_space(out[i])) ++i;
    if (i >= out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && is_space(out[i])) ++i;
    size_t start = i;
    double v = 0;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9') v = v * 10 + (out[i++] - '0');
    if (i > start) return v;
  }
  return std::nullopt;
}

void log_click_failure(const std::string& detail) {
  try {
    log::Logger app_log(util::home() / "app.log", "quelm.app");
    app_log.error("notification click handler failed" + (detail.empty() ? "" : ": " + detail));
  } catch (...) {
  }
}

// Creates the file when missing and sets its modification time to now.
void touch(const fs::path& p) {
  files::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot touch " + p.string());
  if (::futimens(fd.get(), nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot touch " + p.string());
}

}  // namespace

MacBackend::MacBackend(std::shared_ptr<NativeNotifier> native) : native_(std::move(native)) {}

void MacBackend::set_native(std::shared_ptr<NativeNotifier> native) {
  std::lock_guard<std::mutex> lock(mu_);
  native_ = std::move(native);
}

std::shared_ptr<NativeNotifier> MacBackend::native() const {
  std::lock_guard<std::mutex> lock(mu_);
  return native_;
}

bool MacBackend::in_app() const { return handler_installed_.load(); }

fs::path MacBackend::data_dir() const { return util::user_home() / ".local" / "share" / "quelm"; }

fs::path MacBackend::agents_dir() const { return util::user_home() / "Library" / "LaunchAgents"; }

// ---- notifications ----

std::string MacBackend::osascript_script(const std::string& level, const std::string& title,
                                         const std::string& body) {
  return "display notification \"" + applescript_quote(banner(body)) + "\" with title \"quelm (" +
         applescript_quote(level) + ")\" subtitle \"" + applescript_quote(title) + "\"";
}

void MacBackend::post_osascript(const std::string& level, const std::string& title,
                                const std::string& body) {
  try {
    run_tool({"osascript", "-e", osascript_script(level, title, body)}, 5);
  } catch (...) {
  }
}

bool MacBackend::deliver_direct(const std::string& level, const std::string& title,
                                const std::string& body, const std::optional<std::string>& key) {
  auto nat = native();
  if (!nat) return false;
  try {
    Delivery d;
    d.title = "quelm (" + level + ")";
    d.subtitle = title;
    d.text = banner(body);
    d.user_info = Json::object();
    d.user_info["key"] = key.value_or("");
    d.user_info["title"] = title;
    d.user_info["body"] = body;
    return nat->deliver(d);
  } catch (...) {
    return false;
  }
}

void MacBackend::write_spool_entry(const Json& entry) {
  fs::path dir = spool_dir();
  fs::create_directories(dir);
  // Readers take only names ending in ".json", so the entry is written under
  // a hidden temporary name and renamed once complete.
  files::TempFile tmp(dir / "entry", 0600);
  tmp.write(json::dump(entry));
  // Nanoseconds first, so that names sort by the time they were completed.
  tmp.commit(dir / (std::to_string(now_ns()) + "-" + std::to_string(getpid()) + ".json"));
}

bool MacBackend::hand_to_app(const std::string& level, const std::string& title,
                             const std::string& body, const std::optional<std::string>& key,
                             double now) {
  try {
    Json entry = Json::object();
    entry["level"] = level;
    entry["title"] = title;
    entry["body"] = body;
    entry["key"] = key ? Json(*key) : Json(nullptr);
    entry["ts"] = now;

    struct stat st {};
    if (::stat(alive_file().c_str(), &st) == 0) {
#if defined(__APPLE__)
      const timespec& m = st.st_mtimespec;
#else
      const timespec& m = st.st_mtim;
#endif
      double mtime = static_cast<double>(m.tv_sec) + static_cast<double>(m.tv_nsec) / 1e9;
      if (now - mtime < ALIVE_FRESH_S) {
        write_spool_entry(entry);
        return true;
      }
    }
    // Start the app in the background without focus; it picks the entry up
    // on its first pump.
    auto r = run_tool({"open", "-g", "-b", APP_BUNDLE_ID}, 10);
    if (!r.ok()) return false;
    write_spool_entry(entry);
    return true;
  } catch (...) {
    return false;
  }
}

void MacBackend::notify(const std::string& level, const std::string& title, const std::string& body,
                        const std::optional<std::string>& key) {
  notify(level, title, body, key, util::now());
}

void MacBackend::notify(const std::string& level, const std::string& title, const std::string& body,
                        const std::optional<std::string>& key, double now) {
  try {
    if (in_app()) {
      if (deliver_direct(level, title, body, key)) return;
    } else if (hand_to_app(level, title, body, key, now)) {
      return;
    }
  } catch (...) {
  }
  post_osascript(level, title, body);
}

bool MacBackend::set_click_handler(ClickHandler handler) {
  auto nat = native();
  if (!nat) return false;
  try {
    auto id = nat->main_bundle_id();
    if (!id || *id != APP_BUNDLE_ID) return false;
    auto on_click = [handler = std::move(handler)](const Json& info) {
      try {
        if (handler) handler(info);
      } catch (const std::exception& e) {
        log_click_failure(e.what());
      } catch (...) {
        log_click_failure("");
      }
    };
    if (!nat->install_delegate(on_click)) {
      nat->clear_delegate();
      handler_installed_ = false;
      return false;
    }
    handler_installed_ = true;
    return true;
  } catch (...) {
    try {
      nat->clear_delegate();
    } catch (...) {
    }
    handler_installed_ = false;
    return false;
  }
}

void MacBackend::pump() { pump(util::now()); }

void MacBackend::pump(double now) {
  if (!in_app()) return;
  try {
    fs::create_directories(data_dir());
    touch(alive_file());

    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(spool_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());

    for (const fs::path& p : entries) {
      std::optional<std::string> text = files::read(p);
      fs::remove(p, ec);  // read or not, the entry is handled once; a missing file is no error
      if (!text) continue;
      std::optional<Json> entry = json::parse(*text);
      if (!entry || !entry->is_object()) continue;
      const Json& ts = json::get(*entry, "ts");
      if (!ts.is_null()) {
        std::optional<double> t = json::number(ts);
        if (!t || now - *t >= STALE_SPOOL_S) continue;  // a stale alert is not shown
      }
      const Json& key = json::get(*entry, "key");
      deliver_direct(
          text_of(json::get(*entry, "level")), text_of(json::get(*entry, "title")),
          text_of(json::get(*entry, "body")),
          key.is_string() ? std::optional<std::string>(key.get<std::string>()) : std::nullopt);
    }
  } catch (...) {
  }
}

// ---- idle time and credentials ----

std::optional<double> MacBackend::idle_seconds() {
  try {
    auto r = run_tool({"ioreg", "-c", "IOHIDSystem", "-d", "4"}, 10);
    if (!r.ok()) return std::nullopt;
    auto ns = hid_idle_ns(r.out);
    if (!ns) return std::nullopt;
    return *ns / 1e9;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> MacBackend::credential_blob() {
  try {
    auto r =
        run_tool({"security", "find-generic-password", "-s", "Claude Code-credentials", "-w"}, 15);
    if (!r.ok()) return std::nullopt;
    std::string_view blob = strip(r.out);
    if (blob.empty()) return std::nullopt;
    return std::string(blob);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- launch agents ----

std::string MacBackend::plist_xml(const ServiceSpec& spec) {
  auto str = [](const std::string& s) { return "<string>" + xml_escape(s) + "</string>"; };
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  x += "\t<key>Label</key>\n\t" + str(spec.label) + "\n";
  x += "\t<key>ProgramArguments</key>\n";
  if (spec.argv.empty()) {
    x += "\t<array/>\n";
  } else {
    x += "\t<array>\n";
    for (const auto& a : spec.argv) x += "\t\t" + str(a) + "\n";
    x += "\t</array>\n";
  }
  x += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  x +=
      std::string("\t<key>KeepAlive</key>\n\t") + (spec.keep_alive ? "<true/>" : "<false/>") + "\n";
  x += "\t<key>ThrottleInterval</key>\n\t<integer>" + std::to_string(LAUNCH_AGENT_THROTTLE_S) +
       "</integer>\n";
  x += "\t<key>ProcessType</key>\n\t" + str("Background") + "\n";
  x += "\t<key>StandardOutPath</key>\n\t" + str(spec.log) + "\n";
  x += "\t<key>StandardErrorPath</key>\n\t" + str(spec.log) + "\n";
  x += "\t<key>EnvironmentVariables</key>\n";
  if (spec.env.empty()) {
    x += "\t<dict/>\n";
  } else {
    x += "\t<dict>\n";
    for (const auto& [k, v] : spec.env)
      x += "\t\t<key>" + xml_escape(k) + "</key>\n\t\t" + str(v) + "\n";
    x += "\t</dict>\n";
  }
  x += "</dict>\n</plist>\n";
  return x;
}

std::vector<std::string> MacBackend::service_install(const std::vector<ServiceSpec>& specs) {
  fs::path dir = agents_dir();
  fs::create_directories(dir);
  std::string domain = user_domain();
  std::vector<std::string> messages;
  for (const auto& spec : specs) {
    fs::path plist = dir / (spec.label + ".plist");
    files::atomic_write(plist, plist_xml(spec), 0644);
    // A loaded older version is replaced; when nothing is loaded this fails,
    // which is fine.
    run_tool({"launchctl", "bootout", domain + "/" + spec.label}, LAUNCHCTL_TIMEOUT_S);
    auto r = run_tool({"launchctl", "bootstrap", domain, plist.string()}, LAUNCHCTL_TIMEOUT_S);
    if (r.ok()) {
      messages.push_back("installed " + plist.string());
    } else {
      std::string why = !r.started    ? r.error
                        : r.timed_out ? "timed out"
                                      : std::string(strip(r.err));
      messages.push_back("launchctl bootstrap failed: " + why);
    }
  }
  return messages;
}

void MacBackend::service_uninstall(const std::vector<std::string>& labels) {
  fs::path dir = agents_dir();
  std::string domain = user_domain();
  for (const auto& label : labels) {
    run_tool({"launchctl", "bootout", domain + "/" + label}, LAUNCHCTL_TIMEOUT_S);
    std::error_code ec;
    fs::remove(dir / (label + ".plist"), ec);
  }
}

std::optional<std::string> MacBackend::service_status(const std::string& label) {
  auto r = run_tool({"launchctl", "print", user_domain() + "/" + label}, LAUNCHCTL_TIMEOUT_S);
  if (!r.ok()) return std::nullopt;
  static const std::vector<std::string> KEYS = {"state", "pid", "runs", "last exit code"};
  // A key seen again keeps its first place and takes the later value.
  std::vector<std::pair<std::string, std::string>> kept;
  std::string_view out = r.out;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(start, nl - start);
    start = nl + 1;
    if (line.find(" = ") == std::string_view::npos) continue;
    std::string_view t = strip(line);
    size_t eq = t.find(" = ");
    if (eq == std::string_view::npos) continue;
    std::string k(t.substr(0, eq));
    std::string v(t.substr(eq + 3));
    if (std::find(KEYS.begin(), KEYS.end(), k) == KEYS.end()) continue;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& kv) { return kv.first == k; });
    if (it != kept.end())
      it->second = v;
    else
      kept.emplace_back(k, v);
  }
  std::string res;
  for (const auto& [k, v] : kept) {
    if (!res.empty()) res += ", ";
    res += k + "=" + v;
  }
  return res;
}

}  // namespace quelm::platforms
