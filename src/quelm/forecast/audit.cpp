/*
 * Scores the forecaster in two ways and stores a calibration. backtest cuts each ended window
 * instance at fixed fractions, reruns forecast_window on only the readings visible then, and
 * compares the projection with the instance's peak. live_records scores projections that
 * log_forecasts wrote earlier against the peaks of windows that have since reset. Both build
 * Records through make_rec, which summarize turns into error, precision and recall rows and
 * calibrate turns into per-window hit shares.
 */
#include "quelm/forecast/audit.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "quelm/store/forecast_queries.hpp"

namespace quelm::forecast::audit {

namespace {

// Mean of values, absent for none.
std::optional<double> mean(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Readings must be in time order; a reading joins the open instance when its reset moment is
// within RESET_TOL of that instance's first one. Example: reset moments R, R, none, R give two
// instances.
std::vector<Instance> instances(const std::vector<forecast::Reading>& rs) {
  std::vector<Instance> out;
  bool open = false;
  for (size_t i = 0; i < rs.size(); ++i) {
    const auto& r = rs[i];
    if (!r.resets_at) {
      open = false;  // a reading without a reset moment closes the instance
      continue;
    }
    if (open && std::fabs(*r.resets_at - out.back().resets_at) <= store::RESET_TOL) {
      out.back().last = i;
    } else {
      out.push_back({*r.resets_at, i, i});
      open = true;
    }
  }
  return out;
}

Record make_rec(const std::string& provider, const std::string& win, double frac, double t,
                double resets_at, double length_s, double used, double model, double actual,
                const std::string& conf, const std::string& basis) {
  // Takes the window to start at resets_at − length_s; the floor keeps a t at or before the start
  // from dividing by zero. Example: a 5-hour window with 30% used at 2.5 hours gives elapsed 0.5
  // and avg 60.
  double elapsed = std::max((t - (resets_at - length_s)) / length_s, 1e-9);
  double avg = elapsed < 0.05 ? used : used / elapsed;
  return Record{provider, win, frac, used, model, avg, used, actual, actual >= HIT, conf, basis};
}

Backtest backtest(store::Store& st, double now, const std::optional<std::string>& provider,
                  const std::vector<double>& fractions, ResetMode reset_mode) {
  Backtest out;
  for (const auto& [prov, win] : st.windows()) {
    auto hours = forecast::nominal_hours(win);
    if (!hours || (provider && *provider != prov)) continue;
    const double length = *hours * 3600;
    const double reach = forecast::reach_s(win, reset_mode);
    std::vector<forecast::Reading> rs = st.limit_samples(prov, win);
    for (const Instance& inst : instances(rs)) {
      if (!(inst.resets_at < now - store::RESET_TOL)) continue;
      // The highest reading in the instance; the instance is counted even if no checkpoint yields
      // a record.
      double actual = 0;
      for (size_t i = inst.first; i <= inst.last; ++i) actual = std::max(actual, rs[i].used_pct);
      ++out.instances;
      for (double fr : fractions) {
        double t = inst.resets_at - length + fr * length;
        // Index of the first reading after t, so cut − 1 is the newest reading a forecaster at t
        // could see; this needs readings sorted by ts.
        size_t cut = static_cast<size_t>(
            std::upper_bound(rs.begin(), rs.end(), t,
                             [](double x, const forecast::Reading& r) { return x < r.ts; }) -
            rs.begin());
        // Skips a checkpoint whose last visible reading lies outside this instance or is already
        // at HIT, leaving nothing to predict.
        if (cut == 0 || cut - 1 < inst.first || cut - 1 > inst.last || rs[cut - 1].used_pct >= HIT)
          continue;
        // Only the readings in the forecast's reach: it would drop the older
        // ones itself, after a copy that grows with the whole history.
        const auto end = rs.begin() + static_cast<long>(cut);
        const auto from =
            std::lower_bound(rs.begin(), end, t - reach,
                             [](const forecast::Reading& r, double x) { return r.ts < x; });
        std::vector<forecast::Reading> upto(from, end);
        auto f = forecast::forecast_window(st, prov, win, t, reset_mode, &upto, false);
        if (!f || f->rolled_over || !f->projected_at_reset || !f->used) continue;
        out.records.push_back(make_rec(prov, win, fr, t, inst.resets_at, length, *f->used,
                                       *f->projected_at_reset, actual, f->confidence,
                                       f->rate_basis));
      }
    }
  }
  return out;
}

int log_forecasts(store::Store& st, const std::vector<forecast::WindowForecast>& forecasts,
                  double now, double min_interval) {
  int written = 0;
  for (const auto& f : forecasts) {
    if (f.rolled_over || !f.resets_at || !f.projected_at_reset || !f.used) continue;
    std::string key = "flog:" + f.provider + ":" + f.win;
    // The last log time per window sits in kv "flog:{provider}:{win}"; a missing one counts as 0,
    // so the first forecast is always logged.
    double last = json::number(st.kv_get(key, 0)).value_or(0);
    if (now - last < min_interval) continue;
    st.begin();
    store::insert_forecast_log(st, {now, f.provider, f.win, *f.resets_at, *f.used,
                                    *f.projected_at_reset, f.rate, f.confidence, text(f.level)});
    st.kv_set(key, now);
    ++written;
  }
  st.commit();
  return written;
}

namespace {

// The highest reading whose reset moment lies within RESET_TOL of `resets`,
// from a window's peaks by reset moment (a few entries per window instance).
std::optional<double> final_value(const std::vector<std::pair<double, double>>& peaks,
                                  double resets) {
  std::optional<double> out;
  // Peaks must be sorted by reset moment; the scan covers only entries within RESET_TOL on either
  // side of resets.
  auto it = std::lower_bound(peaks.begin(), peaks.end(), resets - store::RESET_TOL,
                             [](const auto& p, double x) { return p.first < x; });
  for (; it != peaks.end() && it->first <= resets + store::RESET_TOL; ++it)
    out = std::max(out.value_or(it->second), it->second);
  return out;
}

}  // namespace

std::vector<Record> live_records(store::Store& st, double now) {
  std::vector<Record> out;
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<double, double>>> peaks;
  for (const auto& row : store::forecast_log_reset_before(st, now - store::RESET_TOL)) {
    const double ts = row.ts, resets = row.resets_at, used = row.used, projected = row.projected;
    const std::string &prov = row.provider, &win = row.win, &conf = row.confidence;
    auto hours = forecast::nominal_hours(win);
    if (!hours || used >= HIT) continue;
    auto key = std::make_pair(prov, win);
    auto it = peaks.find(key);
    if (it == peaks.end())
      it = peaks.emplace(key, store::limit_peaks_by_reset(st, prov, win)).first;
    std::optional<double> actual = final_value(it->second, resets);
    if (!actual) continue;
    double length = *hours * 3600;
    double frac = (ts - (resets - length)) / length;
    // Drops rows logged in the first or last tenth of the window and snaps the rest to the nearest
    // checkpoint, ties going lower: 0.62 and 0.625 give 0.5, and 0.63 gives 0.75.
    if (frac < 0.1 || frac > 0.9) continue;
    double best = FRACTIONS[0];
    for (double f : FRACTIONS)
      if (std::fabs(f - frac) < std::fabs(best - frac)) best = f;
    out.push_back(
        make_rec(prov, win, best, ts, resets, length, used, projected, *actual, conf, ""));
  }
  return out;
}

std::vector<Json> summarize(const std::vector<Record>& records, bool by_fraction) {
  using Key = std::tuple<std::string, std::string, double>;
  std::map<Key, std::vector<const Record*>> groups;
  for (const auto& r : records)
    groups[{r.provider, r.win, by_fraction ? r.frac : 0.0}].push_back(&r);
  std::vector<Json> rows;
  for (const auto& [key, recs] : groups) {
    Json row = Json::object();
    row["provider"] = std::get<0>(key);
    row["win"] = std::get<1>(key);
    if (by_fraction) row["frac"] = std::get<2>(key);
    int hits = 0;
    for (const Record* r : recs) hits += r->hit;
    row["n"] = recs.size();
    row["hits"] = hits;
    const std::pair<const char*, double Record::*> preds[] = {
        {"model", &Record::model}, {"avg", &Record::avg}, {"none", &Record::none}};
    for (const auto& [pred, field] : preds) {
      std::vector<double> errs;
      int calls = 0, true_calls = 0;
      for (const Record* r : recs) {
        const double v = r->*field;
        // Predictions above 100 are scored as 100, so overshooting past the limit costs nothing;
        // 100 or more counts as a "will hit" call.
        errs.push_back(std::fabs(std::min(v, 100.0) - r->actual));
        if (v >= 100) {
          ++calls;
          true_calls += r->hit;
        }
      }
      row[std::string("mae_") + pred] = opt(mean(errs));
      // Precision is the share of calls that came true and recall is the share of hits that were
      // called, each null on a zero denominator: 4 calls, 3 true, 5 hits give 0.75 and 0.6.
      row[std::string("p_") + pred] =
          calls ? Json(static_cast<double>(true_calls) / calls) : Json(nullptr);
      row[std::string("r_") + pred] =
          hits ? Json(static_cast<double>(true_calls) / hits) : Json(nullptr);
    }
    std::vector<double> bias;
    // Positive bias means the capped model projection overshot the final value on average.
    for (const Record* r : recs) bias.push_back(std::min(r->model, 100.0) - r->actual);
    row["bias_model"] = opt(mean(bias));
    rows.push_back(row);
  }
  return rows;
}

Json calibrate(store::Store& st, double now, const std::vector<Record>* records) {
  Backtest bt;
  // Without the caller's records, it runs the full backtest itself.
  if (!records) {
    bt = backtest(st, now, std::nullopt, FRACTIONS, ResetMode::Reported);
    records = &bt.records;
  }
  std::map<std::string, std::vector<const Record*>> groups;
  for (const auto& r : *records) groups[r.provider + ":" + r.win].push_back(&r);
  Json cal = Json::object();
  for (const auto& [key, recs] : groups) {
    int n_raw = 0, hit_raw = 0, n_shr = 0, hit_shr = 0;
    for (const Record* r : recs) {
      const double model = r->model, used = r->used;
      const bool hit = r->hit;
      if (model >= 100) {
        ++n_raw;
        hit_raw += hit;
      }
      // The calibrated call pulls the projection toward the current reading by SHRINK before
      // testing it: used 60 with model 120 counts only if SHRINK is at least 2/3.
      if (used + forecast::SHRINK * (model - used) >= 100) {
        ++n_shr;
        hit_shr += hit;
      }
    }
    cal[key] = Json{{"n_raw", n_raw},
                    {"p_raw", n_raw ? Json(static_cast<double>(hit_raw) / n_raw) : Json(nullptr)},
                    {"n_shr", n_shr},
                    {"p_shr", n_shr ? Json(static_cast<double>(hit_shr) / n_shr) : Json(nullptr)},
                    {"ts", now}};
  }
  // Replaces the whole stored map, so windows with no records this time lose their entry.
  st.kv_set("calibration", cal);
  st.kv_set("calibration_ts", now);
  st.commit();
  return cal;
}

bool calibration_due(store::Store& st, double now) {
  // A missing timestamp counts as 0, so calibration is due at first and then every
  // CALIBRATE_EVERY_S (12 hours).
  double last = json::number(st.kv_get("calibration_ts", 0)).value_or(0);
  return now - last > CALIBRATE_EVERY_S;
}

}  // namespace quelm::forecast::audit
