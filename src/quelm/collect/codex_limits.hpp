// Codex rate limits: what a rate-limits object says (quota readings of its
// windows and, for the main limit, credit readings), read from a Json value
// (rollout snake_case or app-server camelCase) or straight from JSON text, as
// the rollout reader does, and stored.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::collect {

// What a Codex rate-limits object says, apart from its time: the quota
// readings of its windows and, for the main limit with a credits object, the
// credit readings.
struct CodexLimits {
  struct Window {
    std::string win;
    double used_pct;
    std::optional<double> resets_at;
  };
  std::vector<Window> windows;
  bool credits = false;  // has_credits, unlimited and reached are recorded
  std::optional<double> balance;
  double has_credits = 0, unlimited = 0, reached = 0;
};

// Reads a rate-limits object (rollout snake_case or app-server camelCase).
CodexLimits codex_limits(const Json& rate_limits);
// The same from the object's JSON text, as the log reader does it: common
// shapes are read in one pass of the JSON parser, anything unusual through
// codex_limits. Absent when the text is not a JSON object.
std::optional<CodexLimits> codex_limits_text(std::string_view text);

// codex_limits_text for text that lies in a buffer with `cap` readable bytes
// from its start, at least the JSON parser's padding past its end, so that
// it is read in place; the parser is kept from call to call. One per thread.
class LimitsTextReader {
 public:
  LimitsTextReader();
  ~LimitsTextReader();
  LimitsTextReader(const LimitsTextReader&) = delete;
  LimitsTextReader& operator=(const LimitsTextReader&) = delete;

  // Absent when the text is not a JSON object. The text itself is not
  // checked to be one object only: the caller has taken it from a parsed line.
  std::optional<CodexLimits> read(const char* p, size_t n, size_t cap);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// Appends the credit readings of `l` at `ts` to `credits` in the order they
// are recorded; none unless the main limit has a credits object.
void append_credit_readings(double ts, const CodexLimits& l,
                            std::vector<store::CreditRow>& credits);

// A quota reading waiting to be judged in window-then-time order.
struct DeferredReading {
  std::string win;
  double ts;
  double used_pct;
  std::optional<double> resets_at;
  std::string source;
};

// Stores the windows of a Codex rate-limits object (rollout snake_case or
// app-server camelCase) and, for the main limit, its credit readings. With a
// deferral list the quota readings are appended to it instead of stored.
void record_codex_rate_limits(store::Store& st, double ts, const Json& rate_limits,
                              const std::string& source,
                              std::vector<DeferredReading>* deferred = nullptr);

}  // namespace quelm::collect
