/*
 * Decides whether an agent's next step is allowed, warned about or blocked, from the newest
 * readings of each provider's 5h and 7d windows. Three store entries back it: "guard_state" holds
 * each provider's stop and per-window allow-anyway grants, "guard_seen" the hook heartbeat and
 * warning throttle, and "guard_events" a capped event log. status_impl reads state and judges
 * levels. check adds the not-quota override and records the heartbeat and events inside a briefly
 * awaited write transaction. stop and allow write state in a transaction and return a fresh
 * status, while run_hook fails open on any error.
 */
#include "quelm/guard/guard.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/guard/hooks.hpp"
#include "quelm/guard/invocation.hpp"
#include "quelm/store/guard_queries.hpp"
#include "quelm/store/settings.hpp"

namespace quelm::guard {

namespace {

// quota_billed returns false as soon as any of these is set to a non-empty value.
const char* NOT_QUOTA_BILLED[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                  "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                  "CLAUDE_CODE_USE_FOUNDRY"};

}  // namespace

bool quota_billed(const std::string& provider,
                  const std::optional<std::map<std::string, std::string>>& environment) {
  // Only claude can be judged not quota billed; every other provider always counts. A given
  // `environment` replaces the process environment entirely, with no fallback to getenv.
  if (provider != "claude") return true;
  for (const char* name : NOT_QUOTA_BILLED) {
    if (environment) {
      auto it = environment->find(name);
      if (it != environment->end() && !it->second.empty()) return false;
    } else if (const char* v = std::getenv(name); v && *v) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The decision

const std::vector<std::string> PROVIDERS = {"claude", "codex"};
const std::vector<std::string> WINDOWS = {"5h", "7d"};

// A lazy provider keeps a stale reading in live_windows as long as that reading carries a reset
// time.
bool lazy(const std::string& provider) { return provider == "codex"; }

namespace {

// A malformed kv value: on the hook's path this fails open like any error.
[[noreturn]] void bad_shape(const std::string& what) {
  // On the hook's path this is caught in run_hook, which then exits 0 and lets work continue.
  throw std::runtime_error("the guard's stored state has an unexpected shape (" + what + ")");
}

// The provider's live windows (levels not judged yet).
std::vector<WindowStatus> live_windows(store::Store& st, const std::string& provider, double now) {
  std::vector<WindowStatus> out;
  for (const auto& win : WINDOWS) {
    // FUTURE_SKEW lets readings stamped slightly after `now` still count as the newest.
    auto row = store::newest_limit_sample(st, provider, win, now + FUTURE_SKEW);
    if (!row) continue;
    double age = now - row->ts;
    const std::optional<double>& resets = row->resets_at;
    if (age > STALE_S && !(lazy(provider) && resets)) continue;
    // A window whose announced reset lies more than RESET_TOL in the past has already refilled, so
    // its last reading no longer describes it.
    if (resets && *resets < now - store::RESET_TOL) continue;
    WindowStatus w;
    w.win = win;
    w.used = row->used_pct;
    w.resets_at = resets;
    w.age = age;
    out.push_back(std::move(w));
  }
  return out;
}

// The provider's entry of "guard_state" (an object; {} when none). With
// `strict`, a malformed value throws; otherwise it reads as empty, so that
// Stop and Allow anyway can always repair it.
Json provider_state(store::Store& st, const std::string& provider, bool strict) {
  Json all = st.kv_get("guard_state", Json::object());
  if (all.is_null()) return Json::object();
  if (!all.is_object()) {
    if (strict) bad_shape("guard_state");
    return Json::object();
  }
  const Json& p = json::get(all, provider);
  if (p.is_null()) return Json::object();
  if (!p.is_object()) {
    if (strict) bad_shape("guard_state." + provider);
    return Json::object();
  }
  return p;
}

struct Stop {
  double until;
  double ts;
};

std::optional<Stop> stop_of(const Json& pstate, bool strict) {
  const Json& s = json::get(pstate, "stop");
  if (s.is_null()) return std::nullopt;
  auto until = json::number(json::get(s, "until"));
  if (!until) {
    if (strict) bad_shape("stop");
    return std::nullopt;
  }
  // A stop without a numeric "ts" reads as stopped at time 0.
  return Stop{*until, json::number(json::get(s, "ts")).value_or(0)};
}

// window id -> granted reset time
std::map<std::string, double> grants_of(const Json& pstate, bool strict) {
  std::map<std::string, double> out;
  const Json& a = json::get(pstate, "allow");
  if (a.is_null()) return out;
  if (!a.is_object()) {
    if (strict) bad_shape("allow");
    return out;
  }
  for (auto it = a.begin(); it != a.end(); ++it) {
    // Non-numeric grants are dropped silently unless `strict`.
    if (auto v = json::number(it.value()))
      out[it.key()] = *v;
    else if (strict)
      bad_shape("allow." + it.key());
  }
  return out;
}

// Whole percent, used in every guard message.
std::string pct(double v) { return pyfmt::fixed(v, 0); }

const WindowStatus* fullest(const std::vector<WindowStatus>& ws, bool only_blocking = false) {
  const WindowStatus* best = nullptr;
  for (const auto& w : ws) {
    if (only_blocking && w.level != Level::Block) continue;
    // The comparison is strict, so on equal use the earlier window in WINDOWS (5h before 7d) wins.
    if (!best || w.used > best->used) best = &w;
  }
  return best;
}

GuardStatus status_impl(store::Store& st, const std::string& provider, double now, double warn,
                        double block, bool strict) {
  GuardStatus g;
  g.provider = provider;
  g.warn_at = warn;
  g.block_at = block;
  g.windows = live_windows(st, provider, now);
  Json pstate = provider_state(st, provider, strict);
  auto stop = stop_of(pstate, strict);
  // A stop counts only while its `until` is in the future; an expired stop stays stored but is
  // ignored.
  g.stop = stop && stop->until > now;
  auto grants = grants_of(pstate, strict);
  for (auto& w : g.windows) {
    auto grant = grants.find(w.win);
    // A grant holds only for the reset it was granted for (within RESET_TOL), so the next period
    // of that window needs a new Allow.
    w.allowed = grant != grants.end() && w.resets_at &&
                std::fabs(grant->second - *w.resets_at) <= store::RESET_TOL;
    // An allowed window is Ok at any use. Otherwise, with warn 80 and block 95, use 96 gives Block
    // and 85 gives Warn.
    w.level = w.allowed         ? Level::Ok
              : w.used >= block ? Level::Block
              : w.used >= warn  ? Level::Warn
                                : Level::Ok;
  }
  const WindowStatus* full = fullest(g.windows);
  const WindowStatus* blocking = fullest(g.windows, true);
  g.overage = forecast::overage_state(st, provider);

  auto window_text = [&](const WindowStatus& w, const char* joiner) {
    std::string r = "the " + provider + " " + w.win + " window is at " + pct(w.used) + "%";
    if (w.resets_at) r += joiner + util::fmt_dur(*w.resets_at - now);
    return r;
  };
  // Precedence is user stop, then any blocking window, then a warning only when the fullest window
  // itself is at Warn. When the fullest window is allowed, a lesser window at Warn yields no
  // warning.
  if (g.stop) {
    g.decision = Decision::Block;
    if (full) g.win = full->win;
    g.reason = "you stopped " + provider + " in quelm; it resumes at the window reset in " +
               util::fmt_dur(stop->until - now) + " or when you choose Allow anyway";
    g.stop_until = stop->until;
  } else if (blocking) {
    g.decision = Decision::Block;
    g.win = blocking->win;
    const forecast::Overage& ov = g.overage;
    // The three overage states (unknown, billed, refused) each get their own consequence text.
    std::string consequence =
        !ov.available
            ? "whether further work would be billed or refused is unknown (quelm has not seen your "
              "credit or extra-usage setting)"
        : *ov.available
            ? "further work would be paid for with credits or extra usage"
            : "the provider would refuse further work rather than bill it (" + ov.detail + ")";
    g.reason = window_text(*blocking, " and resets in ") + "; " + consequence;
  } else if (full && full->level == Level::Warn) {
    g.decision = Decision::Warn;
    g.win = full->win;
    g.reason = window_text(*full, ", resets in ");
  }
  return g;
}

Json event(double ts, const std::string& provider, const std::string& kind, const Json& win,
           const Json& used) {
  return Json{{"ts", ts}, {"provider", provider}, {"kind", kind}, {"win", win}, {"used", used}};
}

// Appends to "guard_events" (inside the caller's write transaction), keeping
// the newest MAX_EVENTS; with `dedupe`, skips the event when one of the newest
// 20 has the same provider, kind and window and is younger than LOG_EVERY.
void log_event(store::Store& st, const Json& ev, bool dedupe, bool strict) {
  Json list = st.kv_get("guard_events", Json::array());
  if (!list.is_array()) {
    if (strict) bad_shape("guard_events");
    list = Json::array();
  }
  if (dedupe) {
    size_t n = list.size();
    // Only the newest DUPLICATE_LOOKBACK events are compared for deduplication.
    for (size_t i = n > DUPLICATE_LOOKBACK ? n - DUPLICATE_LOOKBACK : 0; i < n; ++i) {
      const Json& e = list[i];
      auto ts = json::number(json::get(e, "ts"));
      if (json::get(e, "provider") == ev["provider"] && json::get(e, "kind") == ev["kind"] &&
          json::get(e, "win") == ev["win"] && ts && ev["ts"].get<double>() - *ts < LOG_EVERY)
        return;
    }
  }
  list.push_back(ev);
  // Trims the oldest events so the list keeps at most MAX_EVENTS.
  if (list.size() > MAX_EVENTS)
    list.erase(list.begin(), list.end() - static_cast<long>(MAX_EVENTS));
  st.kv_set("guard_events", list);
}

// The event for window `w` (its window and use, or nulls without one).
Json window_event(double ts, const std::string& provider, const std::string& kind,
                  const WindowStatus* w) {
  return event(ts, provider, kind, w ? Json(w->win) : Json(nullptr),
               w ? Json(w->used) : Json(nullptr));
}

void set_provider_state(store::Store& st, const std::string& provider, const Json& pstate) {
  Json all = st.kv_get("guard_state", Json::object());
  // A malformed top-level value is replaced by an object, so other providers' entries in it are
  // lost.
  if (!all.is_object()) all = Json::object();
  all[provider] = pstate;
  st.kv_set("guard_state", all);
}

}  // namespace

GuardStatus status(store::Store& st, const std::string& provider, double now, double warn,
                   double block) {
  return status_impl(st, provider, now, warn, block, true);
}

CheckResult check(store::Store& st, const std::string& provider, double now, double warn,
                  double block,
                  const std::optional<std::map<std::string, std::string>>& environment) {
  CheckResult r{status(st, provider, now, warn, block), std::nullopt};
  GuardStatus& s = r.status;
  // A user stop still blocks even when the work is not quota billed; every other Warn or Block is
  // lifted.
  if (s.decision != Decision::Allow && !s.stop && !quota_billed(provider, environment)) {
    s.decision = Decision::Allow;
    s.reason.reset();
    s.win.reset();
    s.not_quota = true;
  }
  const Decision decision = s.decision;
  const WindowStatus* decided = s.win ? s.window(*s.win) : nullptr;

  // Decide what to write from a first look, then re-read inside one short
  // write transaction so that concurrent hooks never lose each other's update.
  auto seen_entry = [&](store::Store& db) {
    Json seen = db.kv_get("guard_seen", Json::object());
    // The bookkeeping read is always strict, so a malformed "guard_seen" throws and run_hook fails
    // open.
    if (!seen.is_object()) bad_shape("guard_seen");
    Json mine = json::get(seen, provider);
    if (!mine.is_null() && !mine.is_object()) bad_shape("guard_seen." + provider);
    return std::make_pair(seen, mine.is_null() ? Json::object() : mine);
  };
  auto heartbeat_due = [&](const Json& mine) {
    auto ts = json::number(json::get(mine, "ts"));
    // The heartbeat is also rewritten when the thresholds change, because overview reads warn and
    // block back from this entry.
    return !ts || now - *ts > HEARTBEAT_REFRESH || json::get(mine, "warn") != Json(warn) ||
           json::get(mine, "block") != Json(block);
  };
  auto warning_due = [&](const Json& mine) {
    auto warned = json::number(json::get(mine, "warned"));
    // Warnings repeat at most once per WARN_EVERY for each provider.
    return !warned || now - *warned >= WARN_EVERY;
  };
  auto warning = [&] {
    return "quelm guard: " + s.reason.value_or("") + ". It blocks new steps at " + pct(block) +
           "%.";
  };
  auto [seen0, mine0] = seen_entry(st);
  // Block always writes because its event is logged (deduplicated). Warn writes only when a
  // warning is due, and Allow only for a heartbeat.
  bool write = heartbeat_due(mine0) || decision == Decision::Block ||
               (decision == Decision::Warn && warning_due(mine0));
  // The block message is built before the lock is tried, so a busy store never withholds it.
  if (decision == Decision::Block)
    r.message = "quelm guard: " + s.reason.value_or("") +
                ". Stop here and tell the user; do not retry or work around this. They "
                "can override with the Allow anyway button in the quelm dashboard, or by "
                "running `" +
                invocation_prefix_text() + " guard --provider " + provider + " --allow`.";
  if (!write) return r;

  // The decision above was read without the write lock. The bookkeeping
  // waits for it only briefly: while another process holds it (a long
  // ingestion pass), the answer goes out unchanged and the heartbeat, event
  // and throttle wait for a later call.
  if (!st.try_begin(store::HOOK_LOCK_WAIT_MS)) {
    // Without the lock the warning still goes out, but "warned" is not recorded, so the next call
    // may warn again.
    if (decision == Decision::Warn && warning_due(mine0)) r.message = warning();
    return r;
  }
  // Re-read inside the transaction so an update by a concurrent hook since the first look is kept,
  // not overwritten.
  auto [seen, mine] = seen_entry(st);
  bool changed = false;
  if (heartbeat_due(mine)) {
    mine["ts"] = now;
    mine["warn"] = warn;
    mine["block"] = block;
    changed = true;
  }
  if (decision == Decision::Block) {
    log_event(st, window_event(now, provider, "block", decided), true, true);
  } else if (decision == Decision::Warn && warning_due(mine)) {
    mine["warned"] = now;
    changed = true;
    // Warn events are not deduplicated: the warning throttle already spaces them.
    log_event(st, window_event(now, provider, "warn", decided), false, true);
    r.message = warning();
  }
  if (changed) {
    seen[provider] = mine;
    st.kv_set("guard_seen", seen);
  }
  st.commit();
  return r;
}

GuardStatus stop(store::Store& st, const std::string& provider, double now) {
  st.begin();
  std::vector<WindowStatus> ws = live_windows(st, provider, now);
  const WindowStatus* full = fullest(ws);
  // The stop lasts until the fullest window's reset, or STOP_FALLBACK from now when no reset is
  // known.
  double until = full && full->resets_at ? *full->resets_at : now + STOP_FALLBACK;
  // Non-strict, so a malformed state is replaced rather than blocking the user's Stop.
  Json pstate = provider_state(st, provider, false);
  pstate["stop"] = Json{{"until", until}, {"ts", now}};
  set_provider_state(st, provider, pstate);
  log_event(st, window_event(now, provider, "stop", full), false, false);
  st.commit();
  return status(st, provider, now);
}

GuardStatus allow(store::Store& st, const std::string& provider, double now) {
  st.begin();
  // Grants cover the windows blocking at the default thresholds WARN_AT and BLOCK_AT, not the
  // thresholds the hook last used.
  GuardStatus s = status_impl(st, provider, now, WARN_AT, BLOCK_AT, false);
  Json pstate = provider_state(st, provider, false);
  // Earlier grants are kept and windows blocking now are added or overwritten with their current
  // reset.
  Json grants = json::get(pstate, "allow").is_object() ? pstate["allow"] : Json::object();
  for (const auto& w : s.windows)
    if (w.level == Level::Block && w.resets_at) grants[w.win] = *w.resets_at;
  pstate["allow"] = grants;
  pstate.erase("stop");
  set_provider_state(st, provider, pstate);
  const WindowStatus* full = nullptr;
  double best = -1;
  // Logs the fullest window, allowed or not; on equal use the first one wins.
  for (const auto& w : s.windows) {
    if (w.used > best) {
      best = w.used;
      full = &w;
    }
  }
  log_event(st, window_event(now, provider, "allow", full), false, false);
  st.commit();
  return status(st, provider, now);
}

Json events(store::Store& st, double since, const std::vector<std::string>& kinds) {
  return store::guard_events(st, since, kinds);
}

std::string coverage(const GuardStatus& status, const Json& hook_state,
                     const std::optional<double>& heartbeat_age) {
  // Checked in order: hook installed, hook heard from at least once, then fresh window data.
  if (!json::truthy(json::get(hook_state, "installed"))) return "hook_not_installed";
  if (!heartbeat_age) return "hook_not_confirmed";
  if (status.windows.empty()) return "no_fresh_data";
  return "active";
}

Json overview(store::Store& st, double now) {
  Json out = Json::object();
  Json seen = st.kv_get("guard_seen", Json::object());
  for (const auto& provider : PROVIDERS) {
    const Json& mine = json::get(seen, provider);
    // Each provider is judged with the thresholds its hook last recorded, or the defaults before
    // any heartbeat.
    double warn = json::number(json::get(mine, "warn")).value_or(WARN_AT);
    double block = json::number(json::get(mine, "block")).value_or(BLOCK_AT);
    GuardStatus gs = status(st, provider, now, warn, block);
    auto ts = json::number(json::get(mine, "ts"));
    std::optional<double> age;
    if (ts) age = now - *ts;
    Json hs = hook_state(std::nullopt, provider);
    std::string prot = coverage(gs, hs, age);
    Json s = gs.to_json();
    s["hook_seen_ago"] = age ? Json(*age) : Json(nullptr);
    s["hook_installed"] = hs["installed"];
    s["protection"] = prot;
    s["enforceable"] = prot == "active";
    out[provider] = s;
  }
  return out;
}

int run_hook(const std::string& provider, double warn, double block) {
  // The agent's event description is not needed: read and drop it, so the
  // agent never blocks writing to a full pipe.
  char buf[65536];
  // Reads until end of input or a non-EINTR error, retrying interrupted reads.
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  CheckResult r;
  try {
    store::Store st;
    r = check(st, provider, util::now(), warn, block);
    st.close();
  } catch (...) {
    return 0;
  }
  // A block is reported through exit code 2 with the message on standard error.
  if (r.status.decision == Decision::Block) {
    std::string line = r.message.value_or("") + "\n";
    (void)!::write(2, line.data(), line.size());
    return 2;
  }
  if (r.message) {
    // A warning goes out on standard output as a JSON object with a "systemMessage" field.
    std::string line = json::dump(Json{{"systemMessage", *r.message}}) + "\n";
    (void)!::write(1, line.data(), line.size());
  }
  return 0;
}

std::map<std::string, std::function<Json()>> actions() {
  std::map<std::string, std::function<Json()>> m;
  for (const auto& provider : PROVIDERS) {
    m["/api/guard/" + provider + "/stop"] = [provider] {
      store::Store st;
      return stop(st, provider, util::now()).to_json();
    };
    m["/api/guard/" + provider + "/allow"] = [provider] {
      store::Store st;
      return allow(st, provider, util::now()).to_json();
    };
    // Claude's hook routes sit under /api/guard/hook/ and Codex's under /api/guard/codex/hook/.
    std::string base = provider == "claude" ? "/api/guard/hook/" : "/api/guard/codex/hook/";
    for (bool install : {true, false}) {
      m[base + (install ? "install" : "remove")] = [provider, install]() -> Json {
        try {
          if (install)
            install_hook(provider);
          else
            remove_hook(std::nullopt, provider);
          return install_info(provider);
        } catch (const std::exception& e) {
          // A failed install or removal answers with the current hook state plus the error text
          // instead of throwing.
          Json st = hook_state(std::nullopt, provider);
          st["error"] = e.what();
          return st;
        }
      };
    }
  }
  return m;
}

int cmd_guard(const CommandOptions& o) {
  // The first set option wins: hook, show-install, install, then uninstall, before any store is
  // opened.
  if (o.hook) return run_hook(o.provider, o.warn, o.block);
  if (o.show_install) return cmd_show_install(o.provider, o.warn, o.block);
  if (o.install) return cmd_install(o.provider, o.warn, o.block);
  if (o.uninstall) return cmd_uninstall(o.provider);
  store::Store st;
  double now = util::now();
  // Stop takes precedence over Allow anyway; with neither set, this only reads the status.
  GuardStatus s = o.stop    ? stop(st, o.provider, now)
                  : o.allow ? allow(st, o.provider, now)
                            : status(st, o.provider, now, o.warn, o.block);
  if (o.json) {
    std::cout << json::dump_indent(s.to_json()) << "\n";
    return 0;
  }
  if (s.windows.empty())
    std::cout << "no fresh " << o.provider << " limit samples: the guard would let work continue\n";
  for (const auto& w : s.windows) {
    std::cout << o.provider << " " << w.win << ": " << pct(w.used) << "%";
    if (w.resets_at) std::cout << ", resets in " << util::fmt_dur(*w.resets_at - now);
    if (w.allowed) std::cout << " (allowed anyway until reset)";
    std::cout << "\n";
  }
  switch (s.decision) {
    case Decision::Allow:
      std::cout << "work may continue\n";
      break;
    case Decision::Warn:
      std::cout << "warning level (" << s.reason.value_or("") << ")\n";
      break;
    case Decision::Block:
      std::cout << "BLOCKED: " << s.reason.value_or("") << "\n";
      break;
  }
  // Exit code 2 signals a block, matching run_hook.
  return s.decision == Decision::Block ? 2 : 0;
}

}  // namespace quelm::guard
