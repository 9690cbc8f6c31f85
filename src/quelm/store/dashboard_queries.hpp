// The dashboard's own queries: token use by time bucket and by project.
//
// Tables: token_events, event_meta.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/store/db.hpp"

namespace quelm::store {

// Token sums of one (bucket, provider, model), buckets in local time.
struct TokenBucketSum {
  std::string bucket;  // "YYYY-MM-DD HH:00" by hour, "YYYY-MM-DD" by day
  std::string provider;
  std::optional<std::string> model;
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
};

// Token events since `since` summed per local hour (`by_hour`) or local day,
// provider and model; ordered by bucket, then provider. The buckets are made
// by SQLite, which follows TZ like the C library.
std::vector<TokenBucketSum> token_sums_by_bucket(Store& st, double since, bool by_hour);

// Tokens and distinct sessions of one project ("(unknown)" when the event has
// no project).
struct ProjectTokens {
  std::string provider;
  std::string project;
  int64_t tokens = 0;
  int64_t sessions = 0;
};

// The 12 (provider, project) pairs with the most tokens since `since`, most first.
std::vector<ProjectTokens> top_projects_by_tokens(Store& st, double since);

}  // namespace quelm::store
