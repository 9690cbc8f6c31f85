#include "quelm/money/ledger.hpp"

#include <algorithm>
#include <deque>

#include "quelm/store/money_queries.hpp"

namespace quelm::money {

namespace {

// The envelope looks back this far: parallel sessions repeat an older
// balance for a few minutes at most.
constexpr double ENVELOPE_S = 300;
// Balance changes smaller than this are rounding noise, not spending.
constexpr double TOL = 0.005;
// Episodes smaller than this are not worth reporting.
constexpr double MIN_SPENT = 0.05;

using Reading = store::CreditReading;  // (ts, balance)

// A running minimum over the readings of the last ENVELOPE_S seconds (the
// newest reading included), kept as a monotonic queue of indices.
class Envelope {
 public:
  explicit Envelope(const std::vector<Reading>& r) : r_(r) {}
  double push(size_t i) {
    while (!q_.empty() && r_[q_.back()].second >= r_[i].second) q_.pop_back();
    q_.push_back(i);
    while (r_[q_.front()].first < r_[i].first - ENVELOPE_S) q_.pop_front();
    return r_[q_.front()].second;
  }
  void clear() { q_.clear(); }

 private:
  const std::vector<Reading>& r_;
  std::deque<size_t> q_;
};

std::vector<double> envelope(const std::vector<Reading>& r) {
  Envelope env(r);
  std::vector<double> out;
  out.reserve(r.size());
  for (size_t i = 0; i < r.size(); ++i) out.push_back(env.push(i));
  return out;
}

// Falls of the envelope below the low-water mark are uses; a rise above it
// becomes a reload once it has held for `confirm` seconds, dated back to the
// first reading of the higher balance, and the readings after that reading
// are walked again so that their falls count from the new mark.
std::vector<CreditUse> walk(const std::vector<Reading>& r, double confirm) {
  std::vector<CreditUse> out;
  Envelope env(r);
  double mark = 0;
  std::optional<double> rise;
  for (size_t i = 0; i < r.size(); ++i) {
    const double ts = r[i].first;
    const double e = env.push(i);
    if (i == 0) {
      mark = e;
    } else if (e < mark - TOL) {
      out.push_back({"use", ts, ts, mark - e, e});
      mark = e;
      rise.reset();
    } else if (e > mark + TOL) {
      if (!rise) rise = ts;
      if (ts - *rise >= confirm) {
        size_t j = i;
        while (j > 0 && r[j - 1].second > mark + TOL) --j;
        out.push_back({"reload", r[j].first, r[j].first, r[j].second - mark, r[j].second});
        mark = r[j].second;
        rise.reset();
        env.clear();
        env.push(j);
        i = j;  // the loop continues with the reading right after j
      }
    } else {
      rise.reset();
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CreditUse& a, const CreditUse& b) { return a.ts < b.ts; });
  return out;
}

std::vector<CreditUse> merge(const std::vector<CreditUse>& raw, double gap) {
  std::vector<CreditUse> out;
  for (const CreditUse& it : raw) {
    if (it.is_use() && !out.empty() && out.back().is_use() && it.ts - out.back().end <= gap) {
      CreditUse& m = out.back();
      m.amount += it.amount;
      m.end = it.ts;
      m.balance = it.balance;
    } else {
      out.push_back(it);
      out.back().end = it.ts;
    }
  }
  return out;
}

}  // namespace

Json CreditUse::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["ts"] = ts;
  j["end"] = end;
  j[is_use() ? "spent" : "added"] = amount;
  j["balance"] = balance;
  return j;
}

double codex_weighted(store::Store& st, double start, double end) {
  const store::CodexTokenTotals t = store::codex_token_totals(st, start, end);
  return t.input + CODEX_OUT_W * t.output + CODEX_CACHE_W * t.cache_read;
}

std::optional<double> credit_floor(store::Store& st, const std::string& provider, double now,
                                   double span) {
  if (auto low = store::lowest_balance(st, provider, now - span, now)) return low;
  return store::newest_balance(st, provider, now);
}

std::optional<Burn> credit_burn(store::Store& st, const std::string& provider, double now,
                                double horizon) {
  auto r = store::balance_readings(st, provider, now - horizon - ENVELOPE_S, now);
  if (r.size() < 2) return std::nullopt;
  auto env = envelope(r);
  size_t first = 0;
  while (first < r.size() && r[first].first < now - horizon) ++first;
  if (first == r.size()) first = 0;
  const size_t last = r.size() - 1;
  const double span = r[last].first - r[first].first;
  if (span < 600) return std::nullopt;
  double spent = 0;
  for (size_t i = std::max<size_t>(first, 1); i <= last; ++i)
    spent += std::max(0.0, env[i - 1] - env[i]);
  return Burn{spent / (span / 3600), env[last]};
}

std::vector<CreditUse> credit_uses(store::Store& st, const std::string& provider, double now,
                                   size_t n, double reach, double gap, double confirm) {
  auto r = store::balance_readings(st, provider, now - reach, now);
  if (r.size() < 2) return {};
  auto items = merge(walk(r, confirm), gap);
  items.erase(std::remove_if(items.begin(), items.end(),
                             [](const CreditUse& u) { return u.is_use() && u.amount < MIN_SPENT; }),
              items.end());
  // Index of the oldest use that is kept.
  size_t kept = 0;
  std::optional<size_t> first;
  for (size_t i = items.size(); i-- > 0 && kept < n;) {
    if (items[i].is_use()) {
      ++kept;
      first = i;
    }
  }
  if (!first) return {};
  size_t from = *first;
  if (from > 0 && !items[from - 1].is_use()) --from;
  return std::vector<CreditUse>(items.rbegin(), items.rend() - static_cast<std::ptrdiff_t>(from));
}

std::pair<std::optional<double>, int> codex_credit_rate(store::Store& st, double now,
                                                        double reach) {
  auto uses = credit_uses(st, "codex", now, ALL, reach);
  std::vector<std::string> wins;
  for (const auto& [p, w] : st.windows(now - reach - 1000))
    if (p == "codex") wins.push_back(w);
  auto at_limit = [&](double start) {
    for (const std::string& w : wins)
      if (store::codex_window_reached(st, w, start - 900, start + 60, HIT)) return true;
    return false;
  };
  double credits = 0, weighted = 0;
  int count = 0;
  for (const CreditUse& u : uses) {
    if (!u.is_use() || u.amount < MIN_SPENT) continue;
    double w = at_limit(u.ts) ? codex_weighted(st, u.ts - 600, u.end + 60) : 0;
    if (w > 0) {
      credits += u.amount;
      weighted += w;
      ++count;
    }
  }
  if (count >= CODEX_RATE_MIN_EPISODES && credits >= CODEX_RATE_MIN_CREDITS)
    return {credits / weighted, count};
  return {std::nullopt, count};
}

}  // namespace quelm::money
