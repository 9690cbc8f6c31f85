// The Codex credit ledger: turns the noisy series of credit balances that
// Codex logs (several sessions side by side, each repeating the balance as of
// its own last turn) into the few facts the rest of the program needs: the
// current balance, the spending rate of the last hour, the recent spending
// episodes and inferred top-ups, and the credit cost of Codex tokens.
//
// It reads only the store, so the forecaster (which estimates the credits
// spent past a Codex limit) may use it. Every function is a read as of `now`.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace quelm::money {

// Credit weight of a Codex output token and of a cached input token, relative
// to a fresh input token.
inline constexpr double CODEX_OUT_W = 6.0;
inline constexpr double CODEX_CACHE_W = 0.1;
// Least spending episodes, and least credits in them, for a pooled rate.
inline constexpr int CODEX_RATE_MIN_EPISODES = 10;
inline constexpr double CODEX_RATE_MIN_CREDITS = 100.0;
// A window reading at or above this percent counts as being at the limit.
inline constexpr double HIT = 99.0;

// One entry of the ledger: a spending episode ("use": credits spent from `ts`
// to `end`, `balance` after it) or an inferred top-up ("reload": credits
// added at `ts`, `end` equal to `ts`).
struct CreditUse {
  std::string kind;  // "use" or "reload"
  double ts = 0;
  double end = 0;
  double amount = 0;  // spent (use) or added (reload)
  double balance = 0;
  bool is_use() const { return kind == "use"; }
  // {"kind", "ts", "end", "spent"|"added", "balance"}
  Json to_json() const;
};

struct Burn {
  double per_hour;
  double balance;
};

// Weighted Codex tokens of events with start <= ts <= end:
// input + CODEX_OUT_W * output + CODEX_CACHE_W * cache_read.
double codex_weighted(store::Store& st, double start, double end);

// Credits per weighted token learned from spending episodes that happened
// while a Codex window was at its limit (only then is every token paid with
// credits), and the number of episodes counted. The rate is absent until
// enough episodes and credits have been seen.
std::pair<std::optional<double>, int> codex_credit_rate(store::Store& st, double now,
                                                        double reach = 7776000);

// The lowest balance reading in the last `span` seconds (a balance only falls
// through spending, while idle sessions repeat older, higher values); with
// none there the newest balance; else absent.
std::optional<double> credit_floor(store::Store& st, const std::string& provider, double now,
                                   double span = 300);

// Credits spent per hour over the last `horizon` seconds, and the current
// (envelope) balance; absent with fewer than two readings or under ten
// minutes of them.
std::optional<Burn> credit_burn(store::Store& st, const std::string& provider, double now,
                                double horizon = 3600);

// The last `n` spending episodes (falls of the balance at most `gap` seconds
// apart merged into one) plus a top-up just before the oldest of them, newest
// first. A rise of the balance counts as a top-up only once it has held for
// `confirm` seconds; it is dated at the first reading of the higher balance.
std::vector<CreditUse> credit_uses(store::Store& st, const std::string& provider, double now,
                                   size_t n = 3, double reach = 2592000, double gap = 600,
                                   double confirm = 1800);

// `n` for every episode in reach.
inline constexpr size_t ALL = std::numeric_limits<size_t>::max();

}  // namespace quelm::money
