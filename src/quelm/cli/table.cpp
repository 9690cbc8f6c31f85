/*
 * Builds the command-line table for the CLI11 parser. Each entry pairs a command's name and help
 * text with a binder that registers the command's options on a subcommand, into a freshly
 * allocated options record, and returns that record with the function to run on it. The binders
 * are generated from an options-adding function and a command function, with the record type
 * deduced from the adder's signature. Shared option groups are registered by small helpers so that
 * every command spells them alike. Callers add the top-level flags, then one subcommand per entry,
 * and must keep each returned Bound until parsing and running are done.
 */
#include "quelm/cli/table.hpp"

#include <CLI/CLI.hpp>

#include "quelm/cli/collector.hpp"
#include "quelm/cli/commands.hpp"
#include "quelm/cli/cost_reports.hpp"
#include "quelm/cli/exchange_commands.hpp"
#include "quelm/cli/forecast_reports.hpp"
#include "quelm/cli/options.hpp"
#include "quelm/cli/polls.hpp"
#include "quelm/dashboard/server.hpp"
#include "quelm/forecast/alerts.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/guard/guard.hpp"

namespace quelm::cli {

namespace {

// The options record that a function registering options fills.
template <class F>
struct OptionsOf;
// Deduces O from the second parameter of a registration function, so bind and unbuilt need only
// the function and no separate type argument; an adder of any other shape matches only the
// undefined primary template and does not compile.
template <class O>
struct OptionsOf<void (*)(CLI::App&, O&)> {
  using type = O;
};

// A command whose options Add registers, into a record of their own, and Run
// runs with that record.
template <auto Add, auto Run>
Bound bind(CLI::App& c) {
  // The record is shared: the Bound keeps it alive while CLI11 writes parsed values into it, and
  // the run lambda holds the same pointer, so Run sees exactly what the parser filled in.
  auto o = std::make_shared<typename OptionsOf<decltype(Add)>::type>();
  Add(c, *o);
  return {o, [o] { return Run(*o); }};
}

// A command that takes its options already but is not built yet.
template <auto Add>
Bound unbuilt(CLI::App& c) {
  // The second member is left empty, so the Bound carries the parsed options without a function to
  // run them.
  auto o = std::make_shared<typename OptionsOf<decltype(Add)>::type>();
  Add(c, *o);
  return {o, {}};
}

CLI::App* sub_command(CLI::App& parent, const std::string& name, const std::string& help) {
  CLI::App* c = parent.add_subcommand(name, help);
  // Every subcommand gets the same help flag text as the top level.
  c->set_help_flag("-h,--help", "show this help message and exit");
  return c;
}

// Option groups shared by several commands.

void add_ingestion(CLI::App& c, IngestionOpts& o) {
  c.add_flag("--no-ingest", o.no_ingest, "skip reading log files");
  c.add_option("--since-days", o.since_days, "ingest files modified in last N days")
      ->capture_default_str();
  // --all makes IngestionOpts::since() absent, so --since-days is ignored whenever both are given.
  c.add_flag("--all", o.all, "ingest all history");
}

// The texts of a list of levels or reset modes, the values an option takes.
template <class T, size_t N>
std::vector<std::string> texts_of(const T (&values)[N]) {
  std::vector<std::string> out;
  // Each value becomes its forecast::text spelling, the form the option accepts and the parse
  // functions read.
  for (T v : values) out.emplace_back(forecast::text(v));
  return out;
}

void add_reset_mode(CLI::App& c, forecast::ResetMode& mode) {
  // Registered through a callback instead of binding the enum, so the user types the mode's text
  // spelling. IsMember limits the text to the listed spellings, and a text that still fails to
  // parse leaves the mode as it was.
  c.add_option_function<std::string>(
       "--reset-mode",
       [&mode](const std::string& text) {
         if (auto m = forecast::parse_reset_mode(text)) mode = *m;
       },
       "trust provider resets_at (default) or learn the real cadence from drops")
      ->check(CLI::IsMember(texts_of(forecast::RESET_MODES)))
      ->default_str(forecast::text(mode));
}

void add_json(CLI::App& c, bool& json, const std::string& help = "print JSON") {
  c.add_flag("--json", json, help);
}

void add_polls(CLI::App& c, PollOpts& o) {
  c.add_flag("--poll-claude", o.claude, "also query Claude /api/oauth/usage (opt-in)");
  c.add_flag("--poll-codex", o.codex,
             "also read Codex limit resets via `codex app-server` (opt-in)");
}

void add_notify(CLI::App& c, bool& notify) {
  c.add_flag("--notify", notify, "desktop notification on new/escalated alerts");
}

void add_force(CLI::App& c, bool& force) {
  c.add_flag("--force", force, "poll even when the last poll was recent");
}

void add_task_conditions(CLI::App& c, TaskConditions& o) {
  // add and edit share these four options. Each stays absent unless given, which for edit means
  // that condition is left as it is.
  c.add_option("--idle-minutes", o.idle_minutes,
               "this task: minutes without input before it may start");
  c.add_option("--max-5h", o.max_5h,
               "this task: start only while the 5-hour window is at or below this %");
  c.add_option("--max-7d", o.max_7d,
               "this task: start only while the weekly window is at or below this %");
  c.add_option("--stop-at", o.stop_at, "this task: stop it when either window reaches this %");
}

// The options of each command, in the order of its help text.

void add_ingest(CLI::App& c, IngestOpts& o) { add_ingestion(c, o.ingestion); }

void add_status(CLI::App& c, StatusOpts& o) {
  add_ingestion(c, o.ingestion);
  add_reset_mode(c, o.reset_mode);
  add_json(c, o.json);
  add_polls(c, o.polls);
}

void add_tokens(CLI::App& c, TokensOpts& o) {
  add_ingestion(c, o.ingestion);
  // --hours stays absent unless given; the "5" is only what the help shows, and the real default
  // is chosen later as TokensOpts describes.
  c.add_option("--hours", o.hours, "period in hours")->default_str("5");
  c.add_option("--by", o.by, "group by")
      ->check(CLI::IsMember({"model", "project", "session", "day", "week", "month"}))
      ->capture_default_str();
  c.add_option("--top", o.top, "rows to show")->capture_default_str();
  // Both dates are kept as text; this parser does not check their format.
  c.add_option("--since", o.since, "from this local date on (YYYY-MM-DD)")->type_name("DATE");
  c.add_option("--until", o.until, "up to and including this local date (--by day, week, month)")
      ->type_name("DATE");
  add_json(c, o.json, "print one JSON record per row");
}

void add_serve(CLI::App& c, ServeOpts& o) {
  c.add_option("--port", o.port, "port on 127.0.0.1")->capture_default_str();
  c.add_flag("--open", o.open, "open the dashboard in the browser");
}

// Adapts the dashboard server to the Run signature, passing only the port and the open flag.
int run_serve(const ServeOpts& o) { return dashboard::server::serve(o.port, o.open); }

void add_runway(CLI::App& c, RunwayOpts& o) {
  add_ingestion(c, o.ingestion);
  add_reset_mode(c, o.reset_mode);
}

void add_savings(CLI::App& c, SavingsOpts& o) {
  c.add_option("--days", o.days, "period in days")->capture_default_str();
  c.add_flag("--details", o.details, "show the details");
  add_json(c, o.json);
}

void add_prompts(CLI::App& c, PromptsOpts& o) {
  add_ingestion(c, o.ingestion);
  c.add_option("--days", o.days, "period in days")->capture_default_str();
  c.add_option("--top", o.top, "rows to show")->capture_default_str();
  add_json(c, o.json);
}

void add_guard(CLI::App& c, guard::CommandOptions& o) {
  c.add_option("--provider", o.provider, "which assistant")
      ->check(CLI::IsMember({"claude", "codex"}))
      ->capture_default_str();
  // --warn and --block stay unset unless given; this parser does not set the defaults their help
  // text names.
  c.add_option("--warn", o.warn, "warn from this % (default 85)");
  c.add_option("--block", o.block, "block from this % (default 95)");
  std::vector<CLI::Option*> modes = {
      c.add_flag("--hook", o.hook, "hook protocol: exit 2 + stderr to block, silent otherwise"),
      c.add_flag("--stop", o.stop, "stop now: block until the window resets or --allow"),
      c.add_flag("--allow", o.allow,
                 "human override: lift a stop / threshold block until the window resets"),
      c.add_flag(
          "--install", o.install,
          "add the guard hooks to Claude Code's settings.json or Codex's hooks.json (backup kept, "
          "other settings untouched)"),
      c.add_flag("--uninstall", o.uninstall, "remove the guard hooks (of --provider) again"),
      c.add_flag("--show-install", o.show_install, "print the hooks instead of installing them")};
  // Every mode flag excludes every other, so at most one of the six may be given and CLI11 rejects
  // any pair of them.
  for (auto* a : modes)
    for (auto* b : modes)
      if (a != b) a->excludes(b);
  add_json(c, o.json, "print the record as JSON");
}

void add_queue(CLI::App& q, QueueOpts& o) {
  // Zero or one action: without one, QueueOpts::action keeps its default "status".
  q.require_subcommand(0, 1);
  add_json(q, o.json);
  // Each action is a nested subcommand whose callback records its name in the shared record.
  // --json is registered on the queue and on each action, so it may come before or after the
  // action name.
  auto action = [&](const std::string& name, const std::string& help) {
    CLI::App* a = sub_command(q, name, help);
    // name is captured by value because the callback runs after this lambda's string reference is
    // gone.
    a->callback([&o, name] { o.action = name; });
    add_json(*a, o.json);
    return a;
  };
  action("status", "what is queued and what is holding it back (default)");
  action("list", "same as status");
  action("on", "start tasks while you are away");
  action("off", "stop starting tasks");
  CLI::App* add = action("add", "queue a prompt for a folder");
  // A positional vector takes every remaining word, so a prompt of several words can be given
  // unquoted.
  add->add_option("prompt", o.prompt,
                  "what the agent should do (with --resume: what to say to the thread; optional)");
  add->add_option("--provider", o.provider,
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
  add_task_conditions(*add, o.conditions);
  CLI::App* edit = action(
      "edit", "change the run conditions of a waiting task (what it leaves out stays as it is)");
  // edit, cancel and remove all write the same task_id; only one action can be given per run, so
  // they never compete for it.
  edit->add_option("id", o.task_id, "task id")->required();
  add_task_conditions(*edit, o.conditions);
  edit->add_flag("--defaults", o.defaults,
                 "put every condition not given here back to the queue's default");
  action("cancel", "cancel a task")->add_option("id", o.task_id, "task id")->required();
  action("remove", "remove a task")->add_option("id", o.task_id, "task id")->required();
  CLI::App* set = action("set", "change when tasks may start and stop");
  // set writes its idle minutes to set_idle_minutes rather than conditions.idle_minutes, keeping a
  // per-task value and the queue-wide one apart, while its three limits share conditions with add
  // and edit.
  set->add_option("--idle-minutes", o.set_idle_minutes,
                  "minutes without input before a task may start");
  set->add_option("--max-5h", o.conditions.max_5h,
                  "start only while the 5-hour window is at or below this %");
  set->add_option("--max-7d", o.conditions.max_7d,
                  "start only while the weekly window is at or below this %");
  set->add_option("--stop-at", o.conditions.stop_at,
                  "stop a running task when either window reaches this %");
}

void add_notify_policy(CLI::App& c, NotifyPolicyOpts& o) {
  c.add_option("--info-hours", o.info_hours, "show a standing info alert again after N hours");
  c.add_option("--warn-hours", o.warn_hours, "show a standing warn alert again after N hours");
  c.add_option("--critical-hours", o.critical_hours,
               "show a standing critical alert again after N hours");
  c.add_option("--step", o.step, "show again sooner when usage rose this many points");
  c.add_option("--min-gap", o.min_gap, "never show one alert again within N minutes");
  // --min-level accepts only the text spellings of the alert levels.
  c.add_option("--min-level", o.min_level, "lowest level shown as a notification")
      ->check(CLI::IsMember(texts_of(forecast::alerts::ALERT_LEVELS)));
  // Each --mute takes exactly one value and may be repeated; TakeAll keeps every occurrence, and
  // allow_extra_args(false) stops one from swallowing the words that follow it.
  c.add_option("--mute", o.mute, "mute alerts whose key starts with this prefix (repeatable)")
      ->type_name("KEY_PREFIX")
      ->type_size(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  c.add_flag("--unmute", o.unmute, "clear the mute list");
  add_json(c, o.json);
}

void add_audit(CLI::App& c, AuditOpts& o) {
  add_ingestion(c, o.ingestion);
  add_reset_mode(c, o.reset_mode);
  c.add_option("--provider", o.provider, "only this provider");
  c.add_flag("--details", o.details, "show every scored checkpoint");
}

void add_rebuild(CLI::App& c, RebuildOpts& o) {
  add_ingestion(c, o.ingestion);
  c.add_flag("--yes", o.yes, "really do it");
}

void add_poll_command(CLI::App& c, PollCommandOpts& o) { add_force(c, o.force); }

void add_redeem_codex(CLI::App& c, RedeemCodexOpts& o) {
  c.add_option("--credit", o.credit, "id of the reset to redeem (default: the one expiring first)");
  c.add_flag("--yes", o.yes, "skip the confirmation prompt");
}

void add_resets(CLI::App& c, ResetsOpts& o) {
  add_ingestion(c, o.ingestion);
  c.add_option("--provider", o.provider, "only this provider");
  c.add_option("--min-drop", o.min_drop, "smallest drop in points that counts as a reset")
      ->capture_default_str();
}

void add_check(CLI::App& c, CheckOpts& o) {
  add_ingestion(c, o.ingestion);
  add_reset_mode(c, o.reset_mode);
  add_notify(c, o.notify);
  add_polls(c, o.polls);
  c.add_flag("--all-alerts", o.all_alerts, "print every standing alert, not only new ones");
}

void add_watch(CLI::App& c, WatchOpts& o) {
  add_ingestion(c, o.ingestion);
  add_reset_mode(c, o.reset_mode);
  c.add_option("--interval", o.interval, "seconds between refreshes")->capture_default_str();
  add_notify(c, o.notify);
  c.add_flag("--view", o.view, "read-only: show the DB, do not collect");
  add_polls(c, o.polls);
}

void add_collect(CLI::App& c, CollectOpts& o) {
  add_ingestion(c, o.ingestion);
  add_reset_mode(c, o.reset_mode);
  c.add_option("--interval", o.interval, "seconds between cycles")->capture_default_str();
  add_notify(c, o.notify);
  add_polls(c, o.polls);
}

void add_daemon(CLI::App& c, DaemonOpts& o) {
  // daemon and sync take their action as a required positional checked against a fixed list,
  // unlike queue, whose actions are subcommands.
  c.add_option("action", o.action, "install, uninstall, status or logs")
      ->required()
      ->check(CLI::IsMember({"install", "uninstall", "status", "logs"}));
  c.add_option("--interval", o.interval, "collector interval in seconds")->capture_default_str();
  c.add_flag("--no-notify", o.no_notify, "no desktop notifications");
  c.add_flag("--ui", o.ui, "install: also keep the web dashboard running");
  c.add_flag("--poll-claude", o.poll_claude,
             "install: also poll Claude's usage endpoint (opt-in; may ask Claude Code to renew "
             "its sign-in "
             "with a small quota-using request)");
  c.add_option("--port", o.port, "dashboard port")->capture_default_str();
}

// Listed for the help text only: main() hands "app" to the desktop entry
// before this parser runs.
void add_app(CLI::App& c, AppOpts&) {
  // allow_extras and prefix_command leave every word after "app" unparsed, so the help can list
  // the command without this parser checking its arguments.
  c.allow_extras();
  c.prefix_command();
}

void add_export(CLI::App& c, ExportOpts& o) {
  c.add_option("-o,--output", o.output, "file to write (default: stdout)");
  c.add_option("--dir", o.dir, "write <device_id>.ndjson into this folder (e.g. a synced folder)");
  // Unlike the ingestion group, this --since-days does not capture its default; the 30 is written
  // into the help text instead.
  c.add_option("--since-days", o.since_days, "only data from the last N days (default 30)");
  c.add_flag("--all", o.all, "export all history");
  c.add_flag("--no-projects", o.no_projects, "omit project paths from token events");
}

void add_import(CLI::App& c, ImportOpts& o) {
  // At least one path is required; every positional word is collected into the vector.
  c.add_option("paths", o.paths, "export files or folders")->required();
}

void add_sync(CLI::App& c, SyncOpts& o) {
  // sync takes one required action word from the fixed list; each option after it names in its
  // help the action it applies to.
  c.add_option("action", o.action, "what to do")
      ->required()
      ->check(CLI::IsMember({"login", "enable", "disable", "status", "preview", "now", "logout",
                             "delete-cloud-data", "share-projects", "hide-projects", "pair",
                             "devices", "remove-device", "reset-key"}));
  c.add_option("--url", o.url, "login: the quelm cloud address (https)");
  c.add_option("--name", o.name, "login: how this computer is listed");
  c.add_flag("--no-browser", o.no_browser, "do not open a browser");
  c.add_flag("--yes", o.yes, "skip the confirmation prompt");
  c.add_flag("--light-terminal", o.light_terminal,
             "pair: draw the QR code for a light background (default: dark)");
  c.add_flag("--show-link", o.show_link, "pair: also print the pairing link as text");
  c.add_option("--id", o.id, "remove-device: the device id from `quelm sync devices`");
}

void add_statusline(CLI::App& c, StatuslineOpts& o) {
  // Both options fill the status line's own options record nested in StatuslineOpts, not fields of
  // this record.
  c.add_flag("--with-codex", o.line.with_codex, "add the Codex windows");
  c.add_flag("--quiet", o.quiet, "record only; print nothing (for chaining)");
  add_reset_mode(c, o.line.reset_mode);
}

void add_install_hint(CLI::App& c, InstallHintOpts& o) {
  c.add_flag("--with-codex", o.with_codex, "the command includes --with-codex");
}

// clang-format off
constexpr Command COMMANDS[] = {
    {"ingest", "",
     bind<add_ingest, cmd_ingest>},
    {"status", "",
     bind<add_status, cmd_status>},
    {"tokens", "",
     bind<add_tokens, cmd_tokens>},
    {"serve", "local web dashboard (loopback only; read-only database, a few explicit actions)",
     bind<add_serve, run_serve>},
    {"runway", "money runway: cost of running past the limit vs extra-usage cap / credits",
     bind<add_runway, cmd_runway>},
    {"savings", "potential savings: overage the warnings plausibly kept you out of",
     bind<add_savings, cmd_savings>},
    {"prompts",
     "Codex prompts that spent many tokens on a small answer, and idle threads costly to resume",
     bind<add_prompts, cmd_prompts>},
    {"guard",
     "block new agent steps near a limit, with a human override (Claude Code / Codex hook)",
     bind<add_guard, guard::cmd_guard>},
    {"queue", "queue agent tasks that run while you are away and both quota windows have room",
     unbuilt<add_queue>},
    {"notify-policy", "how often a standing alert is shown again, and which are muted",
     bind<add_notify_policy, cmd_notify_policy>},
    {"audit", "score the forecaster against history and its own live log",
     bind<add_audit, cmd_audit>},
    {"rebuild", "re-derive file-based data with the current logic",
     bind<add_rebuild, cmd_rebuild>},
    {"poll-claude", "",
     bind<add_poll_command, cmd_poll_claude>},
    {"poll-codex", "show Codex limit resets (count + expiry) via the local codex app-server",
     bind<add_poll_command, cmd_poll_codex>},
    {"redeem-codex", "spend one Codex limit reset (asks first; soonest-expiring unless --credit)",
     bind<add_redeem_codex, cmd_redeem_codex>},
    {"resets", "analyse real reset cadence vs reported resets_at",
     bind<add_resets, cmd_resets>},
    {"check", "alerts + exit code (0 ok, 10 warn, 20 critical)",
     bind<add_check, cmd_check>},
    {"watch", "live dashboard",
     bind<add_watch, cmd_watch>},
    {"collect", "headless collector loop (run by the launch agent)",
     bind<add_collect, cmd_collect>},
    {"daemon", "install / manage the background launch agent",
     bind<add_daemon, cmd_daemon>},
    {"app",
     "start the desktop app (menu-bar icon and native window; macOS, needs the desktop "
     "components)",
     unbuilt<add_app>},
    {"export", "write collected data as NDJSON (stdout, a file, or a shared folder)",
     bind<add_export, cmd_export>},
    {"import", "merge exports from other machines (files or folders); safe to repeat",
     bind<add_import, cmd_import>},
    {"sync", "send encrypted snapshots to your phone app (opt-in; needs the quelm cloud relay)",
     unbuilt<add_sync>},
    {"statusline", "Claude Code statusLine hook (reads JSON on stdin)",
     bind<add_statusline, cmd_statusline>},
    {"install-hint", "print the settings.json snippet for the statusline hook",
     bind<add_install_hint, cmd_install_hint>},
};
// clang-format on

}  // namespace

// Returns the whole table in its declared order. queue, app and sync are bound with unbuilt, so
// their Bound carries no run function.
std::span<const Command> command_table() { return COMMANDS; }

const Command* find_command(std::string_view name) {
  // An exact, case-sensitive match by linear scan; null when no entry has the name.
  for (const Command& c : COMMANDS)
    if (name == c.name) return &c;
  return nullptr;
}

void add_top(CLI::App& app) {
  // Exactly one subcommand must be given, so a bare invocation fails to parse.
  app.require_subcommand(1);
  app.set_help_flag("-h,--help", "show this help message and exit");
  // Handled before parsing (see parse()); listed here for the help text.
  static bool version_flag = false;
  // The flag writes to a static bool, so the reference CLI11 keeps stays valid after add_top
  // returns; nothing here reads its value.
  app.add_flag("--version", version_flag, "show the version and exit");
}

Bound add_command(CLI::App& app, const Command& cmd) {
  // Creates the subcommand with the entry's name and help, then runs the entry's binder on it. The
  // caller must keep the returned Bound, which owns the options record the parser writes into.
  return cmd.bind(*sub_command(app, cmd.name, cmd.help));
}

}  // namespace quelm::cli
