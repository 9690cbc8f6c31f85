/*
 * Builds an hour-by-hour demand profile from priced token events and plays one week forward
 * against it. profile_of adds event costs into weekday-hour slots, scales them by kappa and
 * divides by the weeks observed; demand_profile loads the events and kappa from the store.
 * simulate_week walks from t0 to the weekly reset in steps of at most one hour, reading the
 * profile at each step's midpoint. Each step's demand is paid from quota first, and the rest goes
 * to credit or is counted as blocked.
 */
#include "quelm/money/simulation.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace quelm::money {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Amounts below this are rounding residue of the simulation, not money.
constexpr double EPS = 1e-9;
// Token events are grouped by quarter hours before their local hour is looked
// up: every time zone in use is offset from UTC by whole quarter hours, so all
// events of one quarter hour share their local weekday and hour.
constexpr double BUCKET_S = 900;

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Monday is slot 0 because tm_wday counts from Sunday: Sunday 14:00 gives ((0+6)%7)*24+14 = 158. A
// failed local-time conversion falls back to slot 0.
int _slot(double ts) {
  time_t t = static_cast<time_t>(std::floor(ts));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return ((tm.tm_wday + 6) % 7) * 24 + tm.tm_hour;
}

std::pair<std::optional<Profile>, double> profile_of(const PricedEvents& ev, double end,
                                                     double weeks, double kappa) {
  const double from = end - weeks * WEEK_S;
  Profile p{};
  std::optional<double> earliest;
  double bucket = -1;
  int slot = 0;
  for (const auto& r : ev.rows) {
    // The break assumes the rows are sorted by ascending ts; a row in range that comes after one
    // at or past end would be skipped.
    if (r.ts < from) continue;
    if (r.ts >= end) break;
    if (!earliest) earliest = r.ts;
    const double b = std::floor(r.ts / BUCKET_S);
    if (b != bucket) {
      bucket = b;
      slot = _slot(b * BUCKET_S);
    }
    p[static_cast<size_t>(slot)] += r.cost;
  }
  if (!earliest) return {std::nullopt, 0.0};
  // Divides by at least one week even with less history: with weeks=4 and the earliest event 10
  // days before end, observed = 10/7 ≈ 1.43.
  const double observed = std::clamp((end - *earliest) / WEEK_S, 1.0, std::max(weeks, 1.0));
  for (double& v : p) v = v * kappa / observed;
  return {p, observed};
}

std::pair<std::optional<Profile>, double> demand_profile(store::Store& st, double now, double end,
                                                         double weeks, const Kappa* k) {
  const PricedEvents ev = priced_events(st, end - weeks * WEEK_S, end);
  if (ev.rows.empty()) return {std::nullopt, 0.0};
  return profile_of(ev, end, weeks, k ? k->kappa : kappa(st, now).kappa);
}

Json WeekResult::to_json() const {
  Json j = Json::object();
  j["credit"] = credit;
  j["blocked"] = blocked;
  j["quota"] = quota;
  j["first_credit"] = opt(first_credit);
  j["cap_hit"] = opt(cap_hit);
  j["weekly_out"] = opt(weekly_out);
  j["windows_5h_capped"] = windows_5h_capped;
  return j;
}

WeekResult simulate_week(const WeekInput& in) {
  WeekResult r;
  r.credit = in.initial_credit;
  r.first_credit = in.first_credit;
  double spent_month = in.initial_credit;
  bool boundary_passed = !in.month_boundary || *in.month_boundary <= in.t0;
  std::optional<double> cap = in.cap_left;
  double qw = in.quota7, q5 = in.quota5, r5 = in.window5_end;
  bool capped = false;
  double t = in.t0;
  while (t < in.reset7) {
    double step = std::min(3600.0, in.reset7 - t);
    if (!boundary_passed) {
      const double mb = *in.month_boundary;
      // Shortens the step so it ends exactly at the month boundary; the next step then resets
      // spent_month and the cap.
      if (t < mb && mb < t + step) step = mb - t;
      if (t >= mb) {
        boundary_passed = true;
        spent_month = 0;
        cap = in.cap_full;
      }
    }
    const double d = in.profile[static_cast<size_t>(_slot(t + step / 2))] * in.scale * step / 3600;
    if (d > EPS) {
      // The 5-hour window renews only on the first demand after it ends, so idle hours do not
      // start new windows.
      if (in.per5 && t >= r5) {
        q5 = 100 * *in.per5;
        r5 = t + FIVE_H_S;
        capped = false;
      }
      const double room5 = in.per5 ? q5 : INF;
      // Takes quota up to the smaller of the 5-hour and weekly rooms: d=3, q5=1, qw=10 gives qf=1
      // and cf=2.
      const double qf = std::max(0.0, std::min({d, room5, qw}));
      const double cf = d - qf;
      qw -= qf;
      if (in.per5) q5 -= qf;
      r.quota += qf;
      if (cf > EPS) {
        if (in.per5 && q5 <= EPS && !capped) {
          ++r.windows_5h_capped;
          capped = true;
        }
        if (!r.first_credit) r.first_credit = t;
        if (in.enabled) {
          r.credit += cf;
          spent_month += cf;
          // The cap and weekly exhaustion are both stamped at the end of the step in which they
          // occur.
          if (!r.cap_hit && cap && spent_month >= *cap) r.cap_hit = t + step;
        } else {
          r.blocked += cf;
        }
      }
      if (qw <= EPS && !r.weekly_out) r.weekly_out = t + step;
    }
    t += step;
  }
  return r;
}

}  // namespace quelm::money
