/*
 * Turns Claude token counts into list-price dollars and derives kappa, the ratio of the costs
 * sessions reported to the same sessions at list prices. A model name maps to a family by
 * substring, the family maps to a row of PRICES, and each token kind is multiplied by its price
 * per million. api_cost and session_cost sum per-model token sums from the store, while
 * priced_events prices each event of a span once so that later range sums need only a binary
 * search and a walk. kappa uses the kappa sessions table with its kept prices when no report lies
 * after `now`, and otherwise the cost reports up to `now`. price_sessions fills in kept prices in
 * batches.
 */
#include "quelm/money/pricing.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

#include "quelm/store/kappa_sessions.hpp"
#include "quelm/store/money_queries.hpp"

namespace quelm::money {

namespace {

// Means "no end" for api_cost and "valid for good" for the `until` of kappa.
constexpr double INF = std::numeric_limits<double>::infinity();
// Sessions reporting less than this are too small to calibrate with.
constexpr double MIN_SESSION_USD = 0.05;

// An absent model goes through family(nullopt), which yields "sonnet".
const Prices& prices_of(const std::optional<std::string>& model) {
  return prices(family(model ? std::optional<std::string_view>(*model) : std::nullopt));
}

double tokens_cost(const std::optional<std::string>& model, double in, double out, double cr,
                   double cw) {
  const Prices& p = prices_of(model);
  // Prices are per million tokens. For example, 1,000,000 input and 100,000 output tokens on
  // sonnet cost (3.0e6 + 1.5e6) / 1e6 = 4.5 dollars.
  return (in * p.input + out * p.output + cr * p.cache_read + cw * p.cache_write) / 1e6;
}

}  // namespace

std::string family(std::optional<std::string_view> model) {
  std::string m(model.value_or(""));
  // Lower-cases through unsigned char so that bytes of non-ASCII names never reach tolower as
  // negative values; "Claude-Haiku-x" becomes "claude-haiku-x".
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The order of the checks decides a name that contains both words: it counts as haiku.
  if (m.find("haiku") != std::string::npos) return "haiku";
  if (m.find("opus") != std::string::npos) return "opus";
  return "sonnet";
}

const Prices& prices(std::string_view fam) {
  for (const auto& p : PRICES)
    if (fam == p.family) return p.prices;
  // A family that is not in the table gets the second row, which is sonnet.
  return PRICES[1].prices;
}

double api_cost(store::Store& st, double start, std::optional<double> end,
                const std::optional<std::string>& session) {
  double cost = 0;
  for (const auto& m : store::claude_token_sums_by_model(st, start, end.value_or(INF), session))
    cost += tokens_cost(m.model, m.input, m.output, m.cache_read, m.cache_write);
  return cost;
}

double PricedEvents::cost(double start, double end) const {
  // Needs rows sorted by ts, which priced_events keeps by reading events in time order.
  // lower_bound finds the first ts >= start and the walk stops at the first ts > end, so both
  // bounds are included. An end before start sums to 0.
  auto it = std::lower_bound(rows.begin(), rows.end(), start,
                             [](const Row& r, double t) { return r.ts < t; });
  double sum = 0;
  for (; it != rows.end() && it->ts <= end; ++it) sum += it->cost;
  return sum;
}

PricedEvents priced_events(store::Store& st, double from, double to) {
  PricedEvents ev;
  std::map<std::string, int, std::less<>> ids;
  std::optional<std::string> model;
  // Replaced on the first event, since rows is still empty then.
  Prices p = prices("sonnet");
  store::each_claude_token_event(st, from, to, [&](store::ClaudeTokenEvent& e) {
    // Events come in runs of one model: its prices are looked up once per run.
    if (ev.rows.empty() || e.model != model) {
      // Moved out of the event; later events are compared with this kept copy.
      model = std::move(e.model);
      p = prices_of(model);
    }
    const double cost = (e.input * p.input + e.output * p.output + e.cache_read * p.cache_read +
                         e.cache_write * p.cache_write) /
                        1e6;
    // Session names are interned: each distinct name gets the next index in order of first
    // appearance, try_emplace leaves a repeated name as it is, and `sessions` holds each name
    // once.
    int session = -1;
    if (e.session) {
      auto [it, added] =
          ids.try_emplace(std::move(*e.session), static_cast<int>(ev.sessions.size()));
      if (added) ev.sessions.push_back(it->first);
      session = it->second;
    }
    ev.rows.push_back({e.ts, cost, session});
  });
  return ev;
}

double session_cost(store::Store& st, const std::string& session, double until) {
  double cost = 0;
  for (const auto& m : store::session_model_counts(st.conn(), session, until))
    cost += tokens_cost(m.model, m.input, m.output, m.cache_read, m.cache_write);
  return cost;
}

namespace {

// A kept price counts only when one is present and it was computed with the current
// PRICES_VERSION, so raising the version makes every kept price stale.
bool kept_price(const store::KappaSession& s) { return s.priced && s.priced_by == PRICES_VERSION; }

// From this many sessions to price on, one pass over all token sums costs
// less than fetching each session's sums through the index.
constexpr size_t BULK_PRICING_FROM = 24;

// List-price costs of sessions, each up to its own last report.
std::vector<double> session_costs(store::Store& st,
                                  const std::vector<std::pair<std::string, double>>& sessions) {
  std::vector<double> out;
  out.reserve(sessions.size());
  // Callers pair the costs with `sessions` by position, so both paths return one cost per session
  // in the same order.
  if (sessions.size() < BULK_PRICING_FROM) {
    for (const auto& [session, until] : sessions) out.push_back(session_cost(st, session, until));
    return out;
  }
  for (const auto& models : store::sessions_model_counts(st.conn(), sessions)) {
    double cost = 0;
    for (const auto& m : models)
      cost += tokens_cost(m.model, m.input, m.output, m.cache_read, m.cache_write);
    out.push_back(cost);
  }
  return out;
}

}  // namespace

Kappa kappa(store::Store& st, double now, double* until) {
  std::vector<store::KappaSession> sessions;
  bool kept = false;
  // The kept table is used only when it is ready and no session's last report lies after `now`;
  // the `all_of` of an empty table is true.
  if (store::kappa_sessions_ready(st.conn())) {
    sessions = store::kappa_session_rows(st.conn());
    kept = std::all_of(sessions.begin(), sessions.end(),
                       [&](const store::KappaSession& s) { return s.last_ts <= now; });
  }
  double valid = INF;
  if (!kept) {
    // Asked for a moment before the newest report: the reports up to then.
    sessions = store::cost_reports_until(st.conn(), now);
    if (until) {
      // Only the fallback bounds the answer in time; an answer from the kept table leaves `valid`
      // at INF.
      if (auto t = store::next_cost_report_after(st.conn(), now)) valid = *t;
    }
  }
  if (until) *until = valid;
  // Sessions too small to count are never priced.
  std::erase_if(sessions,
                [](const store::KappaSession& s) { return s.reported < MIN_SESSION_USD; });
  std::vector<std::pair<std::string, double>> to_price;
  for (const auto& s : sessions)
    if (!(kept && kept_price(s))) to_price.emplace_back(s.session, s.last_ts);
  const std::vector<double> fresh = session_costs(st, to_price);
  Kappa k;
  double priced_total = 0;
  size_t next = 0;
  for (const auto& s : sessions) {
    // `fresh` is consumed under the same condition that filled to_price and in the same order, so
    // `next` stays aligned with it.
    const double priced = kept && kept_price(s) ? *s.priced : fresh[next++];
    // A session that prices to 0 or less is left out of both the numerator and the denominator.
    if (priced <= 0) continue;
    k.reported += s.reported;
    priced_total += priced;
    ++k.sessions;
  }
  // Example: sessions reporting 1.2 and 0.6 that price to 1.0 and 0.5 give reported 1.8 >= 1.0
  // over 2 sessions, so kappa = 1.8 / 1.5 = 1.2. Every counted price is positive, so the divisor
  // is too.
  if (k.reported >= MIN_KAPPA_USD && k.sessions >= MIN_KAPPA_SESSIONS)
    k.kappa = k.reported / priced_total;
  return k;
}

int price_sessions(store::Store& st, int limit) {
  if (!store::kappa_sessions_ready(st.conn())) return 0;
  std::vector<std::pair<std::string, double>> to_price;
  for (const auto& s : store::kappa_session_rows(st.conn())) {
    // The limit is checked before filtering, so the loop stops once `limit` sessions are
    // collected; a limit of 0 or less prices nothing.
    if (static_cast<int>(to_price.size()) >= limit) break;
    if (kept_price(s) || s.reported < MIN_SESSION_USD) continue;
    to_price.emplace_back(s.session, s.last_ts);
  }
  const std::vector<double> costs = session_costs(st, to_price);
  // Each price is kept with its session's last report time and the current PRICES_VERSION, which
  // makes it count as kept on the next read.
  for (size_t i = 0; i < to_price.size(); ++i)
    store::set_session_price(st.conn(), to_price[i].first, to_price[i].second, costs[i],
                             PRICES_VERSION);
  return static_cast<int>(to_price.size());
}

}  // namespace quelm::money
