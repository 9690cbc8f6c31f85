#include "quelm/guard/hooks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <system_error>

#include "quelm/base/files.hpp"
#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/guard/invocation.hpp"

namespace quelm::guard {

namespace fs = std::filesystem;

namespace {

const char* MARK = "guard --hook";
const char* EVENTS[] = {"UserPromptSubmit", "PreToolUse"};

std::string command_text(const Json& c) {
  return c.is_string() ? c.get<std::string>() : json::dump(c);
}

// The marked commands of a group, or none when the group is not ours.
std::vector<std::string> marked_commands(const Json& group) {
  std::vector<std::string> out;
  if (!group.is_object()) return out;
  const Json& hooks = json::get(group, "hooks");
  if (!hooks.is_array()) return out;
  for (const Json& h : hooks) {
    if (!h.is_object() || !h.contains("command")) continue;
    std::string c = command_text(h["command"]);
    if (c.find(MARK) != std::string::npos) out.push_back(c);
  }
  return out;
}

bool belongs(const Json& group) { return !marked_commands(group).empty(); }

// Reads the settings file: missing or empty gives an empty object; anything
// quelm cannot safely merge into is refused before the file is touched.
Json read_settings(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  auto text = files::read(file);
  if (!text)
    throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto j = json::parse(*text);
  if (!j && json::too_deep(*text))
    throw SettingsRefused(file.string() + " nests deeper than " + std::to_string(json::MAX_DEPTH) +
                          " levels, so quelm left it alone");
  if (!j)
    throw SettingsRefused(
        file.string() +
        " is not valid JSON, so quelm left it alone; fix it or paste the settings in by hand");
  if (!j->is_object())
    throw SettingsRefused(file.string() + " does not hold a JSON object, so quelm left it alone");
  if (j->contains("hooks")) {
    const Json& hooks = (*j)["hooks"];
    if (!hooks.is_object())
      throw SettingsRefused(
          file.string() +
          " has a \"hooks\" member that is not a JSON object, so quelm left it alone");
    for (const char* ev : EVENTS) {
      if (hooks.contains(ev) && !hooks[ev].is_array())
        throw SettingsRefused(file.string() + " has a \"hooks\" entry \"" + ev +
                              "\" that is not a list, so quelm left it alone");
    }
  }
  return std::move(*j);
}

// Copies the settings file to "{name}.quelm-backup-{seconds}" beside it,
// with its mode and time stamps. The copy is written under a temporary name
// and then given the first free name of "{name}.quelm-backup-{seconds}",
// "...-{seconds}-1", "...-{seconds}-2", ..., so a backup never replaces an
// earlier one: of two changes in the same second, the first backup keeps the
// original bytes. Failures read as the copy's own failure.
void backup(const fs::path& file, double now) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  std::string base = file.filename().string() + ".quelm-backup-" +
                     std::to_string(static_cast<long long>(std::floor(now)));
  fs::path dst = file.parent_path() / base;
  try {
    auto text = files::read(file);
    if (!text) throw std::system_error(errno, std::generic_category());
    mode_t mode = st.st_mode & 07777;
    files::TempFile tmp(dst, mode);
    tmp.write(*text);
    tmp.set_mode(mode);
    timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(tmp.fd(), times);
    for (int n = 1; !tmp.commit_new(dst); ++n)
      dst = file.parent_path() / (base + "-" + std::to_string(n));
  } catch (const std::system_error& e) {
    throw fs::filesystem_error("cannot copy file", file, dst, e.code());
  }
}

// The file a settings path finally names: symbolic links followed (a
// relative target read from the link's folder), so that dotfile setups keep
// their link and get their target changed. Throws ELOOP for a loop.
fs::path link_target(const fs::path& file) {
  fs::path p = file;
  for (int i = 0; i < 40; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path t = fs::read_symlink(p, ec);
    if (ec) return p;
    p = t.is_absolute() ? t : (p.parent_path() / t).lexically_normal();
  }
  throw std::system_error(ELOOP, std::generic_category(), "cannot write " + file.string());
}

// Replaces the settings file in one step (a temporary file beside it renamed
// over it), keeping the owner and mode of the file it replaces. A symbolic
// link is written through: its target is replaced, in the target's folder.
void write_settings(const fs::path& file, const Json& settings) {
  fs::path target = link_target(file);
  fs::create_directories(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  json::DumpOptions o;
  o.indent = 2;
  o.ensure_ascii = true;
  std::string text = json::dump(settings, o) + "\n";
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  try {
    files::TempFile tmp(target, existed ? st.st_mode & 0777 : 0644);
    tmp.write(text);
    if (existed) {
      // Run by root on a user's file, the new file must stay the user's. A
      // writer that may not give files away keeps what it can (as before).
      if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
          ::fchown(tmp.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
        throw std::system_error(errno, std::generic_category());
      tmp.set_mode(st.st_mode & 0777);
    }
    tmp.sync();
    tmp.commit();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot write " + file.string());
  }
}

Json state_of(const Json& settings, const fs::path& file) {
  bool installed = true;
  bool current = true;
  std::string prefix = invocation_prefix_text() + " ";
  const Json& hooks = json::get(settings, "hooks");
  for (const char* ev : EVENTS) {
    bool found = false;
    const Json& groups = json::get(hooks, ev);
    if (groups.is_array()) {
      for (const Json& g : groups) {
        auto cmds = marked_commands(g);
        if (cmds.empty()) continue;
        found = true;
        for (const auto& c : cmds)
          if (c.rfind(prefix, 0) != 0) current = false;
      }
    }
    installed = installed && found;
  }
  return Json{{"installed", installed},
              {"current", installed && current},
              {"file", file.string()},
              {"error", nullptr}};
}

Json group_for(const std::string& provider, const char* event, const std::string& command) {
  Json g = Json::object();
  if (provider == "claude" && std::string(event) == "PreToolUse") g["matcher"] = "*";
  g["hooks"] = Json::array({Json{{"type", "command"}, {"command", command}}});
  return g;
}

}  // namespace

fs::path settings_path(const std::string& provider) {
  if (provider == "codex") {
    auto d = util::env("CODEX_HOME");
    return (d && !d->empty() ? fs::path(*d) : util::user_home() / ".codex") / "hooks.json";
  }
  auto d = util::env("CLAUDE_CONFIG_DIR");
  return (d && !d->empty() ? fs::path(*d) : util::user_home() / ".claude") / "settings.json";
}

std::string hook_command(const std::string& provider, double warn, double block) {
  std::vector<std::string> args = invocation_prefix();
  for (const char* a : {"guard", "--hook", "--provider"}) args.emplace_back(a);
  args.push_back(provider);
  if (warn != WARN_AT || block != BLOCK_AT) {
    args.insert(args.end(), {"--warn", pyfmt::g(warn), "--block", pyfmt::g(block)});
  }
  return shell_join(args);
}

Json hook_snippet(const std::string& command, const std::string& provider) {
  Json hooks = Json::object();
  for (const char* ev : EVENTS) hooks[ev] = Json::array({group_for(provider, ev, command)});
  return Json{{"hooks", hooks}};
}

Json hook_state(const std::optional<fs::path>& file, const std::string& provider) {
  fs::path f = file ? *file : settings_path(provider);
  try {
    return state_of(read_settings(f), f);
  } catch (const std::exception& e) {
    return Json{
        {"installed", false}, {"current", false}, {"file", f.string()}, {"error", e.what()}};
  }
}

Json install_hook(const std::string& provider, double warn, double block,
                  const std::optional<fs::path>& file) {
  fs::path f = file ? *file : settings_path(provider);
  Json settings = read_settings(f);
  if (fs::exists(f)) backup(f, util::now());
  std::string command = hook_command(provider, warn, block);
  if (!settings.contains("hooks")) settings["hooks"] = Json::object();
  Json& hooks = settings["hooks"];
  for (const char* ev : EVENTS) {
    Json kept = Json::array();
    if (hooks.contains(ev))
      for (const Json& g : hooks[ev])
        if (!belongs(g)) kept.push_back(g);
    kept.push_back(group_for(provider, ev, command));
    hooks[ev] = std::move(kept);
  }
  write_settings(f, settings);
  return state_of(settings, f);
}

Json remove_hook(const std::optional<fs::path>& file, const std::string& provider) {
  fs::path f = file ? *file : settings_path(provider);
  Json settings = read_settings(f);
  bool any = false;
  const Json& hooks_ro = json::get(settings, "hooks");
  for (const char* ev : EVENTS) {
    const Json& groups = json::get(hooks_ro, ev);
    if (groups.is_array())
      for (const Json& g : groups) any = any || belongs(g);
  }
  if (!any) return state_of(settings, f);
  backup(f, util::now());
  Json& hooks = settings["hooks"];
  for (const char* ev : EVENTS) {
    if (!hooks.contains(ev)) continue;
    Json kept = Json::array();
    for (const Json& g : hooks[ev])
      if (!belongs(g)) kept.push_back(g);
    if (kept.empty())
      hooks.erase(ev);
    else
      hooks[ev] = std::move(kept);
  }
  if (hooks.empty()) settings.erase("hooks");
  write_settings(f, settings);
  return state_of(settings, f);
}

Json install_info(const std::string& provider, double warn, double block) {
  std::string command = hook_command(provider, warn, block);
  Json info = Json::object();
  info["command"] = command;
  info["settings"] = hook_snippet(command, provider);
  info["block_at"] = block;
  info["provider"] = provider;
  Json state = hook_state(std::nullopt, provider);
  for (auto it = state.begin(); it != state.end(); ++it) info[it.key()] = it.value();
  return info;
}

int cmd_show_install(const std::string& provider, double warn, double block) {
  std::cout << "Merge this into " << settings_path(provider).string()
            << " (or just run `quelm guard --provider " << provider << " --install`):\n"
            << json::dump_indent(hook_snippet(hook_command(provider, warn, block), provider))
            << "\n";
  return 0;
}

namespace {

// The line saying that the settings file is a symbolic link whose target was
// written, or nothing.
std::string link_line(const std::string& provider) {
  fs::path file = settings_path(provider);
  fs::path target = link_target(file);
  return target == file
             ? ""
             : file.string() + " is a link: wrote to its target " + target.string() + "\n";
}

}  // namespace

int cmd_install(const std::string& provider, double warn, double block) {
  Json state = install_hook(provider, warn, block);
  std::cout << "installed the guard hooks in " << state["file"].get<std::string>()
            << " (a backup was saved next to it; other settings and hooks are untouched).\n"
            << link_line(provider) << "New prompts and tool calls are now blocked at "
            << pyfmt::g(block)
            << "% of a window until it resets, or until you run `quelm guard --allow` (or press "
               "Allow anyway in "
               "the dashboard). It fails open: with no fresh data, work continues.\n";
  if (provider == "codex")
    std::cout << "Restart running Codex sessions, then review and trust the new hooks once (type "
                 "/hooks in Codex); "
                 "Codex does not run a hook until you have.\n";
  else
    std::cout << "Restart running Claude Code sessions for the hooks to load.\n";
  return 0;
}

int cmd_uninstall(const std::string& provider) {
  Json state = remove_hook(std::nullopt, provider);
  std::cout << "removed the quelm guard hooks from " << state["file"].get<std::string>()
            << " (a backup was saved next to it)\n"
            << link_line(provider);
  return 0;
}

}  // namespace quelm::guard
