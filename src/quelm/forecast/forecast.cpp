/*
 * Turns stored usage readings of each provider's limit windows into a forecast: the current use,
 * when the window resets, a burn rate, where use will stand at the reset, and a level with reasons
 * and advice. forecast_all lists the recently seen windows and calls forecast_window (or its brief
 * form) for each. That function takes used and reset from the newest reading, may replace the
 * reset with one learned from drops, then fills one WindowForecast through choose_rate, project
 * and classify in that order, because each step reads fields the one before set.
 * cross_provider_advice runs last, over all forecasts together.
 */
#include "quelm/forecast/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/money/ledger.hpp"
#include "quelm/store/forecast_queries.hpp"
#include "quelm/store/settings.hpp"

namespace quelm::forecast {

using pyfmt::fixed;

namespace {

// Stands for the pace when no room is left at all but the window is still burning.
constexpr double INF = std::numeric_limits<double>::infinity();
// Drops further apart than this from the reading before them are gaps in the
// data, not resets.
constexpr double TIGHT_DROP_S = 10800;
// Reach of the readings when the cadence is learned from drops (30 days).
constexpr double OBSERVED_REACH_S = 2592000;

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A JSON value written as Python's str() would: whole numbers without a
// fraction, floats in their shortest form, and None for null or a missing value.
std::string py_str(const Json& v) {
  // Integers go through dump so a count of 5 prints "5", not "5.0".
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return json::float_repr(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// Local time on a 12-hour clock without a leading zero, e.g. "3:05 PM".
std::string clock12(double ts) {
  // floor before the cast keeps a fractional timestamp in its own second; a failed local-time
  // conversion gives "?".
  time_t t = static_cast<time_t>(std::floor(ts));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "?";
  // Hour 0 and hour 12 both map to 12, so 00:07 reads "12:07 AM" and 13:05 reads "1:05 PM".
  int h = tm.tm_hour % 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h == 0 ? 12 : h, tm.tm_min,
                tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

// Money in minor units as "{currency} {value:,.2f}".
std::string money(double minor, const store::ClaudeMoney& m) {
  // With a divisor of 100, 123456 minor units print as "1,234.56" after the currency.
  return m.currency + " " + fixed(minor / m.divisor(), 2, true);
}

// The value of the newest credit record for this key, or nothing when none was ever stored.
std::optional<double> credit_value(store::Store& st, const std::string& provider,
                                   const std::string& key) {
  auto r = st.latest_credit(provider, key);
  if (!r) return std::nullopt;
  return r->second;
}

// The readings forecast_window works on. A store query in the Reported mode
// skips the part of the reach that no computation looks at: rates look back
// at most WALL_MAX_S, and the active rate needs only the newest reading
// before its own reach, which is kept in front. That mode looks at the reset
// time of the newest reading only, so the week of readings is read without
// reset times (a third less to read per reading) and the newest one's is
// added afterwards.
std::vector<Reading> readings_in_reach(store::Store& st, const std::string& provider,
                                       const std::string& win, double now, double reach,
                                       bool reported, store::Readings which) {
  // Learning modes, and reaches no longer than WALL_MAX_S, read every reading of the reach with
  // reset times in one query.
  if (!reported || reach <= WALL_MAX_S)
    return store::limit_readings(st, provider, win, now - reach, which);
  // At most one reading from the part of the reach older than WALL_MAX_S; active_rate opens its
  // first interval with it.
  auto before =
      store::newest_limit_reading_before(st, provider, win, now - reach, now - WALL_MAX_S, which);
  std::vector<Reading> out =
      store::limit_readings_without_reset(st, provider, win, now - WALL_MAX_S, which);
  // Only the newest reading gets a reset time, since that is the only one the Reported path reads.
  if (!out.empty()) out.back().resets_at = store::limit_reset_at(st, provider, win, out.back().ts);
  // Put in front so the list stays in ascending time, which the binary searches of active_rate and
  // wall_rate rely on.
  if (before) out.insert(out.begin(), *before);
  return out;
}

// The given samples within reach, or the store's readings.
std::vector<Reading> window_readings(store::Store& st, const std::string& provider,
                                     const std::string& win, double now, double reach, bool learn,
                                     const std::vector<Reading>* samples, store::Readings which) {
  // `learn` is true in the non-Reported modes, so `!learn` selects the lighter query.
  if (!samples) return readings_in_reach(st, provider, win, now, reach, !learn, which);
  std::vector<Reading> rows;
  // Given samples are only cut by reach, keeping their order as passed in.
  for (const Reading& r : *samples)
    if (r.ts >= now - reach) rows.push_back(r);
  return rows;
}

// Takes the reset from the cadence learned from drops: always when
// `observed_only`, else only when the cadence is more than 10 % off the
// nominal length.
void learn_reset(WindowForecast& f, const std::vector<Reading>& rows, double nom_h,
                 bool observed_only) {
  auto obs = observed_reset(rows, nom_h * 3600, f.now);
  // For a 168h window the tolerance is 60480 s: a learned median of 160h (576000 s) is off by
  // 28800 s, so the reported reset stays unless `observed_only`.
  if (obs && (observed_only || std::fabs(obs->median_s - nom_h * 3600) > 0.1 * nom_h * 3600)) {
    f.resets_at = obs->next_reset;
    // reset_source no longer reads "reported", so roll_over will not fire on a learned reset.
    f.reset_source = "observed(" + fixed(obs->median_s / 3600, 0) +
                     "h cadence, n=" + std::to_string(obs->intervals) + ")";
  }
}

// A window whose reported reset has passed since its newest reading starts
// over at 0 % with no reset known; true when that is the case.
bool roll_over(WindowForecast& f) {
  // Only a reported reset that lies in the past counts; a learned one is always after `now`, as
  // observed_reset rolls it forward.
  if (!(f.resets_at && *f.resets_at <= f.now && f.reset_source == "reported")) return false;
  f.rolled_over = true;
  // forecast_window returns right after this, so no rate, projection or level is set on a
  // rolled-over window.
  f.used = 0.0;
  f.resets_at.reset();
  f.reasons.push_back("window reset since last sample; waiting for fresh data");
  return true;
}

// A long window with a day of history or more: when the last RECENT_S hold
// enough readings, the recent pace is assumed for up to RECENT_HORIZON_S of
// the time left and the wall-clock rate for the rest.
void blend_recent_pace(WindowForecast& f, const std::vector<Reading>& rows, const WallRate& wall) {
  const WallRate recent = wall_rate(rows, f.now, RECENT_S);
  const double left = f.resets_at ? *f.resets_at - f.now : 0;
  // Needs a reset still ahead and recent readings spanning at least half of RECENT_S; otherwise
  // the wall-clock rate stays.
  if (!(f.resets_at && left > 0 && recent.span_s >= RECENT_S / 2)) return;
  const double near = std::min(left, RECENT_HORIZON_S);
  // A time-weighted mix: with 10h left, a near part of 6h at 2 %/h and 4h at 1 %/h give (12 + 4) /
  // 10 = 1.6 %/h.
  f.rate = (recent.rate * near + wall.rate * (left - near)) / left;
  // When the time left fits inside the horizon, the whole rate is the recent pace and the text
  // says so.
  if (left > near) {
    f.rate_basis = "last " + fixed(recent.span_s / 60, 0) + "m pace " + fixed(recent.rate, 1) +
                   "%/h for the next " + fixed(near / 3600, 0) + "h, then " +
                   fixed(wall.span_s / 3600, 0) + "h average " + fixed(wall.rate, 1) + "%/h";
  } else {
    f.rate_basis = "last " + fixed(recent.span_s / 60, 0) + "m pace (" +
                   fixed(wall.span_s / 3600, 0) + "h history)";
  }
}

// The burn rate the projection uses, with its basis and confidence: short
// windows go by the active rate (or the window average when recent activity
// is thin), long ones by the wall-clock rate once a day of history exists,
// else by the window average, a wall-clock rate of a shorter history, or a
// share of the active rate.
void choose_rate(WindowForecast& f, const std::vector<Reading>& rows,
                 const std::optional<double>& nom) {
  // Requires `used` to be set; forecast_window always sets it from the newest reading.
  const double now = f.now, used = *f.used;
  const ActiveRate act = active_rate(rows, now);
  const WallRate wall = wall_rate(rows, now);
  f.rate_active = act.rate;
  f.rate_wall = wall.rate;
  double elapsed_h = 0;
  if (nom && f.resets_at) {
    // Hours since the window opened: a 5h window resetting in 2h is 3h in.
    elapsed_h = *nom - (*f.resets_at - now) / 3600;
    // The average is only trusted after the smaller of AVG_MIN_ELAPSED_H and a tenth of the
    // window, which for a 168h window is at most 16.8h.
    if (elapsed_h >= std::min(AVG_MIN_ELAPSED_H, 0.1 * *nom)) f.rate_avg = used / elapsed_h;
  }

  // A window with no known length is treated as a 168h one, so it takes the long-window branches.
  const bool is_short = nom.value_or(168.0) <= 24;
  // Under ten minutes of active time in the lookback makes the active rate too thin, so the window
  // average is used when there is one.
  if (is_short && act.active_s < 600 && f.rate_avg) {
    f.rate = *f.rate_avg;
    f.confidence = "low";
    f.rate_basis =
        "average since window start (only " + fixed(act.active_s / 60, 0) + "m of recent activity)";
  } else if (is_short) {
    f.rate = act.rate;
    f.rate_basis = "active (last 60m)";
    // This branch is also reached with thin activity when no average exists, which is why
    // confidence can still be low here.
    f.confidence = act.active_s >= 600 ? "high" : "low";
  } else if (wall.span_s >= 86400) {
    f.rate = wall.rate;
    f.rate_basis = "wall-clock (" + fixed(wall.span_s / 3600, 0) + "h history)";
    // Three days (259200 s) of wall-clock history earn "high"; between one and three days,
    // "medium".
    f.confidence = wall.span_s >= 259200 ? "high" : "medium";
    // The blend may replace rate and basis but keeps the confidence chosen just above.
    blend_recent_pace(f, rows, wall);
  } else if (f.rate_avg) {
    f.rate = *f.rate_avg;
    f.confidence = "medium";
    f.rate_basis = "average since window start (" + fixed(elapsed_h, 0) + "h in)";
  } else if (wall.span_s >= WALL_MIN_SPAN_S) {
    f.rate = wall.rate;
    f.rate_basis = "wall-clock (" + fixed(wall.span_s / 3600, 0) + "h history)";
    f.confidence = "medium";
  } else {
    // With neither history nor average, activity is assumed to run only a share ASSUMED_DUTY of
    // the time.
    f.rate = act.rate * ASSUMED_DUTY;
    f.rate_basis = "active x " + pyfmt::percent(ASSUMED_DUTY) + " duty (short history)";
    f.confidence = "low";
  }
}

// Where the window will stand at its reset (raw and calibrated), the safe
// rate and the pace against it, and when it runs out.
void project(WindowForecast& f) {
  const double now = f.now, used = *f.used;
  // Set even without a reset time, so classify can report a full window whose reset is unknown.
  f.exhausted = used >= 100;
  if (!f.resets_at) return;
  const double left = *f.resets_at - now;
  // Straight-line projection: 40 % used, 5 %/h and 4h left give 60 %.
  f.projected_at_reset = used + f.rate * left / 3600;
  // Only the increase is scaled: with SHRINK as s, the 60 above becomes 40 + s·20.
  f.projected_calibrated = used + SHRINK * (*f.projected_at_reset - used);
  if (left > 0) {
    // The rate that would land exactly on 100 % at the reset: 60 points over 4h is 15 %/h, so 5
    // %/h gives a pace of about 0.33.
    f.safe_rate = std::max(0.0, 100 - used) * 3600 / left;
    // At 100 % or more the room is zero, so any positive rate gives an infinite pace and a zero
    // rate a pace of 0.
    if (*f.safe_rate != 0)
      f.pace = f.rate / *f.safe_rate;
    else
      f.pace = f.rate != 0 ? INF : 0.0;
  }
  if (f.rate > 0 && !f.exhausted) {
    // 60 points at 5 %/h run out in 12h; over 4h left that is a runway_ratio of 3, and a ratio
    // below 1 means running out before the reset.
    f.exhaust_at = now + (100 - used) / f.rate * 3600;
    if (left > 0) f.runway_ratio = (*f.exhaust_at - now) / left;
  }
}

// An exhausted Codex window: when it hit the limit, the credits spent since
// and the quota points worked past it.
void past_limit(store::Store& st, WindowForecast& f) {
  // Only a full window with a known reset can be scored past its limit.
  if (!f.exhausted || !f.resets_at) return;
  auto past = credits_past_limit(st, f.provider, f.win, *f.resets_at, f.now);
  if (!past) return;
  f.hit_at = past->first;
  f.credits_past_limit = past->second;
  f.overshoot_pct = overshoot_past_limit(st, f.provider, f.win, *f.resets_at, past->first, f.now);
  // The hit time and overshoot are still kept when no credits were spent.
  if (past->second > 0) {
    f.reasons.push_back(fixed(past->second, 1) +
                        " credits already spent past the limit since it was reached at " +
                        clock12(past->first));
  }
}

// Sets level, notify, reasons and advice from the projection; needs project to have run first.
void classify(WindowForecast& f) {
  // Overage counts as on only when known to be available; an unknown state is treated like off.
  const bool on = f.overage && f.overage->available == true;
  const double used = f.used.value_or(0.0);
  const auto& P = f.projected_at_reset;
  const auto& Pc = f.projected_calibrated;
  Level level = Level::Ok;
  if (f.exhausted) {
    level = on ? Level::Critical : Level::Warn;
    std::string r = "limit reached: further usage is ";
    r += on ? "funded by credits" : "blocked";
    if (f.resets_at) r += " until the reset in " + util::fmt_dur(*f.resets_at - f.now);
    f.reasons.push_back(r);
  } else if (P && *P >= 100) {
    auto nom = nominal_hours(f.win);
    // Share of the window elapsed; an unknown length or reset counts as fully elapsed, which makes
    // the call "sure".
    double elapsed = (nom && f.resets_at) ? 1 - (*f.resets_at - f.now) / (*nom * 3600) : 1.0;
    bool sure = used >= 50 || elapsed >= 0.25;
    bool pc_over = Pc && *Pc >= 100;
    // Critical needs overage on, plus either 90 % used or a calibrated projection over 100 % once
    // the call is sure; otherwise a projected hit is Warn.
    level = on && (used >= 90 || (pc_over && sure)) ? Level::Critical : Level::Warn;
    f.reasons.push_back("on pace to hit 100% before reset (projected " + fixed(*P, 0) +
                        "%, calibrated " + fixed(Pc.value_or(*P), 1) + "%)");
    // Explains why a projected hit with overage on stayed at Warn, either because the calibration
    // stays under 100 % or because too little of the window has passed.
    if (on && level == Level::Warn && Pc && *Pc < 100) {
      f.reasons.push_back(sure ? "not critical yet: calibrated projection stays under 100%"
                               : "only " + pyfmt::percent(std::max(elapsed, 0.0)) +
                                     " of window elapsed: not yet critical");
    }
  } else if (used >= 90) {
    level = on ? Level::Critical : Level::Warn;
    f.reasons.push_back(fixed(used, 0) + "% already used");
  } else if (used >= 80 || (P && *P >= 85)) {
    level = Level::Info;
    f.reasons.push_back(used >= 80 ? "approaching limit"
                                   : "projected " + fixed(*P, 0) + "% at reset");
  }

  // A low-confidence rate cannot by itself raise a warning: Warn or Critical falls back to Info
  // unless the window is full or at 90 % used.
  if (f.confidence == "low" && level >= Level::Warn && !f.exhausted && used < 90) {
    level = Level::Info;
    f.reasons.push_back("low-confidence projection (" + f.rate_basis + ")");
  }
  f.level = level;
  // A raw projection over 100 % alone does not notify; the calibrated one must reach 100 %, or the
  // window must be full or at 90 %.
  f.notify = level >= Level::Warn && (f.exhausted || used >= 90 || (Pc && *Pc >= 100));
  // Below Warn no overage note and no advice are added.
  if (level < Level::Warn) return;
  if (on) {
    f.reasons.push_back(f.overage->detail + ": overrun would consume purchased credits");
  } else if (f.overage && !f.overage->available && !f.overage->detail.empty()) {
    f.reasons.push_back(f.overage->detail);
  }
  if (f.exhaust_at && f.resets_at && *f.exhaust_at < *f.resets_at) {
    f.advice.push_back("run-out in ~" + util::fmt_dur(*f.exhaust_at - f.now) + ", " +
                       util::fmt_dur(*f.resets_at - *f.exhaust_at) + " before reset");
  }
  // Skipped when no room is left, since slowing to 0 %/h is no useful advice.
  if (f.safe_rate && f.rate > *f.safe_rate && *f.safe_rate > 0) {
    f.advice.push_back("slow to ≤" + fixed(*f.safe_rate, 1) + "%/h (now " + fixed(f.rate, 1) +
                       "%/h) to stay inside the window");
  }
}

// Quotes the stored hit rate of past "will hit" calls for this provider and window, kept under the
// "provider:win" key of the "calibration" entry.
void calibration_quote(store::Store& st, WindowForecast& f) {
  Json cal = st.kv_get("calibration", Json(nullptr));
  const Json& e = json::get(cal, f.provider + ":" + f.win);
  auto n_raw = json::number(json::get(e, "n_raw"));
  auto p_raw = json::number(json::get(e, "p_raw"));
  // Fewer than 20 raw calls are too few to quote.
  if (!n_raw || *n_raw < 20 || !p_raw) return;
  auto p_shr = json::number(json::get(e, "p_shr"));
  // py_str keeps a stored integer count like 25 from printing as "25.0".
  std::string n_raw_text = py_str(json::get(e, "n_raw"));
  if (p_shr) {
    f.reasons.push_back("history: " + pyfmt::percent(*p_raw) +
                        " of raw 'will hit the limit' calls on this window came true (n=" +
                        n_raw_text + "), calibrated calls " + pyfmt::percent(*p_shr) +
                        " (n=" + py_str(json::get(e, "n_shr")) + ")");
  } else {
    f.reasons.push_back("history: " + pyfmt::percent(*p_raw) +
                        " of raw calls on this window came true (n=" + n_raw_text + ")");
  }
}

void cross_provider_advice(std::vector<WindowForecast>& all) {
  std::vector<std::string> providers;
  // Providers are kept in the order first seen, so advice comes out in a stable order.
  for (const auto& f : all)
    if (std::find(providers.begin(), providers.end(), f.provider) == providers.end())
      providers.push_back(f.provider);
  for (const std::string& p : providers) {
    bool troubled = std::any_of(all.begin(), all.end(), [&](const WindowForecast& f) {
      return f.provider == p && f.level >= Level::Warn;
    });
    if (!troubled) continue;
    for (const std::string& q : providers) {
      if (q == p) continue;
      std::vector<const WindowForecast*> core;
      for (const auto& f : all)
        if (f.provider == q && (f.win == "5h" || f.win == "7d")) core.push_back(&f);
      if (core.empty()) continue;
      // Every core window must be below Warn, under 60 % used and not rolled over.
      bool room = std::all_of(core.begin(), core.end(), [](const WindowForecast* f) {
        return f->level < Level::Warn && f->used.value_or(0) < 60 && !f->rolled_over;
      });
      if (!room) continue;
      std::string list;
      for (const WindowForecast* f : core) {
        if (!list.empty()) list += ", ";
        list += f->win + " " + fixed(f->used.value_or(0), 0) + "%";
      }
      std::string advice = q + " has headroom (" + list + "): shift work there";
      // The same advice goes to every Warn-or-worse window of the troubled provider.
      for (auto& f : all)
        if (f.provider == p && f.level >= Level::Warn) f.advice.push_back(advice);
    }
  }
}

}  // namespace

// Window names not listed here have no nominal length, which turns off the checks that depend on
// it.
std::optional<double> nominal_hours(const std::string& win) {
  if (win == "5h") return 5.0;
  if (win == "7d" || win == "7d_opus" || win == "7d_sonnet") return 168.0;
  return std::nullopt;
}

const char* text(Level level) {
  switch (level) {
    case Level::Ok:
      return "ok";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Critical:
      return "critical";
  }
  // Reached only for a value outside the enumerators.
  return "ok";
}

const char* text(ResetMode mode) {
  switch (mode) {
    case ResetMode::Reported:
      return "reported";
    case ResetMode::Auto:
      return "auto";
    case ResetMode::Observed:
      return "observed";
  }
  return "reported";
}

// The inverse of text: the level whose text matches exactly, or nothing for any other string.
std::optional<Level> parse_level(std::string_view text) {
  for (Level level : LEVELS)
    if (text == forecast::text(level)) return level;
  return std::nullopt;
}

std::optional<ResetMode> parse_reset_mode(std::string_view text) {
  for (ResetMode mode : RESET_MODES)
    if (text == forecast::text(mode)) return mode;
  return std::nullopt;
}

Json Overage::to_json() const {
  Json j = Json::object();
  // An unknown availability is written as null, distinct from false.
  j["available"] = available ? Json(*available) : Json(nullptr);
  j["detail"] = detail;
  return j;
}

// Every unset optional field becomes null, so all keys are always present.
Json to_dict(const WindowForecast& f) {
  Json j = Json::object();
  j["provider"] = f.provider;
  j["win"] = f.win;
  j["now"] = f.now;
  j["used"] = opt(f.used);
  j["resets_at"] = opt(f.resets_at);
  j["reset_source"] = f.reset_source;
  j["rolled_over"] = f.rolled_over;
  j["last_sample_ts"] = opt(f.last_sample_ts);
  j["rate"] = f.rate;
  j["rate_active"] = f.rate_active;
  j["rate_wall"] = f.rate_wall;
  j["rate_avg"] = opt(f.rate_avg);
  j["rate_basis"] = f.rate_basis;
  j["confidence"] = f.confidence;
  j["projected_at_reset"] = opt(f.projected_at_reset);
  j["projected_calibrated"] = opt(f.projected_calibrated);
  j["notify"] = f.notify;
  j["exhaust_at"] = opt(f.exhaust_at);
  j["runway_ratio"] = opt(f.runway_ratio);
  j["safe_rate"] = opt(f.safe_rate);
  j["pace"] = opt(f.pace);
  j["level"] = text(f.level);
  j["exhausted"] = f.exhausted;
  j["overage"] = f.overage ? f.overage->to_json() : Json(nullptr);
  j["hit_at"] = opt(f.hit_at);
  j["credits_past_limit"] = opt(f.credits_past_limit);
  j["overshoot_pct"] = opt(f.overshoot_pct);
  j["reasons"] = f.reasons;
  j["advice"] = f.advice;
  return j;
}

ActiveRate active_rate(const std::vector<Reading>& readings, double now, double lookback_s,
                       double idle_s) {
  const double bound = now - lookback_s;
  // The binary search needs readings in ascending time.
  auto it = std::lower_bound(readings.begin(), readings.end(), bound,
                             [](const Reading& r, double t) { return r.ts < t; });
  // The newest reading before the bound opens the first interval.
  if (it != readings.begin()) --it;
  double gain = 0, active = 0;
  for (auto a = it; a != readings.end() && a + 1 != readings.end(); ++a) {
    const Reading& b = *(a + 1);
    double step = b.ts - a->ts;
    // Readings with the same or an earlier time add neither gain nor active time.
    if (step <= 0) continue;
    // Only rises count, so a drop at a reset does not cancel earlier use.
    gain += std::max(0.0, b.used_pct - a->used_pct);
    // A gap longer than idle_s counts as only idle_s of activity, so idle stretches do not dilute
    // the rate.
    active += std::min(step, idle_s);
  }
  // Rises of 2 and 3 points over three 300 s steps give 5 points in 900 s, 20 %/h; under 180 s of
  // activity the rate is 0.
  double rate = (active < 180 || gain <= 0) ? 0.0 : gain / (active / 3600);
  return {rate, active, gain};
}

WallRate wall_rate(const std::vector<Reading>& readings, double now, double max_span_s) {
  auto it = std::lower_bound(readings.begin(), readings.end(), now - max_span_s,
                             [](const Reading& r, double t) { return r.ts < t; });
  // Fewer than two readings inside the span give no rate.
  if (readings.end() - it < 2) return {0.0, 0.0};
  // The span runs to `now`, not to the last reading, so quiet time after it lowers the rate.
  double span = now - it->ts;
  double gain = 0;
  for (auto a = it; a + 1 != readings.end(); ++a)
    gain += std::max(0.0, (a + 1)->used_pct - a->used_pct);
  return {span > 0 ? gain / (span / 3600) : 0.0, span};
}

Json Drop::to_json() const {
  Json j = Json::object();
  j["t"] = t;
  j["t_lo"] = t_lo;
  j["from"] = from;
  j["to"] = to;
  j["reported_resets_at"] = opt(reported_resets_at);
  return j;
}

std::vector<Drop> find_drops(const std::vector<Reading>& readings, double min_drop) {
  std::vector<Drop> out;
  for (size_t i = 1; i < readings.size(); ++i) {
    const Reading& a = readings[i - 1];
    const Reading& b = readings[i];
    // A drop needs a fall of at least min_drop points between neighbouring readings; the reset
    // time of the reading before it is kept.
    if (b.used_pct <= a.used_pct - min_drop)
      out.push_back({b.ts, a.ts, a.used_pct, b.used_pct, a.resets_at});
  }
  return out;
}

std::optional<ObservedReset> observed_reset(const std::vector<Reading>& readings, double nominal_s,
                                            double now, double min_drop) {
  std::vector<double> ts;
  for (const Drop& d : find_drops(readings, min_drop))
    if (d.t - d.t_lo < TIGHT_DROP_S) ts.push_back(d.t);
  // At least four drops are needed, giving three intervals.
  if (ts.size() < 4) return std::nullopt;
  std::vector<double> iv;
  for (size_t i = 1; i < ts.size(); ++i) iv.push_back(ts[i] - ts[i - 1]);
  std::vector<double> sorted = iv;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  // A median under a fifth of the nominal length is rejected as not a reset cadence.
  if (median < 0.2 * nominal_s) return std::nullopt;
  double mean = 0;
  for (double x : iv) mean += x;
  mean /= static_cast<double>(n);
  double var = 0;
  for (double x : iv) var += (x - mean) * (x - mean);
  var /= static_cast<double>(n);
  // Population deviation over the median; more than 8 % spread means the drops are too irregular
  // to predict.
  double cv = std::sqrt(var) / median;
  if (cv > 0.08) return std::nullopt;
  double next = ts.back() + median;
  // Rolls forward by whole medians: last drop at 0, median 100, now 350 gives 100, then 300, then
  // 400.
  if (next <= now) next += std::floor((now - next) / median) * median;
  while (next <= now) next += median;
  return ObservedReset{next, median, static_cast<int>(n), cv};
}

Overage overage_state(store::Store& st, const std::string& provider) {
  if (provider == "codex") {
    auto balance_row = st.latest_credit("codex", "balance");
    auto has_row = st.latest_credit("codex", "has_credits");
    if (!balance_row && !has_row) return {std::nullopt, "no credit info seen yet"};
    std::optional<double> balance = balance_row ? balance_row->second : std::nullopt;
    bool has = has_row && has_row->second == 1.0;
    bool unlimited = credit_value(st, "codex", "unlimited") == 1.0;
    // Credits are usable when unlimited, or when credits are present and the balance read is above
    // zero.
    bool available = (has || unlimited) && (unlimited || (balance && *balance > 0));
    return {available, balance ? "credits balance " + fixed(*balance, 2) : "credits present"};
  }
  if (provider == "claude") {
    auto enabled = credit_value(st, "claude", "extra_enabled");
    // No stored extra-usage flag means the state is unknown, not off.
    if (!enabled) {
      return {std::nullopt,
              "extra usage unknown: run `quelm poll-claude` or check Settings > Usage on "
              "claude.ai"};
    }
    if (*enabled == 0) return {false, "extra usage off"};
    if (credit_value(st, "claude", "extra_blocked") == 1.0)
      return {false, "extra-usage spend cap reached or disabled: hard stop at the plan limit"};
    std::string detail = "extra usage ON";
    auto used = credit_value(st, "claude", "extra_used");
    auto limit = credit_value(st, "claude", "extra_limit");
    if (used && limit) {
      const store::ClaudeMoney m = store::claude_money(st);
      detail += ", " + money(*used, m) + " used of " + money(*limit, m) + " (" +
                money(std::max(*limit - *used, 0.0), m) + " left)";
    }
    return {true, detail};
  }
  // Other providers have no overage information.
  return {std::nullopt, ""};
}

std::optional<std::pair<double, double>> credits_past_limit(store::Store& st,
                                                            const std::string& provider,
                                                            const std::string& win,
                                                            double resets_at, double until) {
  auto nom = nominal_hours(win);
  // Only codex windows of known length are scored past their limit.
  if (provider != "codex" || !nom) return std::nullopt;
  const auto first_hit = store::first_reading_at_limit(
      st, provider, win, resets_at - *nom * 3600 - store::RESET_TOL, resets_at - store::RESET_TOL,
      resets_at + store::RESET_TOL, money::HIT);
  if (!first_hit) return std::nullopt;
  const double hit = *first_hit;
  // Credits after the reset belong to the next window, so the count stops at the reset.
  until = std::min(until, resets_at);
  double credits = 0;
  for (const auto& u : money::credit_uses(st, provider, until, 50, until - hit + 600)) {
    // Uses from a minute before the hit up to `until` are summed.
    if (u.is_use() && u.ts >= hit - 60 && u.ts <= until) credits += u.amount;
  }
  return std::make_pair(hit, credits);
}

std::optional<double> overshoot_past_limit(store::Store& st, const std::string& provider,
                                           const std::string& win, double resets_at, double hit,
                                           double until) {
  auto nom = nominal_hours(win);
  if (provider != "codex" || !nom) return std::nullopt;
  double start = resets_at - *nom * 3600;
  until = std::min(until, resets_at);
  // The weighted use after the hit as a share of the use before it: 200 before and 30 after give
  // 15 %.
  double before = money::codex_weighted(st, start, hit);
  // The tiny offset keeps the hit instant out of the after sum.
  double after = money::codex_weighted(st, hit + 0.000001, until);
  if (before <= 0 || after <= 0) return std::nullopt;
  return 100 * after / before;
}

double reach_s(const std::string& win, ResetMode reset_mode) {
  // Learning from drops needs many cycles, so those modes read 30 days of readings.
  if (reset_mode != ResetMode::Reported) return OBSERVED_REACH_S;
  // At least two nominal windows, so a 7d window reads 14 days when that exceeds WALL_MAX_S.
  return std::max(WALL_MAX_S, 2 * nominal_hours(win).value_or(168.0) * 3600);
}

std::optional<WindowForecast> forecast_window(store::Store& st, const std::string& provider,
                                              const std::string& win, double now,
                                              ResetMode reset_mode,
                                              const std::vector<Reading>* samples,
                                              bool with_overage, store::Readings which) {
  const auto nom = nominal_hours(win);
  const bool learn = reset_mode != ResetMode::Reported;
  const double reach = reach_s(win, reset_mode);
  const std::vector<Reading> rows =
      window_readings(st, provider, win, now, reach, learn, samples, which);
  // Without any reading in reach there is no forecast.
  if (rows.empty()) return std::nullopt;

  WindowForecast f;
  f.provider = provider;
  f.win = win;
  f.now = now;
  f.last_sample_ts = rows.back().ts;
  f.used = rows.back().used_pct;
  // Used and reset both come from the newest reading only.
  f.resets_at = rows.back().resets_at;
  // Without overage the default Overage is kept, so classify treats overage as off.
  f.overage = with_overage ? overage_state(st, provider) : Overage{};
  if (learn && nom) learn_reset(f, rows, *nom, reset_mode == ResetMode::Observed);
  // A rolled-over window returns with used at 0 and no rate or level computed.
  if (roll_over(f)) return f;

  // The order matters: project reads the rate, classify reads the projection.
  choose_rate(f, rows, nom);
  project(f);
  classify(f);
  if (with_overage) {
    past_limit(st, f);
    // Calibration history is quoted only for Warn or worse.
    if (f.level >= Level::Warn) calibration_quote(st, f);
  }
  return f;
}

std::optional<WindowForecast> forecast_window_brief(store::Store& st, const std::string& provider,
                                                    const std::string& win, double now,
                                                    ResetMode reset_mode, store::Readings which) {
  const auto nom = nominal_hours(win);
  // The brief path only covers short windows in Reported mode; all others get the full forecast.
  if (reset_mode != ResetMode::Reported || !nom || *nom > 24)
    return forecast_window(st, provider, win, now, reset_mode, nullptr, true, which);
  const double reach = std::max(WALL_MAX_S, 2 * *nom * 3600);
  // Reads only the short lookback plus the newest reading before it, which active_rate uses to
  // open its first interval.
  const double bound = now - LOOKBACK_SHORT_S;
  std::vector<Reading> recent;
  if (auto before =
          store::newest_limit_reading_before(st, provider, win, now - reach, bound, which))
    recent.push_back(*before);
  auto rest = store::limit_readings(st, provider, win, bound, which);
  recent.insert(recent.end(), rest.begin(), rest.end());
  return forecast_window(st, provider, win, now, reset_mode, &recent);
}

std::vector<WindowForecast> forecast_all(store::Store& st, double now, ResetMode reset_mode,
                                         double max_age_days, bool brief) {
  std::vector<WindowForecast> out;
  // Only windows with readings within max_age_days are forecast.
  for (const auto& [provider, win] : st.windows(now - max_age_days * 86400)) {
    auto f = brief ? forecast_window_brief(st, provider, win, now, reset_mode)
                   : forecast_window(st, provider, win, now, reset_mode);
    if (f) out.push_back(std::move(*f));
  }
  // Runs after all forecasts, since it compares levels across providers.
  cross_provider_advice(out);
  return out;
}

}  // namespace quelm::forecast
