#include "quelm/platforms/systemd.hpp"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "quelm/base/error.hpp"
#include "quelm/base/files.hpp"
#include "quelm/base/process.hpp"
#include "quelm/base/util.hpp"
#include "quelm/platforms/text.hpp"

namespace quelm::platforms::systemd {

namespace fs = std::filesystem;

namespace {

constexpr double SYSTEMCTL_TIMEOUT_S = 30;
constexpr const char* INSTEAD = "; run `quelm collect` from your session startup instead";

process::Result systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  process::Options o;
  o.timeout = SYSTEMCTL_TIMEOUT_S;
  o.max_output = size_t{64} * 1024;
  return process::run(args, o);
}

// Why a systemctl call failed, in one line.
std::string failure(const process::Result& r) {
  if (!r.started) return r.error;
  if (r.timed_out) return "timed out";
  std::string_view err = strip(r.err);
  if (err.empty()) return "exit status " + std::to_string(r.exit_code.value_or(128 + r.signal));
  return std::string(err.substr(0, err.find('\n')));
}

// True when the unit file at `p` is one this module wrote.
bool ours(const fs::path& p) {
  auto text = files::read(p);
  return text && text->starts_with(UNIT_MARKER);
}

}  // namespace

std::string unit_name(const std::string& label) {
  std::string name = label.starts_with("com.") ? label.substr(4) : label;
  for (char& c : name)
    if (c == '.') c = '-';
  return name + ".service";
}

fs::path unit_dir() {
  fs::path config = util::user_home() / ".config";
  if (auto x = util::env("XDG_CONFIG_HOME"); x && !x->empty()) config = *x;
  return config / "systemd" / "user";
}

std::string quote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string unit_file(const ServiceSpec& spec) {
  // The log path follows "append:" unquoted to the end of the line; only
  // specifiers are expanded there.
  if (spec.log.empty() || spec.log.front() != '/' ||
      spec.log.find_first_of("\n\r") != std::string::npos)
    throw std::invalid_argument("a systemd unit cannot append to the log file " + spec.log);
  std::string log;
  for (char c : spec.log) log += c == '%' ? std::string("%%") : std::string(1, c);
  std::string name = unit_name(spec.label);
  std::string text(UNIT_MARKER);
  text += "\n[Unit]\nDescription=" + name.substr(0, name.size() - 8) + " (" + spec.label + ")\n";
  text += "\n[Service]\nType=simple\nExecStart=";
  for (size_t i = 0; i < spec.argv.size(); ++i) text += (i ? " " : "") + quote(spec.argv[i]);
  text += "\n";
  for (const auto& [k, v] : spec.env) text += "Environment=" + quote(k + "=" + v) + "\n";
  text += std::string("Restart=") + (spec.keep_alive ? "on-failure" : "no") + "\n";
  text += "RestartSec=" + std::to_string(RESTART_SEC) + "\n";
  text += "StandardOutput=append:" + log + "\nStandardError=append:" + log + "\n";
  text += "\n[Install]\nWantedBy=default.target\n";
  return text;
}

void require_user_manager() {
  if (!process::which("systemctl"))
    throw Unsupported(std::string("no systemd here (`systemctl` is not on PATH)") + INSTEAD);
  auto r = systemctl({"show-environment"});
  if (!r.ok())
    throw Unsupported("no systemd user manager to talk to (systemctl --user: " + failure(r) + ")" +
                      INSTEAD);
}

std::vector<std::string> install(const std::vector<ServiceSpec>& specs) {
  require_user_manager();
  const fs::path dir = unit_dir();
  fs::create_directories(dir);
  std::vector<std::string> messages(specs.size());
  std::vector<bool> written(specs.size(), false);
  for (size_t i = 0; i < specs.size(); ++i) {
    fs::path p = dir / unit_name(specs[i].label);
    std::error_code ec;
    if (fs::exists(p, ec) && !ours(p)) {
      messages[i] = "left " + p.string() + " alone: it was not written by quelm";
      continue;
    }
    files::atomic_write(p, unit_file(specs[i]), 0644);
    written[i] = true;
  }
  auto reload = systemctl({"daemon-reload"});
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!written[i]) continue;
    const std::string name = unit_name(specs[i].label);
    const fs::path p = dir / name;
    if (!reload.ok()) {
      messages[i] = "systemctl daemon-reload failed: " + failure(reload);
      continue;
    }
    // restart starts a stopped unit and replaces a running older version.
    std::string step = "enable";
    auto r = systemctl({step, name});
    if (r.ok()) {
      step = "restart";
      r = systemctl({step, name});
    }
    messages[i] =
        r.ok() ? "installed " + p.string() : "systemctl " + step + " failed: " + failure(r);
  }
  return messages;
}

void uninstall(const std::vector<std::string>& labels) {
  require_user_manager();
  const fs::path dir = unit_dir();
  bool removed = false;
  for (const auto& label : labels) {
    const std::string name = unit_name(label);
    const fs::path p = dir / name;
    if (!ours(p)) continue;
    // --now stops the unit; disable removes the links enable made.
    systemctl({"disable", "--now", name});
    std::error_code ec;
    fs::remove(p, ec);
    removed = true;
  }
  if (removed) systemctl({"daemon-reload"});
}

std::optional<std::string> status(const std::string& label) {
  require_user_manager();
  const std::string name = unit_name(label);
  std::error_code ec;
  if (!fs::exists(unit_dir() / name, ec)) return std::nullopt;
  // Both commands print their answer also when they exit non-zero
  // ("inactive", "disabled").
  auto word = [&](const char* what) {
    auto r = systemctl({what, name});
    std::string_view out = strip(r.out);
    return out.empty() ? std::string("unknown") : std::string(out.substr(0, out.find('\n')));
  };
  std::string active = word("is-active");
  return active + ", " + word("is-enabled");
}

}  // namespace quelm::platforms::systemd
