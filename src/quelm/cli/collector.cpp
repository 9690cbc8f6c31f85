/*
 * Runs the collector cycle and the loop that repeats it, and implements the `check`, `collect`,
 * `watch`, `daemon` and `notify-policy` commands on top of it. collect_cycle works in a fixed
 * order: ingest the logs, poll, forecast, log and maybe calibrate the forecasts, dispatch alerts,
 * run the registered task step, write the heartbeat and commit, then the sync steps and the
 * upgrade and pricing work. The steps other subsystems register live in one shared, mutex-guarded
 * CycleSteps. Each cycle takes a copy of it. collector_loop opens one store and reuses it for
 * every cycle. After a failed cycle it rolls back and waits before trying again. `watch` runs a
 * similar cycle inline and also writes the heartbeat, so collector_line counts it as a running
 * collector.
 */
#include "quelm/cli/collector.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "quelm/base/error.hpp"
#include "quelm/base/process.hpp"
#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/base/version.hpp"
#include "quelm/cli/driver.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/forecast/audit.hpp"
#include "quelm/forecast/render.hpp"
#include "quelm/money/pricing.hpp"
#include "quelm/money/runway.hpp"
#include "quelm/platforms/platforms.hpp"
#include "quelm/store/cli_queries.hpp"
#include "quelm/store/upgrade.hpp"

