// Alerts: what to tell the user and when. `evaluate` turns the forecasts of
// one moment and a few other signals (Claude extra-usage spend, the Codex
// credit balance, expiring Codex limit resets, wasteful prompts) into Alert
// records; `dispatch` passes them through the repeat policy, which keeps per
// alert key a note of what was last shown (kv "alert:{key}"), and posts the
// ones that get through as desktop notifications.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"

namespace quelm::forecast::alerts {

struct Alert {
  std::string key;  // kind:provider:id; the repeat policy and muting work on it
  Level level;      // one of ALERT_LEVELS
  std::string title;
  std::string body;                // lines joined by newlines
  std::optional<double> cooldown;  // replaces the policy's repeat interval
  std::optional<double> value;     // the quantity whose rise counts as moved on
};

inline constexpr double RESET_REMIND_EVERY_S = 7200;
inline constexpr double WASTE_COOLDOWN_S = 3600;
inline constexpr double LIMIT_HIT = 99.0;
inline constexpr double TOPUP_CONFIRM_S = 1800;
inline constexpr double EPS = 0.000001;
inline constexpr const char* KV_POLICY = "notify_policy";

// The levels an alert can have.
inline constexpr Level ALERT_LEVELS[] = {Level::Info, Level::Warn, Level::Critical};
// The default notification policy and the bounds of its numeric settings.
const Json& DEFAULT_POLICY();
const Json& POLICY_BOUNDS();  // setting -> [lo, hi]

// The expected Claude extra usage until the weekly reset, as the money
// runway's weekly horizon estimates it. Amounts are in `currency` units.
struct ExtraUsageOutlook {
  bool extra_enabled = false;
  std::string currency;
  double typical = 0, lighter = 0, heavier = 0;
  std::optional<double> cap_left;
};
using OutlookSource = std::function<std::optional<ExtraUsageOutlook>(store::Store&, double now)>;
// Installs the source of the outlook line of Claude window alerts; without
// one (the default) that line is left out.
void set_outlook_source(OutlookSource source);

// An expensive prompt that just finished: (turn id, title, body).
struct WasteItem {
  std::string turn;
  std::string title;
  std::string body;
};
using WasteSource = std::function<std::vector<WasteItem>(store::Store&, double now)>;
// Installs the source of waste alerts; without one there are none. Errors
// thrown by the source are swallowed.
void set_waste_source(WasteSource source);

// A Codex limit reset (a credit that restores the quota once redeemed) that
// expires soon.
struct ExpiringReset {
  std::string id;  // empty when the reading gives none
  std::string title;
  std::optional<double> expires_at;
  std::string expires_text;  // the expiry as the reminder states it
};
using ResetSource = std::function<std::vector<ExpiringReset>(store::Store&, double now)>;
// Installs the source of the limit-reset reminders (the resets expiring
// within the reminder span); without one there are none.
void set_reset_source(ResetSource source);

// Window, spend, reset-expiry and waste alerts, in that order. Writes and
// commits the spend-tracking state.
std::vector<Alert> evaluate(store::Store& st,
                            const std::vector<forecast::WindowForecast>& forecasts, double now);

// The alerts surfaced now, in the given order; records their state, posts
// notifications when `notify` is set, prunes the state of cleared window,
// reset and waste conditions, commits.
std::vector<Alert> dispatch(store::Store& st, const std::vector<Alert>& alerts, double now,
                            bool notify = true);

// Whether `a` is due given the state last stored for its key (null: none).
bool due(const Alert& a, const Json& state, const Json& policy, double now);

// The defaults overlaid with every valid stored setting.
Json policy(store::Store& st);
// The error message of one setting's value, or absent when it is valid.
std::optional<std::string> check_setting(const std::string& key, const Json& value);
// {"ok": true, "policy": ...} or {"ok": false, "error": ...}; stores only on success.
Json update_policy(store::Store& st, const Json& changes);

}  // namespace quelm::forecast::alerts
