#include "quelm/money/pricing.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

#include "quelm/store/money_queries.hpp"

namespace quelm::money {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Sessions reporting less than this are too small to calibrate with.
constexpr double MIN_SESSION_USD = 0.05;

const Prices& prices_of(const std::optional<std::string>& model) {
  return prices(family(model ? std::optional<std::string_view>(*model) : std::nullopt));
}

double tokens_cost(const std::optional<std::string>& model, double in, double out, double cr,
                   double cw) {
  const Prices& p = prices_of(model);
  return (in * p.input + out * p.output + cr * p.cache_read + cw * p.cache_write) / 1e6;
}

}  // namespace

std::string family(std::optional<std::string_view> model) {
  std::string m(model.value_or(""));
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m.find("haiku") != std::string::npos) return "haiku";
  if (m.find("opus") != std::string::npos) return "opus";
  return "sonnet";
}

const Prices& prices(std::string_view fam) {
  for (const auto& p : PRICES)
    if (fam == p.family) return p.prices;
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
  Prices p = prices("sonnet");
  store::each_claude_token_event(st, from, to, [&](store::ClaudeTokenEvent& e) {
    // Events come in runs of one model: its prices are looked up once per run.
    if (ev.rows.empty() || e.model != model) {
      model = std::move(e.model);
      p = prices_of(model);
    }
    const double cost = (e.input * p.input + e.output * p.output + e.cache_read * p.cache_read +
                         e.cache_write * p.cache_write) /
                        1e6;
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

Kappa kappa_of(store::Store& st, const PricedEvents& ev, double now, double* until) {
  const double from = now - KAPPA_REACH_S;
  struct Report {
    bool counts = false;
    double cost = 0, last = 0;
  };
  std::vector<Report> reports(ev.sessions.size());
  std::vector<bool> seen(ev.sessions.size());
  // Each session's first event within the reach (rows are in time order).
  std::vector<double> first_event(ev.sessions.size(), INF);
  for (const auto& r : ev.rows) {
    if (r.session < 0 || r.ts < from || r.ts > now) continue;
    const auto i = static_cast<size_t>(r.session);
    seen[i] = true;
    first_event[i] = std::min(first_event[i], r.ts);
  }
  double valid = INF;
  if (until) {
    if (auto t = store::next_claude_token_event(st, now)) valid = std::min(valid, *t);
  }
  for (size_t i = 0; i < ev.sessions.size(); ++i) {
    if (!seen[i]) continue;
    if (until) {
      if (auto t = store::next_cost_report(st, ev.sessions[i], now)) valid = std::min(valid, *t);
    }
    auto c = store::session_cost_report(st, ev.sessions[i], now);
    if (!c) continue;
    // A session that reported before the reach began has tokens outside it.
    if (c->cost < MIN_SESSION_USD || c->first_ts < from) continue;
    reports[i] = {true, c->cost, c->last_ts};
    // Once the reach starts after its first report or passes one of its
    // events, the session counts differently.
    valid = std::min(valid, std::min(c->first_ts, first_event[i]) + KAPPA_REACH_S);
  }
  if (until) *until = valid;
  // Tokens after a session's last report are not in its reported cost.
  std::vector<double> priced(ev.sessions.size());
  for (const auto& r : ev.rows) {
    if (r.session < 0 || r.ts < from) continue;
    const Report& rep = reports[static_cast<size_t>(r.session)];
    if (rep.counts && r.ts <= rep.last) priced[static_cast<size_t>(r.session)] += r.cost;
  }
  Kappa k;
  double priced_total = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (!reports[i].counts || priced[i] <= 0) continue;
    k.reported += reports[i].cost;
    priced_total += priced[i];
    ++k.sessions;
  }
  if (k.reported >= MIN_KAPPA_USD && k.sessions >= MIN_KAPPA_SESSIONS)
    k.kappa = k.reported / priced_total;
  return k;
}

Kappa kappa(store::Store& st, double now) {
  return kappa_of(st, priced_events(st, now - KAPPA_REACH_S, now), now);
}

}  // namespace quelm::money