namespace quelm::cli {

namespace {

// Guards `steps`: set_cycle_steps may run on another thread while a collector thread is reading
// the steps.
std::mutex steps_mu;
CycleSteps steps;

// Returns a copy, so the steps run without holding the lock. A set_cycle_steps call made during a
// cycle only affects the steps that run after it.
CycleSteps current_steps() {
  std::lock_guard<std::mutex> lock(steps_mu);
  return steps;
}

// The collector's settings from the `collect` command line.
CollectorSettings settings_of(const CollectOpts& o) {
  CollectorSettings s;
  s.interval = o.interval;
  s.notify = o.notify;
  s.poll_claude = o.polls.claude;
  s.poll_codex = o.polls.codex;
  s.since_days = o.ingestion.since_days;
  s.all = o.ingestion.all;
  s.reset_mode = o.reset_mode;
  return s;
}

// The value is read fresh on every call. When the key is missing, the default passed in is a JSON
// null.
bool sync_enabled(store::Store& st) {
  return json::truthy(st.kv_get("sync_enabled", Json(nullptr)));
}

// Relays fired alerts and runs one sync step while sync is on; never throws.
void sync_steps(store::Store& st, const std::vector<forecast::alerts::Alert>& fired) {
  // The two steps are wrapped separately, so a failing alert relay does not skip the sync step.
  // Sync is checked again before each step.
  const CycleSteps cs = current_steps();
  try {
    if (!fired.empty() && sync_enabled(st) && cs.relay_alerts) cs.relay_alerts(st, fired);
  } catch (...) {
  }
  try {
    if (sync_enabled(st) && cs.sync_step) cs.sync_step(st);
  } catch (...) {
  }
}

// "2026-03-05 14:00:07 " in local time.
std::string stamp() {
  // localtime_r keeps this usable from the collector thread of the desktop app. The trailing space
  // lets callers append the message directly. The result is 20 characters, well within the buffer.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tm);
  return buf;
}

// Turns a multi-line alert body into one log line. For example, "used 92%\nresets 14:00" becomes
// "used 92%; resets 14:00".
std::string one_line(const std::string& body) {
  std::string out;
  for (char c : body) {
    if (c == '\n')
      out += "; ";
    else
      out += c;
  }
  return out;
}

// The fractional seconds of `ts` are dropped before formatting. The result is local wall-clock
// time used in the watch header.
std::string clock_hms(double ts) {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Replaces all three steps at once. The next cycle's current_steps copy sees the new set.
void set_cycle_steps(CycleSteps s) {
  std::lock_guard<std::mutex> lock(steps_mu);
  steps = std::move(s);
}

// The flag changes under the lock, and the notify comes after the lock is released, so woken
// waiters do not block on mu_ straight away.
void StopEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::is_set() {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

// The predicate form returns as soon as the flag is set and ignores spurious wakeups. A negative
// wait is clamped to 0, which just checks the flag. The return value is read under the lock.
bool StopEvent::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
               [this] { return set_; });
  return set_;
}

CycleResult collect_cycle(store::Store& st, const CollectorSettings& s) {
  CycleResult r;
  // With `all` the ingest has no day limit. Otherwise it reads back `since_days` days.
  run_ingest(st, s.all ? std::nullopt : std::optional<double>(s.since_days), util::now());
  r.poll = run_polls(st, {s.poll_claude, s.poll_codex});
  // Taken after the polls, so the forecasts and alerts include the readings just fetched.
  const double t = util::now();
  r.forecasts = forecast::forecast_all(st, t, s.reset_mode);
  forecast::audit::log_forecasts(st, r.forecasts, t);
  if (forecast::audit::calibration_due(st, t)) forecast::audit::calibrate(st, t);
  r.fired =
      forecast::alerts::dispatch(st, forecast::alerts::evaluate(st, r.forecasts, t), t, s.notify);
  // The task step is looked up again on every cycle. Only std::exception errors are caught and
  // reported here. Anything else propagates to collector_loop.
  if (auto task = current_steps().task_step) {
    try {
      task(st, t, s.notify);
    } catch (const std::exception& e) {
      std::cerr << "task queue: " << error_kind(e) << ": " << e.what() << "\n";
    }
  }
  // The heartbeat goes into the same commit as the cycle's writes, so a cycle that fails before
  // this point leaves the old heartbeat in place.
  st.kv_set("collector_heartbeat", t);
  st.commit();
  // Sync runs after the commit, so relays and sync steps see this cycle's data. Its errors never
  // reach the caller.
  sync_steps(st, r.fired);
  // Pricing waits until upgrade_some reports that no upgrade is left.
  if (upgrade_some(st)) price_some(st);
  return r;
}

void price_some(store::Store& st) {
  // All pricing happens in one write transaction, limited to PRICE_STEP_SESSIONS sessions.
  st.begin();
  money::price_sessions(st, PRICE_STEP_SESSIONS);
  st.commit();
}

bool upgrade_some(store::Store& st, double budget) {
  // Nothing is pending, so this returns true without opening a transaction.
  if (!store::upgrade_pending(st.conn())) return true;
  // Rows per step, adjusted after each step to take about UPGRADE_STEP_S.
  int64_t rows = 2000;
  const double start = util::now();
  while (true) {
    const double t0 = util::now();
    st.begin();
    const bool done = store::upgrade_step(st.conn(), rows);
    st.commit();
    if (done) return true;
    const double took = util::now() - t0;
    // Rescales the batch so the next step takes about UPGRADE_STEP_S. For example, 2000 rows that
    // took 0.4 s give 2000 × 0.1 / 0.4 = 500 rows. A near-zero time is floored at 1 ms, so 2000
    // rows would give 200000. The result is clamped to 200–1000000.
    rows = std::clamp<int64_t>(
        static_cast<int64_t>(static_cast<double>(rows) * UPGRADE_STEP_S / std::max(took, 0.001)),
        200, 1000000);
    // Assumes the next step takes as long as the last one. With a 2 s budget, 1.95 s elapsed plus
    // a 0.1 s step ends the run.
    if (util::now() - start + took >= budget) return false;
    // The pause is at least as long as the step, and never under 20 ms, so a waiting hook can take
    // the write lock between steps.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(took, 0.02)));
  }
}

// Absent when no upgrade is pending. Otherwise lists what is left, joined with ", ", and names who
// will finish the upgrade.
std::optional<std::string> upgrade_line(store::Store& st, double now) {
  const store::UpgradeState u = store::upgrade_state(st.conn());
  if (!u.pending()) return std::nullopt;
  std::string left;
  if (u.token_events_left > 0)
    left =
        pyfmt::fixed(static_cast<double>(u.token_events_left), 0, true) + " token events to add up";
  if (u.readings_left) left += std::string(left.empty() ? "" : ", ") + "poller readings to index";
  if (u.sessions_left) left += std::string(left.empty() ? "" : ", ") + "session costs to sum up";
  auto hb = json::number(st.kv_get("collector_heartbeat", Json(nullptr)));
  // A heartbeat within HEARTBEAT_STALE_S (300 s) counts as a running collector.
  const bool running = hb && now - *hb <= HEARTBEAT_STALE_S;
  return "store: upgrade of this file pending (" + left + "): " +
         (running ? "the collector finishes it in short steps"
                  : "the collector does it in short steps (`quelm daemon install`)");
}

// The message is split on "; " and empty pieces are skipped. Any piece that is neither a success
// nor a throttle note makes the message worth logging. For "codex: ok; claude: throttled" both
// pieces pass, so the result is false. "claude: HTTP 500" gives true. An absent or empty message
// gives false.
bool worth_logging(const std::optional<std::string>& message) {
  if (!message || message->empty()) return false;
  const std::string& m = *message;
  size_t start = 0;
  while (start <= m.size()) {
    size_t end = m.find("; ", start);
    std::string piece = m.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) {
      auto ok = piece.find(": ok");
      auto thr = piece.find(": throttled");
      // The note must lie wholly within the piece's first 20 (24) characters.
      bool success = ok != std::string::npos && ok + 4 <= 20;
      // ": ok" must end by character 20 and ": throttled" by character 24. In "codex: ok", ": ok"
      // starts at 5 and ends at 9.
      bool throttled = thr != std::string::npos && thr + 11 <= 24;
      if (!success && !throttled) return true;
    }
    if (end == std::string::npos) break;
    // A message ending in "; " leaves start equal to the size. The loop then reads one empty piece
    // and stops.
    start = end + 2;
  }
  return false;
}

void collector_loop(const CollectorSettings& s, const LoopOptions& opts) {
  // Callers such as the desktop thread pass their own sink and wait. Without them, lines go to
  // standard output and the wait falls back to the stop event or a plain sleep.
  auto sink = opts.sink ? opts.sink : [](const std::string& l) {
    std::cout << l << "\n" << std::flush;
  };
  auto wait = opts.wait;
  if (!wait) {
    StopEvent* stop = opts.stop;
    wait = [stop](double seconds) {
      if (stop) return stop->wait(seconds);
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(seconds, 0.0)));
      return false;
    };
  }
  auto stopped = [&] { return opts.stop && opts.stop->is_set(); };

  // Opened once and reused by every cycle. db_path only overrides the default file.
  store::Store st(opts.db_path ? std::optional<std::filesystem::path>(*opts.db_path)
                               : std::nullopt);
  sink("quelm collector started pid=" + std::to_string(::getpid()) +
       " interval=" + pyfmt::g(s.interval) + "s");
  std::optional<std::string> last_poll;
  double last_poll_ts = 0;
  while (true) {
    if (stopped()) return;
    try {
      // A deferred cycle does nothing but wait one interval, so another running collector keeps
      // doing the writing.
      if (opts.defer && opts.defer(st)) {
        if (wait(s.interval)) return;
        continue;
      }
      CycleResult r = collect_cycle(st, s);
      if (opts.after) opts.after(st);
      for (const auto& a : r.fired)
        sink(stamp() + "ALERT [" + forecast::text(a.level) + "] " + a.title + ": " +
             one_line(a.body));
      const double now = opts.clock ? opts.clock() : util::now();
      // An unchanged problem line is repeated at most once per POLL_RELOG_S. For example, the same
      // throttle error every 30 s is logged once an hour, but a changed message is logged at once.
      if (worth_logging(r.poll) && (r.poll != last_poll || now - last_poll_ts > POLL_RELOG_S)) {
        sink(stamp() + *r.poll);
        last_poll = r.poll;
        last_poll_ts = now;
      }
    } catch (const std::exception& e) {
      try {
        // Drops the failed cycle's uncommitted writes. A rollback error is ignored so the loop
        // itself survives.
        st.conn().rollback();
      } catch (...) {
      }
      sink(stamp() + "cycle failed:\n  in the collector cycle\n" + error_kind(e) + ": " + e.what());
      // After a failure the loop waits at most 30 s here before reaching the normal interval wait.
      if (wait(std::min(s.interval, 30.0))) return;
    }
    if (wait(s.interval)) return;
  }
}

