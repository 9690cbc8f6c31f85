// The statements of the command line's own commands (rebuild, status,
// runway, tokens, watch, redeem-codex).
//
// Tables: limit_samples, credit_samples, token_events, event_meta,
// file_offsets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/store/db.hpp"

namespace quelm::store {

// A page cache of 16 MB for a command that forecasts every window: each
// window's forecast reads the same days of limit_samples.
void enlarge_page_cache(Store& st);

// Deletes what the log files gave (Codex readings and credit balances, every
// token event with its metadata, every read offset), so that a re-read makes
// it again. Claude's readings come from the hook and the poller and stay.
// Runs inside the caller's transaction.
void delete_log_derived_rows(Store& st);

struct SampleCount {
  std::string provider;
  std::string win;
  int64_t count = 0;
};

// Readings per window, by provider and window.
std::vector<SampleCount> limit_sample_counts(Store& st);

// Token sums of one group of token_events (joined with event_meta).
struct TokenGroupSums {
  // The group: the model (empty when unknown), the project ("(unknown)" when
  // unknown) or the session id (absent when unknown).
  std::optional<std::string> key;
  int64_t input = 0, cache_read = 0, cache_write = 0, output = 0;
  std::optional<std::string> project;  // by session only: the session's project
};

// Token sums of `provider` since `since`, grouped by `by` ("model",
// "project" or "session"), ordered by the group. One provider a call keeps
// the query on the (provider, ts) index.
std::vector<TokenGroupSums> token_sums_by(Store& st, const std::string& provider, double since,
                                          const std::string& by);

// Tokens per provider (input, cache and output together) with from < ts <= to,
// by provider.
std::vector<std::pair<std::string, double>> token_totals_between(Store& st, double from, double to);

struct UsageReading {
  double used_pct = 0;
  std::optional<double> resets_at;
};

// The newest Codex reading of window `win` taken at or after `since`.
std::optional<UsageReading> newest_codex_reading(Store& st, const std::string& win, double since);

}  // namespace quelm::store
