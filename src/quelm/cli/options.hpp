// Parsed command-line options of every command. One record serves all
// commands, like a namespace: each command reads the fields its options set.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelm::cli {

struct Opts {
  std::string command;
  std::string action;  // queue action, daemon action, sync action

  // ingestion group
  bool no_ingest = false;
  double since_days = 30;
  bool all = false;
  // forecast group
  std::string reset_mode = "reported";

  bool json = false;
  bool poll_claude = false;
  bool poll_codex = false;

  // tokens
  double hours = 5;
  std::string by = "model";
  int tokens_top = 15;

  // serve, daemon
  int port = 8765;
  bool open = false;

  // savings, prompts
  double savings_days = 30;
  double prompts_days = 7;
  int prompts_top = 10;
  bool details = false;

  // guard
  std::string guard_provider = "claude";
  double warn = 85;
  double block = 95;
  bool hook = false, stop = false, allow = false;
  bool install = false, uninstall = false, show_install = false;

  // queue
  std::vector<std::string> prompt;
  std::optional<std::string> queue_provider;
  std::optional<std::string> resume;
  std::optional<std::string> cwd;
  std::optional<std::string> when_open;
  std::optional<double> idle_minutes, max_5h, max_7d, stop_at;
  std::optional<int> set_idle_minutes;
  bool defaults = false;
  long long task_id = 0;

  // notify-policy
  std::optional<double> info_hours, warn_hours, critical_hours, step, min_gap;
  std::optional<std::string> min_level;
  std::vector<std::string> mute;
  bool unmute = false;

  // audit, resets
  std::optional<std::string> provider;
  double min_drop = 3.0;

  bool yes = false;
  bool force = false;
  std::optional<std::string> credit;

  // check, watch, collect, daemon
  bool notify = false;
  bool all_alerts = false;
  double interval = 30;
  bool view = false;
  bool no_notify = false;
  bool ui = false;

  // app: everything after "app"
  std::vector<std::string> app_args;

  // export, import
  std::optional<std::string> output;
  std::optional<std::string> dir;
  double export_since_days = 30;
  bool export_all = false;
  bool no_projects = false;
  std::vector<std::string> paths;

  // sync
  std::optional<std::string> url;
  std::optional<std::string> name;
  bool no_browser = false;
  bool light_terminal = false;
  bool show_link = false;
  std::optional<std::string> id;

  // statusline, install-hint
  bool with_codex = false;
  bool quiet = false;
};

}  // namespace quelm::cli
