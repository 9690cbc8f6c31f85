/*
 * Scores the forecaster against its own history for the audit page. audit_data replays the
 * forecaster over stored windows and summarizes the results two ways: per checkpoint and per
 * window. It also counts scored and logged live forecasts. api_audit serves that through one
 * process-wide AuditCache, so the full replay runs at most once per TTL however often the page
 * asks.
 */
#include "quelm/dashboard/audit_view.hpp"

#include "quelm/forecast/audit.hpp"
#include "quelm/forecast/audit_report.hpp"
#include "quelm/store/forecast_queries.hpp"

namespace quelm::dashboard::api {

Json audit_data(store::Store& st, double now) {
  namespace audit = forecast::audit;
  audit::Backtest bt = audit::backtest(st, now);
  const std::vector<Json> rows = audit::summarize(bt.records);
  Json by_fraction = Json::array(), combined = Json::array();
  for (const Json& r : rows) by_fraction.push_back(r);
  // Passing false gives the per-window summary for "combined"; the default call above gives the
  // per-checkpoint "rows".
  for (const Json& r : audit::summarize(bt.records, false)) combined.push_back(r);
  const size_t live = audit::live_records(st, now).size();
  Json calibration = st.kv_get("calibration", Json::object());
  // A stored calibration that is not an object is shown as {}.
  if (!calibration.is_object()) calibration = Json::object();
  return Json{{"windows", bt.instances},
              {"forecasts", bt.records.size()},
              {"rows", std::move(by_fraction)},
              {"combined", std::move(combined)},
              {"verdict", audit::verdict(rows)},
              {"confidence", audit::confidence_table(bt.records)},
              {"live_scored", live},
              {"live_logged", store::forecast_log_extent(st).rows},
              {"calibration", std::move(calibration)}};
}

Json AuditCache::get(double now, const std::function<Json()>& compute) {
  std::lock_guard<std::mutex> lock(mu_);
  // It recomputes when nothing is kept, when the kept answer is over AUDIT_TTL_S old, or when now
  // is earlier than its time. Example: kept at 1000 and asked at 1700 gives an age of 700 > 600,
  // so it recomputes.
  if (!kept_ || now - kept_->first > AUDIT_TTL_S || now < kept_->first) {
    // Dropping the old answer before computing means a throwing compute leaves nothing kept.
    kept_.reset();
    kept_.emplace(now, compute());
  }
  return kept_->second;
}

Json api_audit(store::Store& st, double now) {
  // One cache per process. It is keyed only by time, not by the store passed in.
  static AuditCache cache;
  return cache.get(now, [&] { return audit_data(st, now); });
}

}  // namespace quelm::dashboard::api
