/*
 * Turns forecasts and the installed callbacks into alert records, then throttles and posts them.
 * evaluate collects window, spend, reset-expiry and waste alerts; the spend part keeps its own
 * memory in the key-value store and commits it on every call. dispatch checks each alert with
 * due() against the state under "alert:{key}" and the effective policy, and rewrites that state
 * for each alert it lets through. It then deletes the state of window, reset and waste keys
 * missing from the batch.
 */
#include "quelm/forecast/alerts.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/money/ledger.hpp"
#include "quelm/platforms/platforms.hpp"
#include "quelm/store/forecast_queries.hpp"
#include "quelm/store/settings.hpp"

namespace quelm::forecast::alerts {

namespace {

// The getters below return copies taken under this lock, so a callback is called without the lock
// held and a setter may replace it meanwhile.
std::mutex sources_mu;
OutlookSource outlook_source;
ResetSource reset_source;
WasteSource waste_source;

OutlookSource get_outlook_source() {
  std::lock_guard<std::mutex> lock(sources_mu);
  return outlook_source;
}
ResetSource get_reset_source() {
  std::lock_guard<std::mutex> lock(sources_mu);
  return reset_source;
}
WasteSource get_waste_source() {
  std::lock_guard<std::mutex> lock(sources_mu);
  return waste_source;
}

const char* SPEND_BODY = "You are now spending purchased credits.";

// Makes one alert per forecast flagged notify, with the used percentage as its value so dispatch
// can re-notify on a step rise. The outlook source is asked at most once per call, and only when
// some notified forecast is Claude's.
std::vector<Alert> window_alerts(store::Store& st, const std::vector<forecast::WindowForecast>& fs,
                                 double now) {
  std::optional<ExtraUsageOutlook> outlook;
  bool any_claude = std::any_of(fs.begin(), fs.end(),
                                [](const auto& f) { return f.notify && f.provider == "claude"; });
  if (any_claude) {
    // With no source installed, the outlook stays empty and the extra-usage line is left out.
    if (auto src = get_outlook_source()) outlook = src(st, now);
  }
  std::vector<Alert> out;
  for (const auto& f : fs) {
    if (!f.notify) continue;
    // Without a reset moment, the title shows "?" for the time left; a missing used percentage
    // shows as 0.
    std::string left = f.resets_at ? util::fmt_dur(*f.resets_at - now) : "?";
    std::string title = f.provider + " " + f.win + ": " + pyfmt::fixed(f.used.value_or(0), 0) +
                        "% used, resets in " + left;
    std::vector<std::string> lines = f.reasons;
    lines.insert(lines.end(), f.advice.begin(), f.advice.end());
    // Skipped when extra usage is off or the typical amount is 0.5 or less, so an outlook that
    // would round to nothing adds no line.
    if (f.provider == "claude" && outlook && outlook->extra_enabled && outlook->typical > 0.5) {
      std::string l = "expected extra usage until the weekly reset ≈ " + outlook->currency + " " +
                      pyfmt::fixed(outlook->typical, 0, true) + " (" +
                      pyfmt::fixed(outlook->lighter, 0, true) + "-" +
                      pyfmt::fixed(outlook->heavier, 0, true) + ")";
      if (outlook->cap_left) l += " vs " + pyfmt::fixed(*outlook->cap_left, 0, true) + " cap left";
      lines.push_back(l);
    }
    // Moves lines beginning with "history:" behind all others and keeps the order within each
    // group, so reasons and advice lead the body.
    std::stable_partition(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("history:", 0) != 0; });
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
    out.push_back({"win:" + f.provider + ":" + f.win, f.level, title, body, std::nullopt, f.used});
  }
  return out;
}

// True when any Codex window's newest reading is at its limit and has not
// reset by `now`.
bool codex_out_of_quota(store::Store& st, double now) {
  for (const auto& [provider, win] : st.windows()) {
    if (provider != "codex") continue;
    auto rows = st.limit_samples(provider, win);
    if (rows.empty()) continue;
    const auto& r = rows.back();
    if (r.used_pct >= LIMIT_HIT && (!r.resets_at || *r.resets_at > now)) return true;
  }
  return false;
}

std::vector<Alert> spend_alerts(store::Store& st, double now) {
  std::vector<Alert> out;
  auto reading = st.latest_credit("claude", "extra_used");
  if (reading && reading->second) {
    const double current = *reading->second;
    auto prev = json::number(st.kv_get("spend_last:claude:extra_used", Json(nullptr)));
    // Stored before the comparison, so the first reading only seeds the memory and each later one
    // is measured against the last. Example: 300, 300, 450 over three calls alerts once, on the
    // third, for a rise of 150 stored units.
    st.kv_set("spend_last:claude:extra_used", current);
    if (prev && current - *prev > EPS) {
      const store::ClaudeMoney m = store::claude_money(st);
      // The divisor only scales the display, and the key embeds the reading's first member, so
      // each rising reading gets its own repeat state.
      const double scale = m.divisor();
      out.push_back({"spend:claude:" + pyfmt::fixed(reading->first, 0), Level::Critical,
                     "Claude extra-usage spend rose " + m.currency + " " +
                         pyfmt::fixed(*prev / scale, 2, true) + " → " +
                         pyfmt::fixed(current / scale, 2, true),
                     SPEND_BODY, std::nullopt, std::nullopt});
    }
  }

  // Codex credit is tracked as a floor, the balance accepted as settled, plus a pending rise; with
  // no usable floor the balance becomes it silently.
  if (auto current = money::credit_floor(st, "codex", now)) {
    auto stored = st.kv_get("credit_floor:codex");
    auto floor = stored ? json::number(json::get(*stored, "floor")) : std::nullopt;
    if (!floor) {
      st.kv_set("credit_floor:codex", Json{{"floor", *current}, {"rise", nullptr}});
    } else {
      Json rise = json::get(*stored, "rise");
      if (*current < *floor - EPS) {
        // A fall is reported only while codex_out_of_quota holds; either way, the floor follows
        // the balance down and any pending rise is dropped. The key embeds now, so each fall is
        // its own alert.
        if (codex_out_of_quota(st, now)) {
          out.push_back({"spend:codex:" + pyfmt::fixed(now, 0), Level::Critical,
                         "Codex credit balance fell " + pyfmt::fixed(*floor, 2, true) + " → " +
                             pyfmt::fixed(*current, 2, true),
                         SPEND_BODY, std::nullopt, std::nullopt});
        }
        floor = *current;
        rise = nullptr;
      } else if (*current > *floor + EPS) {
        auto val = json::number(json::get(rise, "val"));
        auto since = json::number(json::get(rise, "since"));
        if (!val || !since || std::abs(*val - *current) > EPS) {
          rise = Json{{"val", *current}, {"since", now}};
        } else if (now - *since >= TOPUP_CONFIRM_S) {
          floor = *current;
          rise = nullptr;
        }
      } else {
        // A balance within EPS of the floor cancels any pending rise.
        rise = nullptr;
      }
      st.kv_set("credit_floor:codex", Json{{"floor", *floor}, {"rise", rise}});
    }
  }
  st.commit();
  return out;
}

std::vector<Alert> reset_expiry_alerts(store::Store& st,
                                       const std::vector<forecast::WindowForecast>& fs,
                                       double now) {
  std::vector<Alert> out;
  auto src = get_reset_source();
  if (!src) return out;
  for (const auto& c : src(st, now)) {
    if (!c.expires_at || *c.expires_at <= now) continue;
    std::string body = c.title + " expires " + c.expires_text + ".";
    std::string list;
    for (const auto& f : fs) {
      if (f.provider != "codex" || !f.used || f.rolled_over) continue;
      list += (list.empty() ? "" : ", ") + f.win + " " + pyfmt::fixed(*f.used, 0) + "% used";
    }
    if (!list.empty()) body += " Codex now: " + list + ".";
    body += " Redeem it in Codex while it still restores quota.";
    // Without an id, the expiry second keys the alert, so its repeat state holds while the expiry
    // is unchanged.
    std::string id = c.id.empty() ? pyfmt::fixed(*c.expires_at, 0) : c.id;
    // The fixed cooldown makes due() repeat the reminder every RESET_REMIND_EVERY_S, whatever the
    // policy says.
    out.push_back({"reset:codex:" + id, Level::Warn,
                   "Codex limit reset expires in " + util::fmt_dur(*c.expires_at - now), body,
                   RESET_REMIND_EVERY_S, std::nullopt});
  }
  return out;
}

std::vector<Alert> waste_alerts(store::Store& st, double now) {
  std::vector<Alert> out;
  auto src = get_waste_source();
  if (!src) return out;
  // Any exception yields an empty list instead of failing evaluate; dispatch then sees no waste
  // key live and deletes all waste state.
  try {
    for (const auto& w : src(st, now))
      out.push_back(
          {"waste:codex:" + w.turn, Level::Info, w.title, w.body, WASTE_COOLDOWN_S, std::nullopt});
  } catch (...) {
    return {};
  }
  return out;
}

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

// A level as the repeat state and the policy store it. Both are written only
// with level texts, so any other text is an error.
Level stored_level(const std::string& s) {
  if (auto level = parse_level(s)) return *level;
  throw std::invalid_argument("unknown level: " + s);
}

}  // namespace