// Three cases, all based on kv "collector_heartbeat": never written, older than HEARTBEAT_STALE_S,
// or recent. A recent heartbeat's age is truncated to whole seconds, so 42.7 s reads "42s ago".
std::string collector_line(store::Store& st, double now) {
  auto hb = json::number(st.kv_get("collector_heartbeat", Json(nullptr)));
  if (!hb) {
    return "collector: never run (samples only accrue while `watch`/statusline run) -> "
           "`quelm daemon install`";
  }
  const double age = now - *hb;
  if (age > HEARTBEAT_STALE_S) {
    return "collector: NOT running (last heartbeat " + util::fmt_dur(age) +
           " ago): data has a gap -> `quelm daemon status`";
  }
  return "collector: running (heartbeat " +
         std::to_string(static_cast<long long>(std::trunc(age))) + "s ago)";
}

int cmd_check(const CheckOpts& o) {
  store::Store st;
  // A one-shot run of the cycle's first half. It writes no heartbeat and runs no task, sync or
  // upgrade steps.
  if (!o.ingestion.no_ingest) run_ingest(st, o.ingestion.since(), util::now());
  auto poll = run_polls(st, o.polls);
  const double t = util::now();
  auto forecasts = forecast::forecast_all(st, t, o.reset_mode);
  forecast::audit::log_forecasts(st, forecasts, t);
  auto evaluated = forecast::alerts::evaluate(st, forecasts, t);
  auto fired = forecast::alerts::dispatch(st, evaluated, t, o.notify);
  // The poll status goes to standard error, so standard output holds only the alert lines.
  if (poll) std::cerr << *poll << "\n";
  // --all-alerts prints every evaluated alert. Otherwise only the ones dispatch let through are
  // printed. Each body line is indented four spaces, and an empty body prints none.
  for (const auto& a : o.all_alerts ? evaluated : fired) {
    std::cout << "[" << forecast::text(a.level) << "] " << a.title << "\n";
    size_t start = 0;
    while (start <= a.body.size() && !a.body.empty()) {
      size_t end = a.body.find('\n', start);
      std::cout << "    " << a.body.substr(start, end == std::string::npos ? end : end - start)
                << "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The worst level across both the forecasts and all evaluated alerts, including alerts dispatch
  // held back, sets the exit status: 20 for critical, 10 for warn, 0 otherwise.
  forecast::Level worst = forecast::Level::Ok;
  for (const auto& f : forecasts) worst = std::max(worst, f.level);
  for (const auto& a : evaluated) worst = std::max(worst, a.level);
  if (worst >= forecast::Level::Critical) return 20;
  if (worst >= forecast::Level::Warn) return 10;
  return 0;
}

int cmd_collect(const CollectOpts& o) {
  // Runs without a stop event, so this returns only if the loop itself returns.
  collector_loop(settings_of(o));
  return 0;
}

namespace {

// Set by the SIGINT handler and polled by the watch loop, which then ends normally.
volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

void watch_screen(store::Store& st, const WatchOpts& o, const std::optional<std::string>& poll,
                  const std::vector<forecast::WindowForecast>& forecasts,
                  const std::vector<forecast::alerts::Alert>& fired, double t) {
  std::string tokens;
  // Tokens per provider over the 300 seconds before `t`.
  for (const auto& [provider, n] : store::token_totals_between(st, t - 300, t)) {
    if (n <= 0) continue;
    tokens += (tokens.empty() ? "" : ", ") + provider + " " + pyfmt::fixed(n / 5, 0, true) + "/min";
  }
  // The ANSI sequence clears the terminal and moves the cursor home, so each refresh redraws the
  // whole screen.
  std::cout << "\x1b[2J\x1b[H";
  std::cout << "quelm " << version::label() << "  " << clock_hms(t) << "  (refresh "
            << pyfmt::g(o.interval) << "s, Ctrl-C to quit)\n";
  std::cout << "tokens last 5m: " << (tokens.empty() ? "idle" : tokens) << "\n";
  if (poll) std::cout << *poll << "\n";
  std::cout << "\n" << forecast::render::status_table(forecasts, t, true) << "\n";
  for (const std::string& l : money::all_lines(st, forecasts, t)) std::cout << l << "\n";
  if (auto l = collect::claude_api::summary_line(st, t)) std::cout << "  " << *l << "\n";
  std::cout << "  " << collector_line(st, t) << "\n";
  for (const auto& a : fired) {
    std::cout << "\n>> ALERT [" << forecast::text(a.level) << "] " << a.title << "\n";
    size_t start = 0;
    while (!a.body.empty()) {
      size_t end = a.body.find('\n', start);
      std::cout << "     " << a.body.substr(start, end == std::string::npos ? end : end - start)
                << "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::cout << std::flush;
}

}  // namespace

int cmd_watch(const WatchOpts& o) {
  std::signal(SIGINT, on_interrupt);
  std::optional<store::Store> st;
  // --view opens the store read-only and only computes forecasts. It does no ingest, polls, alerts
  // or heartbeat.
  if (o.view)
    st.emplace(std::nullopt, store::Access::ReadOnly);
  else
    st.emplace();
  while (!interrupted) {
    std::optional<std::string> poll;
    std::vector<forecast::alerts::Alert> fired;
    double t;
    std::vector<forecast::WindowForecast> forecasts;
    if (o.view) {
      t = util::now();
      forecasts = forecast::forecast_all(*st, t, o.reset_mode);
    } else {
      if (!o.ingestion.no_ingest) run_ingest(*st, o.ingestion.since(), util::now());
      poll = run_polls(*st, o.polls);
      t = util::now();
      forecasts = forecast::forecast_all(*st, t, o.reset_mode);
      forecast::audit::log_forecasts(*st, forecasts, t);
      fired = forecast::alerts::dispatch(*st, forecast::alerts::evaluate(*st, forecasts, t), t,
                                         o.notify);
      // Writing the heartbeat makes a running `watch` count as a live collector in collector_line.
      st->kv_set("collector_heartbeat", t);
      st->commit();
      sync_steps(*st, fired);
    }
    watch_screen(*st, o, poll, forecasts, fired, t);
    // The sleep is split into 100 ms slices, so Ctrl-C ends the screen within about a tenth of a
    // second.
    for (double slept = 0; slept < o.interval && !interrupted; slept += 0.1)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

namespace {

// Reads the whole file and keeps only its last `n` lines. A missing file gives no lines.
std::vector<std::string> tail_lines(const std::filesystem::path& p, size_t n) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return lines;
}

int daemon_action(const DaemonOpts& o) {
  const auto home = util::home();
  const auto log = home / "collector.log";
  if (o.action == "install") {
    // The PATH for the service: the directory of the `claude` found now comes first, then the
    // fixed directories. Duplicates are dropped and the first position is kept.
    std::vector<std::string> path;
    auto add = [&](const std::string& d) {
      if (std::find(path.begin(), path.end(), d) == path.end()) path.push_back(d);
    };
    if (auto claude = process::which("claude")) add(claude->parent_path().string());
    for (const char* d : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"}) add(d);
    std::string search;
    for (size_t i = 0; i < path.size(); ++i) search += (i ? ":" : "") + path[i];
    const std::string launcher = util::launcher_path().string();
    platforms::ServiceSpec collector;
    collector.label = COLLECTOR_LABEL;
    collector.log = log.string();
    collector.env = {{"PATH", search}};
    // The collector service always polls Codex. Claude polling is added only with --poll-claude,
    // and notifications are on unless --no-notify.
    collector.argv = {launcher, "collect", "--interval", pyfmt::g(o.interval), "--poll-codex"};
    if (o.poll_claude) collector.argv.push_back("--poll-claude");
    if (!o.no_notify) collector.argv.push_back("--notify");
    std::vector<platforms::ServiceSpec> specs = {collector};
    if (o.ui) {
      platforms::ServiceSpec dash;
      dash.label = DASHBOARD_LABEL;
      dash.log = (home / "dashboard.log").string();
      // The dashboard service gets the same PATH as the collector.
      dash.env = collector.env;
      dash.argv = {launcher, "serve", "--port", std::to_string(o.port)};
      specs.push_back(dash);
    }
    for (const auto& m : platforms::service_install(specs)) std::cout << m << "\n";
    if (!o.poll_claude)
      std::cout << "Claude usage polling is OFF (it reads the sign-in Claude Code stored and calls "
                   "Anthropic). Re-run `quelm daemon install --poll-claude` to turn it on.\n";
    std::cout << "log: " << log.string() << "\n";
    std::cout << "Note: the project lives at "
              << std::filesystem::path(launcher).parent_path().string()
              << "; if that volume is not mounted at login the agent keeps retrying every 30 s "
                 "until it is.\n";
    if (o.ui) std::cout << "dashboard: http://127.0.0.1:" << o.port << "/\n";
    return 0;
  }
  if (o.action == "uninstall") {
    // Removes both services by label, whether or not the dashboard was ever installed.
    platforms::service_uninstall({COLLECTOR_LABEL, DASHBOARD_LABEL});
    std::cout << "uninstalled (collected data in quelm.db is kept)\n";
    return 0;
  }
  // Any action other than install or uninstall lands here. All of them print the service state and
  // the collector line, and then some of the log.
  auto state = platforms::service_status(COLLECTOR_LABEL);
  std::cout << platforms::service_title(COLLECTOR_LABEL) << ": "
            << (state ? *state : "not loaded (run `quelm daemon install`)") << "\n";
#if !defined(__APPLE__)
  // The dashboard's unit, when `install --ui` made one (launchd's status
  // stays the collector's alone).
  if (auto dash = platforms::service_status(DASHBOARD_LABEL))
    std::cout << platforms::service_title(DASHBOARD_LABEL) << ": " << *dash << "\n";
#endif
  {
    // Opened in its own block, so the store is closed again before the log is read.
    store::Store st(std::nullopt, store::Access::WriteIfPossible);
    std::cout << collector_line(st, util::now()) << "\n";
  }
  // `status` shows the last 3 log lines. Any other action shows the last 20, or a blank line when
  // there is no log.
  if (o.action == "status") {
    if (std::filesystem::exists(log))
      for (const auto& l : tail_lines(log, 3)) std::cout << l << "\n";
  } else {
    if (std::filesystem::exists(log)) {
      for (const auto& l : tail_lines(log, 20)) std::cout << l << "\n";
    } else {
      std::cout << "\n";
    }
  }
  return 0;
}

}  // namespace

// Only Unsupported is turned into exit status 2 here. Other errors propagate to the caller.
int cmd_daemon(const DaemonOpts& o) {
  try {
    return daemon_action(o);
  } catch (const Unsupported& e) {
    std::cerr << "quelm: " << e.what() << "\n";
    return 2;
  }
}

int cmd_notify_policy(const NotifyPolicyOpts& o) {
  store::Store st;
  // Holds only the settings given on the command line. With none given, the policy is printed
  // without an update.
  Json changes = Json::object();
  if (o.info_hours) changes["renotify_info_h"] = *o.info_hours;
  if (o.warn_hours) changes["renotify_warn_h"] = *o.warn_hours;
  if (o.critical_hours) changes["renotify_critical_h"] = *o.critical_hours;
  if (o.step) changes["step_pct"] = *o.step;
  if (o.min_gap) changes["min_gap_min"] = *o.min_gap;
  if (o.min_level) changes["banner_min_level"] = *o.min_level;
  // --unmute empties the mute list and takes precedence over --mute.
  if (o.unmute) {
    changes["mute"] = Json::array();
  } else if (!o.mute.empty()) {
    // New prefixes are merged with the ones already muted. The set removes duplicates and sorts
    // them, so muting an existing prefix again changes nothing.
    std::set<std::string> prefixes(o.mute.begin(), o.mute.end());
    const Json current = forecast::alerts::policy(st);
    for (const auto& p : current["mute"]) prefixes.insert(p.get<std::string>());
    changes["mute"] = Json(std::vector<std::string>(prefixes.begin(), prefixes.end()));
  }
  if (!changes.empty()) {
    Json r = forecast::alerts::update_policy(st, changes);
    // A rejected change prints the policy's error message and exits 1 before anything is printed.
    if (!json::truthy(r["ok"])) {
      std::cerr << "quelm: " << r["error"].get<std::string>() << "\n";
      return 1;
    }
  }
  Json p = forecast::alerts::policy(st);
  if (o.json) {
    std::cout << json::dump_indent(p, 2) << "\n";
    return 0;
  }
  auto num = [&](const char* k) { return pyfmt::g(p[k].get<double>()); };
  std::cout << "a standing alert is shown again after " << num("renotify_info_h") << "h (info), "
            << num("renotify_warn_h") << "h (warn), " << num("renotify_critical_h")
            << "h (critical); sooner if its usage rose " << num("step_pct")
            << " points, but not within " << num("min_gap_min")
            << " min; a worse level always shows at once\n";
  std::string muted;
  for (const auto& m : p["mute"]) muted += (muted.empty() ? "" : ", ") + m.get<std::string>();
  std::cout << "notifications from " << p["banner_min_level"].get<std::string>() << " up; "
            << (muted.empty() ? "nothing muted" : "muted (still logged): " + muted) << "\n";
  return 0;
}

}  // namespace quelm::cli
