// The collector: one cycle (ingest the logs, poll the providers, forecast,
// log and calibrate the forecasts, raise alerts, let the task queue act,
// write the heartbeat, sync) run forever at a fixed interval by `collect`, a
// launch agent or a thread of the desktop app; plus the one-shot `check`, the
// `watch` screen and the `daemon` command that manages the launch agents.
//
// The collector writes kv "collector_heartbeat" at the end of every cycle; a
// heartbeat older than HEARTBEAT_STALE_S means nothing is collecting and the
// data has a gap.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelm/cli/options.hpp"
#include "quelm/forecast/alerts.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"

namespace quelm::cli {

inline constexpr double HEARTBEAT_STALE_S = 300;
inline constexpr double POLL_RELOG_S = 3600;
inline constexpr const char* COLLECTOR_LABEL = "com.quelm.collector";
inline constexpr const char* DASHBOARD_LABEL = "com.quelm.dashboard";

struct CollectorSettings {
  double interval = 30;
  bool notify = false;
  bool poll_claude = false;
  bool poll_codex = false;
  double since_days = 30;
  bool all = false;
  forecast::ResetMode reset_mode = forecast::ResetMode::Reported;
};

struct CycleResult {
  std::optional<std::string> poll;  // the joined poll statuses; absent when no poll ran
  std::vector<forecast::WindowForecast> forecasts;
  std::vector<forecast::alerts::Alert> fired;
};

// Steps of the cycle that other subsystems supply. Until one is registered its
// step does nothing. `task_step` lets the task queue start, watch or stop a
// task (its errors are reported on standard error and the cycle goes on);
// `relay_alerts` and `sync_step` run only while kv "sync_enabled" is true and
// their errors are ignored.
struct CycleSteps {
  std::function<void(store::Store&, double now, bool notify)> task_step;
  std::function<void(store::Store&, const std::vector<forecast::alerts::Alert>&)> relay_alerts;
  std::function<void(store::Store&)> sync_step;
};
void set_cycle_steps(CycleSteps steps);

// A flag that another thread may set; waits end as soon as it is set.
class StopEvent {
 public:
  void set();
  bool is_set();
  // Waits up to `seconds`; true when the event is set.
  bool wait(double seconds);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

CycleResult collect_cycle(store::Store& st, const CollectorSettings& s);

// Whether a poll message holds anything but success and throttle notes.
bool worth_logging(const std::optional<std::string>& message);

struct LoopOptions {
  StopEvent* stop = nullptr;
  // Receives each log line without its line feed; default: standard output,
  // flushed after every line.
  std::function<void(const std::string&)> sink;
  // True: skip this cycle (another collector is running).
  std::function<bool(store::Store&)> defer;
  std::function<void(store::Store&)> after;
  // Waits `seconds` and tells whether the loop should stop; default: the
  // stop event's wait, or a plain sleep without one.
  std::function<bool(double seconds)> wait;
  // The clock that spaces repeated poll-problem lines; default util::now.
  std::function<double()> clock;
  // The store the loop opens; default: quelm.db in the data directory.
  std::optional<std::string> db_path;
};

// Runs cycles until the stop event is set (forever without one).
void collector_loop(const CollectorSettings& s, const LoopOptions& opts = {});

// One line: never run, NOT running (with the heartbeat's age), or running.
std::string collector_line(store::Store& st, double now);

// The longest write transaction of an upgrade step, and the most time one
// cycle spends on upgrades.
inline constexpr double UPGRADE_STEP_S = 0.1;
inline constexpr double UPGRADE_BUDGET_S = 2.0;

// Carries a file made by an earlier version some way through its upgrades
// (store/upgrade): steps of about UPGRADE_STEP_S under the write lock, each
// committed and followed by a pause at least as long, so that a hook waiting
// for the lock gets it, for at most `budget` seconds. Returns true when
// nothing is left. The collector runs it at the end of every cycle.
bool upgrade_some(store::Store& st, double budget = UPGRADE_BUDGET_S);

// Keeps the prices of the Claude sessions whose kept price went stale (new
// reports or events, a rebuild), in one write transaction, so that kappa
// rarely prices more than the sessions still reporting. Many sessions are
// priced in one pass over the token sums (half a second for a year of
// sessions), so one step takes them all. The collector runs it after the
// upgrades are done.
inline constexpr int PRICE_STEP_SESSIONS = 100000;
void price_some(store::Store& st);

// The line `status` prints while an upgrade is pending: what is left and who
// finishes it. Absent when none is.
std::optional<std::string> upgrade_line(store::Store& st, double now);

int cmd_check(const CheckOpts& o);
int cmd_collect(const CollectOpts& o);
int cmd_watch(const WatchOpts& o);
int cmd_daemon(const DaemonOpts& o);
int cmd_notify_policy(const NotifyPolicyOpts& o);

}  // namespace quelm::cli