// Renotify intervals are in hours per level, step_pct is in percentage points and min_gap_min is
// in minutes; banner_min_level and mute have no bounds.
const Json& DEFAULT_POLICY() {
  static const Json p = {{"renotify_info_h", 6.0},     {"renotify_warn_h", 3.0},
                         {"renotify_critical_h", 2.0}, {"step_pct", 5.0},
                         {"min_gap_min", 30.0},        {"banner_min_level", "info"},
                         {"mute", Json::array()}};
  return p;
}

const Json& POLICY_BOUNDS() {
  static const Json b = {{"renotify_info_h", {0.25, 168}},
                         {"renotify_warn_h", {0.25, 168}},
                         {"renotify_critical_h", {0.25, 168}},
                         {"step_pct", {1, 50}},
                         {"min_gap_min", {1, 720}}};
  return b;
}

void set_outlook_source(OutlookSource source) {
  std::lock_guard<std::mutex> lock(sources_mu);
  outlook_source = std::move(source);
}

void set_reset_source(ResetSource source) {
  std::lock_guard<std::mutex> lock(sources_mu);
  reset_source = std::move(source);
}

void set_waste_source(WasteSource source) {
  std::lock_guard<std::mutex> lock(sources_mu);
  waste_source = std::move(source);
}

// The spend alerts have already updated and committed their memory, so a second call with no new
// reading yields no spend alert.
std::vector<Alert> evaluate(store::Store& st,
                            const std::vector<forecast::WindowForecast>& forecasts, double now) {
  auto out = window_alerts(st, forecasts, now);
  for (auto& a : spend_alerts(st, now)) out.push_back(std::move(a));
  for (auto& a : reset_expiry_alerts(st, forecasts, now)) out.push_back(std::move(a));
  for (auto& a : waste_alerts(st, now)) out.push_back(std::move(a));
  return out;
}

