// The phone sync's reads of the store for the daily rollup. Tables:
// token_events, event_meta, limit_samples, credit_samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/store/db.hpp"

namespace quelm::store {

struct DayModelTokens {
  std::string provider;
  std::string model;  // empty when the model is unknown
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
};
// Token sums of start <= ts < end per provider and model, ordered by
// provider, then model.
std::vector<DayModelTokens> day_model_tokens(Store& st, double start, double end);

struct DayPeak {
  std::string provider;
  std::string win;
  double peak_pct = 0;
};
// The highest reading of start <= ts < end per provider and window, ordered
// by provider, then window.
std::vector<DayPeak> day_peaks(Store& st, double start, double end);

// The value of the newest credit reading of a provider and key stamped
// before `end`; absent when there is none (or its value is null).
std::optional<double> credit_before(Store& st, const std::string& provider, const std::string& key,
                                    double end);

struct DayProjectTokens {
  std::string provider;
  std::string project;  // the stored project folder, "(unknown)" without one
  int64_t tokens = 0;   // input + output + cache read + cache write
};
// Tokens of start <= ts < end per provider and project, largest first, at
// most `limit` rows.
std::vector<DayProjectTokens> day_project_tokens(Store& st, double start, double end, int limit);

}  // namespace quelm::store
