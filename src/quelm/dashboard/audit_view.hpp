// The self-audit for the dashboard: the backtest and live-log scores as data
// ("/api/audit"), and the cache that keeps one full backtest per 600 s per
// process, since the page asks every few seconds and a backtest replays the
// forecaster over every stored window.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::dashboard::api {

inline constexpr double AUDIT_TTL_S = 600;

// The audit computed afresh as of `now`: {windows, forecasts, rows (summary
// per checkpoint), combined (summary per window), verdict, confidence,
// live_scored, live_logged, calibration (the stored one, {} when none)}.
// Reads only, so a read-only store will do.
Json audit_data(store::Store& st, double now);

// One answer shared by every caller for AUDIT_TTL_S seconds. A caller that
// finds none, or one older than that (or from a later time than its `now`),
// runs `compute` while holding the lock, so callers arriving meanwhile wait
// and take that answer instead of computing again. When `compute` throws,
// nothing is kept and the error goes to that caller.
class AuditCache {
 public:
  Json get(double now, const std::function<Json()>& compute);

 private:
  std::mutex mu_;
  // When the kept answer was computed, and the answer.
  std::optional<std::pair<double, Json>> kept_;
};

// audit_data through the process's one AuditCache.
Json api_audit(store::Store& st, double now);

}  // namespace quelm::dashboard::api