bool due(const Alert& a, const Json& state, const Json& pol, double now) {
  if (!state.is_object()) return true;
  const Json& lvl = json::get(state, "level");
  // An escalation, such as warn stored and critical now, is due at once; a stored text that is not
  // a level makes stored_level throw.
  if (!lvl.is_string() || a.level > stored_level(lvl.get<std::string>())) return true;
  // A missing timestamp counts as 0, so any real now exceeds the interval.
  const double gap = now - json::number(json::get(state, "ts")).value_or(0);
  const std::string renotify = std::string("renotify_") + text(a.level) + "_h";
  // An alert's own cooldown is in seconds; the policy value is in hours, or 3 if absent.
  const double interval =
      a.cooldown ? *a.cooldown : json::number(json::get(pol, renotify)).value_or(3.0) * 3600;
  if (gap >= interval) return true;
  auto prev = json::number(json::get(state, "value"));
  // Example: a warn alert last shown at 80% is due again 40 minutes later at 86%, as 6 ≥ 5 points
  // and 2400 s ≥ 1800 s, though 3 hours have not passed; at 84% it waits.
  return a.value && prev &&
         *a.value - *prev >= json::number(json::get(pol, "step_pct")).value_or(5) &&
         gap >= json::number(json::get(pol, "min_gap_min")).value_or(30) * 60;
}

