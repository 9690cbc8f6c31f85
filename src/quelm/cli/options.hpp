// The parsed options of each command, one record per command. Option groups
// that several commands share (the ingestion options, the polls) are records
// of their own, registered by one function each in cli/table.cpp. The guard
// command's record is guard::CommandOptions, defined with the guard; the
// status line's hook options are collect::statusline::Options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quelm/collect/statusline.hpp"
#include "quelm/forecast/forecast.hpp"

namespace quelm::cli {

// --no-ingest, --since-days, --all.
struct IngestionOpts {
  bool no_ingest = false;
  double since_days = 30;
  bool all = false;

  // The age limit of the log files a pass reads, in days; absent with --all.
  std::optional<double> since() const {
    return all ? std::nullopt : std::optional<double>(since_days);
  }
};

// --poll-claude, --poll-codex: the opt-in polls of a command or a cycle.
struct PollOpts {
  bool claude = false;
  bool codex = false;
};

struct IngestOpts {
  IngestionOpts ingestion;
};

struct StatusOpts {
  IngestionOpts ingestion;
  forecast::ResetMode reset_mode = forecast::ResetMode::Reported;
  bool json = false;
  PollOpts polls;
};

struct TokensOpts {
  IngestionOpts ingestion;
  std::optional<double> hours;  // absent: 5, or a calendar grouping's own reach
  std::string by = "model";
  int top = 15;
  std::optional<std::string> since, until;  // local dates, YYYY-MM-DD
  bool json = false;
};

struct ServeOpts {
  int port = 8765;
  bool open = false;
};

struct RunwayOpts {
  IngestionOpts ingestion;
  forecast::ResetMode reset_mode = forecast::ResetMode::Reported;
};

struct SavingsOpts {
  double days = 30;
  bool details = false;
  bool json = false;
};

struct PromptsOpts {
  IngestionOpts ingestion;
  double days = 7;
  int top = 10;
  bool json = false;
};

// The run conditions of one queued task (add, edit); absent: the queue's
// default.
struct TaskConditions {
  std::optional<double> idle_minutes, max_5h, max_7d, stop_at;
};

struct QueueOpts {
  std::string action = "status";  // the sub-command; status without one
  bool json = false;
  // add
  std::vector<std::string> prompt;
  std::optional<std::string> provider;
  std::optional<std::string> resume;
  std::optional<std::string> cwd;
  std::optional<std::string> when_open;
  // add, edit; set uses the three limits with its own idle minutes
  TaskConditions conditions;
  // edit, cancel, remove
  long long task_id = 0;
  bool defaults = false;  // edit
  std::optional<int> set_idle_minutes;
};

struct NotifyPolicyOpts {
  std::optional<double> info_hours, warn_hours, critical_hours, step, min_gap;
  std::optional<std::string> min_level;
  std::vector<std::string> mute;
  bool unmute = false;
  bool json = false;
};

struct AuditOpts {
  IngestionOpts ingestion;
  forecast::ResetMode reset_mode = forecast::ResetMode::Reported;
  std::optional<std::string> provider;
  bool details = false;
};

struct RebuildOpts {
  IngestionOpts ingestion;
  bool yes = false;
};

// poll-claude, poll-codex
struct PollCommandOpts {
  bool force = false;
};

struct RedeemCodexOpts {
  std::optional<std::string> credit;
  bool yes = false;
};

struct ResetsOpts {
  IngestionOpts ingestion;
  std::optional<std::string> provider;
  double min_drop = 3.0;
};

struct CheckOpts {
  IngestionOpts ingestion;
  forecast::ResetMode reset_mode = forecast::ResetMode::Reported;
  bool notify = false;
  PollOpts polls;
  bool all_alerts = false;
};

struct WatchOpts {
  IngestionOpts ingestion;
  forecast::ResetMode reset_mode = forecast::ResetMode::Reported;
  double interval = 30;
  bool notify = false;
  bool view = false;
  PollOpts polls;
};

struct CollectOpts {
  IngestionOpts ingestion;
  forecast::ResetMode reset_mode = forecast::ResetMode::Reported;
  double interval = 30;
  bool notify = false;
  PollOpts polls;
};

struct DaemonOpts {
  std::string action;  // install, uninstall, status or logs
  double interval = 30;
  bool no_notify = false;
  bool ui = false;
  bool poll_claude = false;  // install: the collector polls Claude's usage endpoint
  int port = 8765;
};

// Listed for the help text only: the desktop entry parses its own arguments.
struct AppOpts {};

struct ExportOpts {
  std::optional<std::string> output;
  std::optional<std::string> dir;
  double since_days = 30;
  bool all = false;
  bool no_projects = false;
};

struct ImportOpts {
  std::vector<std::string> paths;
};

struct SyncOpts {
  std::string action;
  std::optional<std::string> url;
  std::optional<std::string> name;
  bool no_browser = false;
  bool yes = false;
  bool light_terminal = false;
  bool show_link = false;
  std::optional<std::string> id;
};

struct StatuslineOpts {
  collect::statusline::Options line;  // --with-codex, --reset-mode
  bool quiet = false;
};

struct InstallHintOpts {
  bool with_codex = false;
};

}  // namespace quelm::cli
