#include "quelm/cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "quelm/base/error.hpp"
#include "quelm/base/version.hpp"
#include "quelm/cli/commands.hpp"
#include "quelm/gui/app.hpp"

namespace quelm::cli {

namespace {

const std::vector<std::string> RESET_MODES = {"reported", "auto", "observed"};

void add_ingestion(CLI::App* c, Opts& o) {
  c->add_flag("--no-ingest", o.no_ingest, "skip reading log files");
  c->add_option("--since-days", o.since_days, "ingest files modified in last N days")
      ->capture_default_str();
  c->add_flag("--all", o.all, "ingest all history");
}

void add_reset_mode(CLI::App* c, Opts& o) {
  c->add_option("--reset-mode", o.reset_mode,
                "trust provider resets_at (default) or learn the real cadence from drops")
      ->check(CLI::IsMember(RESET_MODES))
      ->capture_default_str();
}

CLI::App* command(CLI::App& app, const std::string& name, const std::string& help) {
  CLI::App* c = app.add_subcommand(name, help);
  c->set_help_flag("-h,--help", "show this help message and exit");
  return c;
}

void add_json(CLI::App* c, Opts& o, const std::string& help = "print JSON") {
  c->add_flag("--json", o.json, help);
}

void add_task_conditions(CLI::App* c, Opts& o) {
  c->add_option("--idle-minutes", o.idle_minutes,
                "this task: minutes without input before it may start");
  c->add_option("--max-5h", o.max_5h,
                "this task: start only while the 5-hour window is at or below this %");
  c->add_option("--max-7d", o.max_7d,
                "this task: start only while the weekly window is at or below this %");
  c->add_option("--stop-at", o.stop_at, "this task: stop it when either window reaches this %");
}

void build_queue(CLI::App* q, Opts& o) {
  q->require_subcommand(0, 1);
  add_json(q, o);
  auto action = [&](const std::string& name, const std::string& help) {
    CLI::App* a = command(*q, name, help);
    add_json(a, o);
    return a;
  };
  action("status", "what is queued and what is holding it back (default)");
  action("list", "same as status");
  action("on", "start tasks while you are away");
  action("off", "stop starting tasks");
  CLI::App* add = action("add", "queue a prompt for a folder");
  add->add_option("prompt", o.prompt,
                  "what the agent should do (with --resume: what to say to the thread; optional)");
  add->add_option("--provider", o.queue_provider,
                  "default: claude, or whichever one has the --resume thread")
      ->check(CLI::IsMember({"claude", "codex"}));
  add->add_option(
         "--resume", o.resume,
         "resume this thread (its id, or the pasted resume command) instead of starting a new "
         "session; runs in the thread's own folder once the quota windows have room")
      ->type_name("THREAD");
  add->add_option(
      "--cwd", o.cwd,
      "folder to run in (default: the current folder, or the thread's folder with --resume)");
  add->add_option(
         "--when-open", o.when_open,
         "with --resume, if the thread is open in the Claude or Codex app: continue in a copy "
         "of it (default) or wait until it is closed")
      ->check(CLI::IsMember({"fork", "wait"}));
  add_task_conditions(add, o);
  CLI::App* edit = action(
      "edit", "change the run conditions of a waiting task (what it leaves out stays as it is)");
  edit->add_option("id", o.task_id, "task id")->required();
  add_task_conditions(edit, o);
  edit->add_flag("--defaults", o.defaults,
                 "put every condition not given here back to the queue's default");
  action("cancel", "cancel a task")->add_option("id", o.task_id, "task id")->required();
  action("remove", "remove a task")->add_option("id", o.task_id, "task id")->required();
  CLI::App* set = action("set", "change when tasks may start and stop");
  set->add_option("--idle-minutes", o.set_idle_minutes,
                  "minutes without input before a task may start");
  set->add_option("--max-5h", o.max_5h, "start only while the 5-hour window is at or below this %");
  set->add_option("--max-7d", o.max_7d, "start only while the weekly window is at or below this %");
  set->add_option("--stop-at", o.stop_at, "stop a running task when either window reaches this %");
}

void build_top(CLI::App& app) {
  app.require_subcommand(1);
  app.set_help_flag("-h,--help", "show this help message and exit");
  // Handled before parsing (see parse()); listed here for the help text.
  static bool version_flag = false;
  app.add_flag("--version", version_flag, "show the version and exit");
}

void add_guard(CLI::App& app, Opts& o) {
  CLI::App* c = command(
      app, "guard",
      "block new agent steps near a limit, with a human override (Claude Code / Codex hook)");
  c->add_option("--provider", o.guard_provider, "which assistant")
      ->check(CLI::IsMember({"claude", "codex"}))
      ->capture_default_str();
  c->add_option("--warn", o.warn, "warn from this % (default 85)");
  c->add_option("--block", o.block, "block from this % (default 95)");
  std::vector<CLI::Option*> modes = {
      c->add_flag("--hook", o.hook, "hook protocol: exit 2 + stderr to block, silent otherwise"),
      c->add_flag("--stop", o.stop, "stop now: block until the window resets or --allow"),
      c->add_flag("--allow", o.allow,
                  "human override: lift a stop / threshold block until the window resets"),
      c->add_flag(
          "--install", o.install,
          "add the guard hooks to Claude Code's settings.json or Codex's hooks.json (backup kept, "
          "other settings untouched)"),
      c->add_flag("--uninstall", o.uninstall, "remove the guard hooks (of --provider) again"),
      c->add_flag("--show-install", o.show_install, "print the hooks instead of installing them")};
  for (auto* a : modes)
    for (auto* b : modes)
      if (a != b) a->excludes(b);
  add_json(c, o, "print the record as JSON");
}

void add_statusline(CLI::App& app, Opts& o) {
  CLI::App* c = command(app, "statusline", "Claude Code statusLine hook (reads JSON on stdin)");
  c->add_flag("--with-codex", o.with_codex, "add the Codex windows");
  c->add_flag("--quiet", o.quiet, "record only; print nothing (for chaining)");
  add_reset_mode(c, o);
}

void build(CLI::App& app, Opts& o) {
  build_top(app);

  CLI::App* c = command(app, "ingest", "");
  add_ingestion(c, o);

  c = command(app, "status", "");
  add_ingestion(c, o);
  add_reset_mode(c, o);
  add_json(c, o);
  c->add_flag("--poll-claude", o.poll_claude, "also query Claude /api/oauth/usage (opt-in)");
  c->add_flag("--poll-codex", o.poll_codex,
              "also read Codex limit resets via `codex app-server` (opt-in)");

  c = command(app, "tokens", "");
  add_ingestion(c, o);
  c->add_option("--hours", o.hours, "period in hours")->capture_default_str();
  c->add_option("--by", o.by, "group by")
      ->check(CLI::IsMember({"model", "project", "session"}))
      ->capture_default_str();
  c->add_option("--top", o.tokens_top, "rows to show")->capture_default_str();

  c = command(app, "serve",
              "local web dashboard (loopback only; read-only database, a few explicit actions)");
  c->add_option("--port", o.port, "port on 127.0.0.1")->capture_default_str();
  c->add_flag("--open", o.open, "open the dashboard in the browser");

  c = command(app, "runway",
              "money runway: cost of running past the limit vs extra-usage cap / credits");
  add_ingestion(c, o);
  add_reset_mode(c, o);

  c = command(app, "savings", "potential savings: overage the warnings plausibly kept you out of");
  c->add_option("--days", o.savings_days, "period in days")->capture_default_str();
  c->add_flag("--details", o.details, "show the details");
  add_json(c, o);

  c = command(
      app, "prompts",
      "Codex prompts that spent many tokens on a small answer, and idle threads costly to resume");
  add_ingestion(c, o);
  c->add_option("--days", o.prompts_days, "period in days")->capture_default_str();
  c->add_option("--top", o.prompts_top, "rows to show")->capture_default_str();
  add_json(c, o);

  add_guard(app, o);

  c = command(app, "queue",
              "queue agent tasks that run while you are away and both quota windows have room");
  build_queue(c, o);

  c = command(app, "notify-policy",
              "how often a standing alert is shown again, and which are muted");
  c->add_option("--info-hours", o.info_hours, "show a standing info alert again after N hours");
  c->add_option("--warn-hours", o.warn_hours, "show a standing warn alert again after N hours");
  c->add_option("--critical-hours", o.critical_hours,
                "show a standing critical alert again after N hours");
  c->add_option("--step", o.step, "show again sooner when usage rose this many points");
  c->add_option("--min-gap", o.min_gap, "never show one alert again within N minutes");
  c->add_option("--min-level", o.min_level, "lowest level shown as a notification")
      ->check(CLI::IsMember({"info", "warn", "critical"}));
  c->add_option("--mute", o.mute, "mute alerts whose key starts with this prefix (repeatable)")
      ->type_name("KEY_PREFIX")
      ->type_size(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  c->add_flag("--unmute", o.unmute, "clear the mute list");
  add_json(c, o);

  c = command(app, "audit", "score the forecaster against history and its own live log");
  add_ingestion(c, o);
  add_reset_mode(c, o);
  c->add_option("--provider", o.provider, "only this provider");
  c->add_flag("--details", o.details, "show every scored checkpoint");

  c = command(app, "rebuild", "re-derive file-based data with the current logic");
  add_ingestion(c, o);
  c->add_flag("--yes", o.yes, "really do it");

  c = command(app, "poll-claude", "");
  c->add_flag("--force", o.force, "poll even when the last poll was recent");

  c = command(app, "poll-codex",
              "show Codex limit resets (count + expiry) via the local codex app-server");
  c->add_flag("--force", o.force, "poll even when the last poll was recent");

  c = command(app, "redeem-codex",
              "spend one Codex limit reset (asks first; soonest-expiring unless --credit)");
  c->add_option("--credit", o.credit,
                "id of the reset to redeem (default: the one expiring first)");
  c->add_flag("--yes", o.yes, "skip the confirmation prompt");

  c = command(app, "resets", "analyse real reset cadence vs reported resets_at");
  add_ingestion(c, o);
  c->add_option("--provider", o.provider, "only this provider");
  c->add_option("--min-drop", o.min_drop, "smallest drop in points that counts as a reset")
      ->capture_default_str();

  c = command(app, "check", "alerts + exit code (0 ok, 10 warn, 20 critical)");
  add_ingestion(c, o);
  add_reset_mode(c, o);
  c->add_flag("--notify", o.notify, "desktop notification on new/escalated alerts");
  c->add_flag("--poll-claude", o.poll_claude, "also query Claude /api/oauth/usage (opt-in)");
  c->add_flag("--poll-codex", o.poll_codex,
              "also read Codex limit resets via `codex app-server` (opt-in)");
  c->add_flag("--all-alerts", o.all_alerts, "print every standing alert, not only new ones");

  c = command(app, "watch", "live dashboard");
  add_ingestion(c, o);
  add_reset_mode(c, o);
  c->add_option("--interval", o.interval, "seconds between refreshes")->capture_default_str();
  c->add_flag("--notify", o.notify, "desktop notification on new/escalated alerts");
  c->add_flag("--view", o.view, "read-only: show the DB, do not collect");
  c->add_flag("--poll-claude", o.poll_claude, "also query Claude /api/oauth/usage (opt-in)");
  c->add_flag("--poll-codex", o.poll_codex,
              "also read Codex limit resets via `codex app-server` (opt-in)");

  c = command(app, "collect", "headless collector loop (run by the launch agent)");
  add_ingestion(c, o);
  add_reset_mode(c, o);
  c->add_option("--interval", o.interval, "seconds between cycles")->capture_default_str();
  c->add_flag("--notify", o.notify, "desktop notification on new/escalated alerts");
  c->add_flag("--poll-claude", o.poll_claude, "also query Claude /api/oauth/usage (opt-in)");
  c->add_flag("--poll-codex", o.poll_codex,
              "also read Codex limit resets via `codex app-server` (opt-in)");

  c = command(app, "daemon", "install / manage the background launch agent");
  c->add_option("action", o.action, "install, uninstall, status or logs")
      ->required()
      ->check(CLI::IsMember({"install", "uninstall", "status", "logs"}));
  c->add_option("--interval", o.interval, "collector interval in seconds")->capture_default_str();
  c->add_flag("--no-notify", o.no_notify, "no desktop notifications");
  c->add_flag("--ui", o.ui, "install: also keep the web dashboard running");
  c->add_flag("--poll-claude", o.poll_claude,
              "install: also poll Claude's usage endpoint (opt-in; may ask Claude Code to renew "
              "its sign-in "
              "with a small quota-using request)");
  c->add_option("--port", o.port, "dashboard port")->capture_default_str();

  // Listed for the help text only: main() hands "app" to the desktop entry
  // before this parser runs.
  command(app, "app",
          "start the desktop app (menu-bar icon and native window; macOS, needs the desktop "
          "components)")
      ->allow_extras()
      ->prefix_command();

  c = command(app, "export", "write collected data as NDJSON (stdout, a file, or a shared folder)");
  c->add_option("-o,--output", o.output, "file to write (default: stdout)");
  c->add_option("--dir", o.dir, "write <device_id>.ndjson into this folder (e.g. a synced folder)");
  c->add_option("--since-days", o.export_since_days, "only data from the last N days (default 30)");
  c->add_flag("--all", o.export_all, "export all history");
  c->add_flag("--no-projects", o.no_projects, "omit project paths from token events");

  c = command(app, "import",
              "merge exports from other machines (files or folders); safe to repeat");
  c->add_option("paths", o.paths, "export files or folders")->required();

  c = command(app, "sync",
              "send encrypted snapshots to your phone app (opt-in; needs the quelm cloud relay)");
  c->add_option("action", o.action, "what to do")
      ->required()
      ->check(CLI::IsMember({"login", "enable", "disable", "status", "preview", "now", "logout",
                             "delete-cloud-data", "share-projects", "hide-projects", "pair",
                             "devices", "remove-device", "reset-key"}));
  c->add_option("--url", o.url, "login: the quelm cloud address (https)");
  c->add_option("--name", o.name, "login: how this computer is listed");
  c->add_flag("--no-browser", o.no_browser, "do not open a browser");
  c->add_flag("--yes", o.yes, "skip the confirmation prompt");
  c->add_flag("--light-terminal", o.light_terminal,
              "pair: draw the QR code for a light background (default: dark)");
  c->add_flag("--show-link", o.show_link, "pair: also print the pairing link as text");
  c->add_option("--id", o.id, "remove-device: the device id from `quelm sync devices`");

  add_statusline(app, o);

  c = command(app, "install-hint", "print the settings.json snippet for the statusline hook");
  c->add_flag("--with-codex", o.with_codex, "the command includes --with-codex");
}

// The deepest sub-command the parser reached, for the usage line of an error.
const CLI::App* deepest(const CLI::App* a) {
  for (const CLI::App* s : a->get_subcommands()) return deepest(s);
  return a;
}

std::string usage_of(const CLI::App* a) {
  std::string path;
  for (const CLI::App* p = a; p; p = p->get_parent()) {
    std::string n = p->get_name().empty() ? "quelm" : p->get_name();
    path = path.empty() ? n : n + " " + path;
  }
  if (a->get_parent() == nullptr) return "usage: quelm [-h] [--version] <command> ...";
  return "usage: " + path + " [options]  (see `" + path + " --help`)";
}

}  // namespace

int parse(const std::vector<std::string>& args, Opts& o) {
  // --version before the command word prints the label and ends at once.
  for (const std::string& a : args) {
    if (a == "--version") {
      std::cout << "quelm " << version::label() << "\n";
      return 0;
    }
    if (a.empty() || a[0] != '-') break;
  }
  std::vector<std::string> rev(args.rbegin(), args.rend());
  // The hooks run on every prompt, tool call and status refresh: their command
  // line is first parsed against their own command alone, which spares
  // building the whole table. Whatever that command alone does not accept
  // (help, a typo, an option of another command) is parsed again against the
  // whole table below, so help and errors read exactly as before.
  if (!args.empty() && (args[0] == "statusline" || args[0] == "guard")) {
    Opts hook;
    CLI::App app{"AI coding quota logger + forecaster", "quelm"};
    build_top(app);
    (args[0] == "guard" ? add_guard : add_statusline)(app, hook);
    try {
      std::vector<std::string> words = rev;  // the parser consumes its argument
      app.parse(words);
      o = std::move(hook);
      o.command = args[0];
      return -1;
    } catch (const CLI::Error&) {
      // Parsed again against the whole table.
    }
  }
  CLI::App app{"AI coding quota logger + forecaster", "quelm"};
  build(app, o);
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    std::cerr << usage_of(deepest(&app)) << "\n";
    std::string msg = e.what();
    if (dynamic_cast<const CLI::RequiredError*>(&e) && app.get_subcommands().empty())
      msg = "a command is required";
    std::cerr << "quelm: error: " << msg << "\n";
    return 2;
  }
  const CLI::App* sub = app.get_subcommands().at(0);
  o.command = sub->get_name();
  if (o.command == "queue") {
    o.action = sub->get_subcommands().empty() ? "status" : sub->get_subcommands().at(0)->get_name();
  }
  return -1;
}

int main(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "app") {
    return gui::app_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  Opts o;
  int rc = parse(args, o);
  if (rc >= 0) return rc;
  install_sources();
  const Command* fn = command_function(o.command);
  if (!fn) {
    std::cerr << "quelm: " << o.command << " is not available in this build yet\n";
    return 1;
  }
  try {
    return (*fn)(o);
  } catch (const Error& e) {
    std::cerr << "quelm: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "quelm: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace quelm::cli