std::vector<Alert> dispatch(store::Store& st, const std::vector<Alert>& alerts, double now,
                            bool notify) {
  const Json pol = policy(st);
  const Level min_level = stored_level(pol["banner_min_level"].get<std::string>());
  std::set<std::string> live;
  std::vector<Alert> out;
  for (const auto& a : alerts) {
    // Marked live even when not due, so throttled alerts keep their state through the pruning
    // below.
    live.insert(a.key);
    Json state = st.kv_get("alert:" + a.key, Json(nullptr));
    if (!due(a, state, pol, now)) continue;
    // Written even when nothing is posted (notify off, below the banner level, or muted), so those
    // alerts are throttled like posted ones; a drop in level is stored too.
    st.kv_set("alert:" + a.key, Json{{"level", text(a.level)},
                                     {"ts", now},
                                     {"value", a.value ? Json(*a.value) : Json(nullptr)}});
    out.push_back(a);
    if (!notify || a.level < min_level) continue;
    bool muted = false;
    // Each mute entry matches as a key prefix, e.g. "win:codex" silences every Codex window alert.
    for (const auto& p : pol["mute"])
      if (a.key.rfind(p.get<std::string>(), 0) == 0) muted = true;
    if (!muted) platforms::notify(text(a.level), a.title, a.body, a.key);
  }
  // substr strips the six-character "alert:" prefix; spend keys are never pruned.
  for (const auto& k : store::alert_state_keys(st)) {
    const std::string ak = k.substr(6);
    if ((ak.rfind("win:", 0) == 0 || ak.rfind("reset:", 0) == 0 || ak.rfind("waste:", 0) == 0) &&
        !live.count(ak))
      st.kv_del(k);
  }
  st.commit();
  return out;
}

std::optional<std::string> check_setting(const std::string& key, const Json& v) {
  if (key == "mute") {
    bool ok = v.is_array() && v.size() <= 50;
    if (ok)
      for (const auto& p : v)
        if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>().size() > 80)
          ok = false;
    if (!ok) return "mute must be a list of alert-key prefixes";
    return std::nullopt;
  }
  if (key == "banner_min_level") {
    const auto level = v.is_string() ? parse_level(v.get<std::string>()) : std::nullopt;
    const auto& lv = ALERT_LEVELS;
    if (!level || std::find(std::begin(lv), std::end(lv), *level) == std::end(lv))
      return "banner_min_level must be one of info, warn, critical";
    return std::nullopt;
  }
  // Any other key is numeric and must lie in its inclusive POLICY_BOUNDS range, e.g. step_pct 0.5
  // gives "step_pct must be between 1 and 50"; the negated test also rejects NaN.
  if (!is_number(v)) return key + " must be a number";
  const Json& b = POLICY_BOUNDS()[key];
  const double x = v.get<double>(), lo = b[0].get<double>(), hi = b[1].get<double>();
  if (!(x >= lo && x <= hi))
    return key + " must be between " + pyfmt::g(lo) + " and " + pyfmt::g(hi);
  return std::nullopt;
}

namespace {

Json normalized(const std::string& key, const Json& v) {
  if (key == "mute" || key == "banner_min_level") return v;
  return v.get<double>();
}

}  // namespace

Json policy(store::Store& st) {
  Json p = DEFAULT_POLICY();
  Json stored = st.kv_get(KV_POLICY, Json(nullptr));
  if (!stored.is_object()) return p;
  // Unknown keys and invalid values are dropped one at a time, leaving those defaults in place.
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (!p.contains(it.key())) continue;
    if (!check_setting(it.key(), it.value())) p[it.key()] = normalized(it.key(), it.value());
  }
  return p;
}

Json update_policy(store::Store& st, const Json& changes) {
  Json p = policy(st);
  // All-or-nothing: the first unknown key or invalid value returns its error before anything is
  // stored; a non-object just re-stores the current policy.
  if (changes.is_object()) {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (!p.contains(it.key()))
        return Json{{"ok", false}, {"error", "Unknown setting: " + it.key()}};
      if (auto err = check_setting(it.key(), it.value()))
        return Json{{"ok", false}, {"error", *err}};
      p[it.key()] = normalized(it.key(), it.value());
    }
  }
  st.kv_set(KV_POLICY, p);
  st.commit();
  return Json{{"ok", true}, {"policy", p}};
}

}  // namespace quelm::forecast::alerts
