#include "quelm/money/runway.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <tuple>

#include "quelm/base/files.hpp"
#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/settings.hpp"

namespace quelm::runway {

namespace {

// The envelope looks back this far: parallel sessions repeat an older
// balance for a few minutes at most.
constexpr double ENVELOPE_S = 300;
// Balance changes smaller than this are rounding noise, not spending.
constexpr double TOL = 0.005;
// Episodes smaller than this are not worth reporting.
constexpr double MIN_SPENT = 0.05;

using Reading = std::pair<double, double>;  // (ts, balance)

// Balance readings from `since` up to `now`: the ledger is read as of `now`.
std::vector<Reading> balances(store::Store& st, const std::string& provider, double since,
                              double now) {
  std::vector<Reading> out;
  auto s = st.conn().cached(
      "SELECT ts, value FROM credit_samples WHERE provider = ? AND key = 'balance' "
      "AND ts >= ? AND ts <= ? AND value IS NOT NULL ORDER BY ts");
  s->bind_all(provider, since, now);
  while (s->step()) out.emplace_back(s->col_double(0), s->col_double(1));
  return out;
}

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
  auto s = st.conn().cached(
      "SELECT TOTAL(input), TOTAL(output), TOTAL(cache_read) FROM token_events "
      "WHERE provider = 'codex' AND ts >= ? AND ts <= ?");
  s->bind_all(start, end);
  if (!s->step()) return 0;
  return s->col_double(0) + CODEX_OUT_W * s->col_double(1) + CODEX_CACHE_W * s->col_double(2);
}

std::optional<double> credit_floor(store::Store& st, const std::string& provider, double now,
                                   double span) {
  {
    auto s = st.conn().cached(
        "SELECT MIN(value) FROM credit_samples WHERE provider = ? AND key = 'balance' "
        "AND ts >= ? AND ts <= ? AND value IS NOT NULL");
    s->bind_all(provider, now - span, now);
    if (s->step() && !s->is_null(0)) return s->col_double(0);
  }
  auto s = st.conn().cached(
      "SELECT value FROM credit_samples WHERE provider = ? AND key = 'balance' "
      "AND ts <= ? AND value IS NOT NULL ORDER BY ts DESC LIMIT 1");
  s->bind_all(provider, now);
  if (s->step()) return s->col_double(0);
  return std::nullopt;
}

std::optional<Burn> credit_burn(store::Store& st, const std::string& provider, double now,
                                double horizon) {
  auto r = balances(st, provider, now - horizon - ENVELOPE_S, now);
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
  auto r = balances(st, provider, now - reach, now);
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
    for (const std::string& w : wins) {
      auto s = st.conn().cached(
          "SELECT 1 FROM limit_samples WHERE provider = 'codex' AND win = ? AND ts > ? AND ts <= ? "
          "AND used_pct >= ? LIMIT 1");
      s->bind_all(w, start - 900, start + 60, HIT);
      if (s->step()) return true;
    }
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

// ---------------------------------------------------------------- Claude ---

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Amounts below this are rounding residue of the simulation, not money.
constexpr double EPS = 1e-9;
constexpr double WEEK_S = 604800;
constexpr double FIVE_H_S = 18000;
// A reported weekly window start counts when it agrees with the reset this
// closely.
constexpr double WINDOW_START_TOL = 3600;
// Sessions reporting less than this are too small to calibrate with.
constexpr double MIN_SESSION_USD = 0.05;
// Token events are grouped by quarter hours before their local hour is looked
// up: every time zone in use is offset from UTC by whole quarter hours, so all
// events of one quarter hour share their local weekday and hour.
constexpr double BUCKET_S = 900;

using pyfmt::fixed;

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
std::optional<double> opt_number(const Json& v) { return json::number(v); }

double tokens_cost(const std::optional<std::string>& model, double in, double out, double cr,
                   double cw) {
  const Prices& p = prices(family(model ? std::optional<std::string_view>(*model) : std::nullopt));
  return (in * p.input + out * p.output + cr * p.cache_read + cw * p.cache_write) / 1e6;
}

std::optional<double> credit_value(store::Store& st, const std::string& key) {
  auto r = st.latest_credit("claude", key);
  if (!r) return std::nullopt;
  return r->second;
}

struct Extra {
  bool enabled = false;
  std::optional<double> cap_left, cap_full;  // major units
};

// Claude's extra-usage state from the newest readings.
Extra extra_state(store::Store& st, const store::ClaudeMoney& m) {
  Extra e;
  e.enabled = credit_value(st, "extra_enabled") == 1.0 && credit_value(st, "extra_blocked") != 1.0;
  auto limit = credit_value(st, "extra_limit");
  auto used = credit_value(st, "extra_used");
  if (limit) e.cap_full = *limit / m.divisor();
  if (limit && used) e.cap_left = (*limit - *used) / m.divisor();
  return e;
}

// Start of the window that resets at `reset`: the reported weekly start when
// it agrees with the reset, else the reset minus the nominal length.
double window_start(store::Store& st, const std::string& win, double reset, double nominal_s) {
  if (win == "7d") {
    if (auto s = opt_number(st.kv_get("claude_7d_window_start", Json(nullptr))))
      if (std::fabs(*s + WEEK_S - reset) <= WINDOW_START_TOL) return *s;
  }
  return reset - nominal_s;
}

const forecast::WindowForecast* live_claude(const std::vector<forecast::WindowForecast>& fs,
                                            const std::string& win) {
  for (const auto& f : fs)
    if (f.provider == "claude" && f.win == win && !f.rolled_over) return &f;
  return nullptr;
}

// First day of the calendar month after `now`, 00:00 UTC.
double next_month_utc(double now) {
  time_t t = static_cast<time_t>(std::floor(now));
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::tm next{};
  next.tm_year = tm.tm_year + (tm.tm_mon == 11 ? 1 : 0);
  next.tm_mon = (tm.tm_mon + 1) % 12;
  next.tm_mday = 1;
  return static_cast<double>(timegm(&next));
}

// The Claude token events of a span in time order, each priced at list
// prices. One read of the table (an index range, no sorting) serves kappa, the
// costs of the week and of the 5-hour window, and the demand profile.
struct Events {
  struct Row {
    double ts;
    double cost;
    int session;  // index into `sessions`; -1 without a session
  };
  std::vector<Row> rows;
  std::vector<std::string> sessions;

  // List-price cost of the events with start <= ts <= end.
  double cost(double start, double end) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), start,
                               [](const Row& r, double t) { return r.ts < t; });
    double sum = 0;
    for (; it != rows.end() && it->ts <= end; ++it) sum += it->cost;
    return sum;
  }
};

Events load_events(store::Store& st, double from, double to) {
  Events ev;
  std::map<std::string, int, std::less<>> ids;
  std::optional<std::string> model;
  Prices p = prices("sonnet");
  auto s = st.conn().cached(
      "SELECT ts, session, model, input, output, cache_read, cache_write FROM token_events "
      "WHERE provider = 'claude' AND ts >= ? AND ts <= ? ORDER BY ts");
  s->bind_all(from, to);
  while (s->step()) {
    auto m = s->col_opt_text(2);
    if (ev.rows.empty() || m != model) {
      model = std::move(m);
      p = prices(family(model ? std::optional<std::string_view>(*model) : std::nullopt));
    }
    const double cost = (s->col_double(3) * p.input + s->col_double(4) * p.output +
                         s->col_double(5) * p.cache_read + s->col_double(6) * p.cache_write) /
                        1e6;
    int session = -1;
    if (!s->is_null(1)) {
      auto [it, added] = ids.try_emplace(s->col_text(1), static_cast<int>(ev.sessions.size()));
      if (added) ev.sessions.push_back(it->first);
      session = it->second;
    }
    ev.rows.push_back({s->col_double(0), cost, session});
  }
  return ev;
}

// Kappa from the sessions with events in [now - KAPPA_REACH_S, now] (`ev`
// must cover that span).
Kappa kappa_of(store::Store& st, const Events& ev, double now) {
  const double from = now - KAPPA_REACH_S;
  struct Report {
    bool counts = false;
    double cost = 0, last = 0;
  };
  std::vector<Report> reports(ev.sessions.size());
  std::vector<bool> seen(ev.sessions.size());
  for (const auto& r : ev.rows)
    if (r.session >= 0 && r.ts >= from && r.ts <= now) seen[static_cast<size_t>(r.session)] = true;
  for (size_t i = 0; i < ev.sessions.size(); ++i) {
    if (!seen[i]) continue;
    auto c = st.conn().cached(
        "SELECT MAX(cost), MIN(ts), MAX(ts) FROM cost_samples WHERE session = ? AND ts <= ?");
    c->bind_all(ev.sessions[i], now);
    if (!c->step() || c->is_null(0)) continue;
    // A session that reported before the reach began has tokens outside it.
    if (c->col_double(0) < MIN_SESSION_USD || c->col_double(1) < from) continue;
    reports[i] = {true, c->col_double(0), c->col_double(2)};
  }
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

// The demand profile from the events with end - weeks * WEEK_S <= ts < end.
std::pair<std::optional<Profile>, double> profile_of(const Events& ev, double end, double weeks,
                                                     double kappa) {
  const double from = end - weeks * WEEK_S;
  Profile p{};
  std::optional<double> earliest;
  double bucket = -1;
  int slot = 0;
  for (const auto& r : ev.rows) {
    if (r.ts < from) continue;
    if (r.ts >= end) break;
    if (!earliest) earliest = r.ts;
    const double b = std::floor(r.ts / BUCKET_S);
    if (b != bucket) {
      bucket = b;
      slot = _slot(b * BUCKET_S);
    }
    p[static_cast<size_t>(slot)] += r.cost;
  }
  if (!earliest) return {std::nullopt, 0.0};
  const double observed = std::clamp((end - *earliest) / WEEK_S, 1.0, std::max(weeks, 1.0));
  for (double& v : p) v = v * kappa / observed;
  return {p, observed};
}

// API-equivalent cost of the current 5-hour window per percent used, × kappa.
std::optional<double> per5_estimate(const Events& ev,
                                    const std::vector<forecast::WindowForecast>& fs, double now,
                                    double k) {
  const auto* f5 = live_claude(fs, "5h");
  if (!f5 || !f5->used || *f5->used < 5 || !f5->resets_at) return std::nullopt;
  double cost = ev.cost(*f5->resets_at - FIVE_H_S, now) * k;
  if (cost <= 0) return std::nullopt;
  return cost / *f5->used;
}

// What the weekly horizon takes from before the current week: kappa and the
// demand profile at list prices (per hour, already divided by the weeks of
// history). Reading four weeks of token events costs more than everything
// else of a status refresh together, so `all_lines` keeps this beside the
// database and reuses it for PAST_TTL_S seconds while the week, the local
// time zone and the number of events in the history stay the same.
constexpr double HISTORY_WEEKS = 4;
constexpr double PAST_TTL_S = 1800;
constexpr const char* PAST_FILE = "runway_cache.json";

struct Past {
  double week_start = 0;
  std::string tz;
  int64_t events = 0;  // Claude events in the history weeks
  double at = 0;       // when it was computed
  Kappa kappa;
  std::optional<Profile> profile;
  double weeks = 0;
};

// Identifies the local time rules that the profile's slots were computed in.
std::string tz_signature(double week_start) {
  std::string sig = util::env("TZ").value_or("");
  for (int w = 0; w <= static_cast<int>(HISTORY_WEEKS); ++w) {
    time_t t = static_cast<time_t>(week_start - w * WEEK_S);
    std::tm tm{};
    localtime_r(&t, &tm);
    sig += " " + std::to_string(tm.tm_gmtoff);
  }
  return sig;
}

int64_t history_events(store::Store& st, double week_start) {
  auto s = st.conn().cached(
      "SELECT COUNT(*) FROM token_events WHERE provider = 'claude' AND ts >= ? AND ts < ?");
  s->bind_all(week_start - HISTORY_WEEKS * WEEK_S, week_start);
  return s->step() ? s->col_int(0) : 0;
}

std::filesystem::path past_file(store::Store& st) {
  return std::filesystem::path(st.path()).parent_path() / PAST_FILE;
}

// `ev` covers the history weeks and, without `k`, the kappa reach up to now.
Past past_of(store::Store& st, const Events& ev, double week_start, double now, const Kappa* k) {
  Past p;
  p.week_start = week_start;
  p.tz = tz_signature(week_start);
  p.at = now;
  p.kappa = k ? *k : kappa_of(st, ev, now);
  const double from = week_start - HISTORY_WEEKS * WEEK_S;
  for (const auto& r : ev.rows)
    if (r.ts >= from && r.ts < week_start) ++p.events;
  std::tie(p.profile, p.weeks) = profile_of(ev, week_start, HISTORY_WEEKS, 1.0);
  return p;
}

std::optional<Past> read_past(store::Store& st, double week_start, double now) {
  auto text = files::read(past_file(st));
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto n = [&](const char* key) { return json::number(json::get(*j, key)); };
  const Json& tz = json::get(*j, "tz");
  const Json& prof = json::get(*j, "profile");
  auto at = n("at");
  auto kappa = n("kappa");
  auto sessions = n("sessions");
  auto reported = n("reported");
  auto weeks = n("weeks");
  auto events = n("events");
  if (n("week_start") != week_start || !tz.is_string() ||
      tz.get<std::string>() != tz_signature(week_start) || !at || *at > now ||
      now - *at >= PAST_TTL_S || !kappa || !sessions || !reported || !weeks || !events ||
      !(prof.is_null() || (prof.is_array() && prof.size() == 168)))
    return std::nullopt;
  Past p;
  p.week_start = week_start;
  p.at = *at;
  p.kappa = {*kappa, static_cast<int>(*sessions), *reported};
  p.weeks = *weeks;
  p.events = static_cast<int64_t>(*events);
  if (prof.is_array()) {
    Profile v{};
    for (size_t i = 0; i < v.size(); ++i) {
      auto x = json::number(prof[i]);
      if (!x) return std::nullopt;
      v[i] = *x;
    }
    p.profile = v;
  }
  // Events written into the history weeks since (a late log, an import)
  // change the profile.
  if (p.events != history_events(st, week_start)) return std::nullopt;
  return p;
}

// Best effort: a folder that cannot be written only costs the next refresh
// the full read.
void write_past(store::Store& st, const Past& p) {
  Json j = Json::object();
  j["week_start"] = p.week_start;
  j["tz"] = p.tz;
  j["events"] = p.events;
  j["at"] = p.at;
  j["kappa"] = p.kappa.kappa;
  j["sessions"] = p.kappa.sessions;
  j["reported"] = p.kappa.reported;
  j["weeks"] = p.weeks;
  j["profile"] = p.profile ? Json(*p.profile) : Json(nullptr);
  try {
    files::write_private(past_file(st), json::dump(j), false);
  } catch (const std::exception&) {
  }
}

}  // namespace

Kappa kept_kappa(store::Store& st, double now) {
  // The kept values belong to the week of the current weekly reset, as the
  // money lines computed it; any mismatch simply misses the file.
  auto s = st.conn().cached(
      "SELECT resets_at FROM limit_samples WHERE provider = 'claude' AND win = '7d' "
      "ORDER BY ts DESC LIMIT 1");
  std::optional<double> reset;
  if (s->step()) reset = s->col_opt_double(0);
  if (reset && *reset > now)
    if (auto past = read_past(st, window_start(st, "7d", *reset, WEEK_S), now)) return past->kappa;
  return kappa(st, now);
}

namespace {

// Extra usage spent per hour over the last three hours, in major units.
std::optional<double> claude_spend_burn(store::Store& st, double now, double divisor) {
  auto s = st.conn().cached(
      "SELECT ts, value FROM credit_samples WHERE provider = 'claude' AND key = 'extra_used' "
      "AND ts >= ? AND ts <= ? AND value IS NOT NULL ORDER BY ts");
  s->bind_all(now - 10800, now);
  std::optional<std::pair<double, double>> first, last;
  while (s->step()) {
    last = std::make_pair(s->col_double(0), s->col_double(1));
    if (!first) first = last;
  }
  if (!first || first->first == last->first || last->second <= first->second) return std::nullopt;
  return (last->second - first->second) / divisor / ((last->first - first->first) / 3600);
}

const Json& scenario(const Json& h, const char* name) {
  return json::get(json::get(h, "scenarios"), name);
}
std::optional<double> num(const Json& m, const char* key) { return opt_number(json::get(m, key)); }
std::string clock_of(const Json& m, const char* key) { return util::fmt_clock(num(m, key)); }
std::string money0(const Json& m, const char* key) {
  return fixed(num(m, key).value_or(0), 0, true);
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
  static const std::string base =
      "SELECT model, TOTAL(input), TOTAL(output), TOTAL(cache_read), TOTAL(cache_write) "
      "FROM token_events WHERE provider = 'claude' AND ts >= ? AND ts <= ?";
  static const std::string all = base + " GROUP BY model";
  static const std::string one = base + " AND session = ? GROUP BY model";
  auto s = st.conn().cached(session ? one : all);
  s->bind_all(start, end.value_or(INF));
  if (session) s->bind(3, *session);
  double cost = 0;
  while (s->step())
    cost += tokens_cost(s->col_opt_text(0), s->col_double(1), s->col_double(2), s->col_double(3),
                        s->col_double(4));
  return cost;
}

Kappa kappa(store::Store& st, double now) {
  return kappa_of(st, load_events(st, now - KAPPA_REACH_S, now), now);
}

std::optional<Json> claude_runway(store::Store& st, const forecast::WindowForecast& f, double now,
                                  const Kappa* k) {
  if (f.provider != "claude" || f.rolled_over || !f.resets_at || !f.used || *f.used < 5)
    return std::nullopt;
  const auto nom = forecast::nominal_hours(f.win);
  if (!nom || !f.projected_at_reset) return std::nullopt;
  const double start = window_start(st, f.win, *f.resets_at, *nom * 3600);
  const Kappa kp = k ? *k : kappa(st, now);
  const double cost = api_cost(st, start, now) * kp.kappa;
  if (cost <= 0) return std::nullopt;
  const double used = *f.used;
  const double per_pct = cost / used;
  const double over_raw = std::max(0.0, *f.projected_at_reset - 100);
  const double over_cal =
      std::max(0.0, f.projected_calibrated.value_or(*f.projected_at_reset) - 100);
  const store::ClaudeMoney m = store::claude_money(st);
  const Extra e = extra_state(st, m);
  std::optional<double> cap_exhaust;
  if (e.cap_left && over_raw * per_pct > 0 && f.rate > 0) {
    double t = now + (100 + *e.cap_left / per_pct - used) / f.rate * 3600;
    if (t <= *f.resets_at) cap_exhaust = t;
  }
  Json r = Json::object();
  r["win"] = f.win;
  r["per_pct"] = per_pct;
  r["currency"] = m.currency;
  r["window_cost"] = cost;
  r["kappa_sessions"] = kp.sessions;
  r["calibrated"] = kp.calibrated();
  r["kappa"] = kp.kappa;
  r["extra_raw"] = over_raw * per_pct;
  r["extra_cal"] = over_cal * per_pct;
  r["over_raw_pct"] = over_raw;
  r["over_cal_pct"] = over_cal;
  r["enabled"] = e.enabled;
  r["cap_left"] = opt(e.cap_left);
  r["cap_exhaust"] = opt(cap_exhaust);
  return r;
}

int _slot(double ts) {
  time_t t = static_cast<time_t>(std::floor(ts));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return ((tm.tm_wday + 6) % 7) * 24 + tm.tm_hour;
}

std::pair<std::optional<Profile>, double> demand_profile(store::Store& st, double now, double end,
                                                         double weeks, const Kappa* k) {
  const Events ev = load_events(st, end - weeks * WEEK_S, end);
  if (ev.rows.empty()) return {std::nullopt, 0.0};
  return profile_of(ev, end, weeks, k ? k->kappa : kappa(st, now).kappa);
}

Json WeekResult::to_json() const {
  Json j = Json::object();
  j["credit"] = credit;
  j["blocked"] = blocked;
  j["quota"] = quota;
  j["first_credit"] = opt(first_credit);
  j["cap_hit"] = opt(cap_hit);
  j["weekly_out"] = opt(weekly_out);
  j["windows_5h_capped"] = windows_5h_capped;
  return j;
}

WeekResult simulate_week(const WeekInput& in) {
  WeekResult r;
  r.credit = in.initial_credit;
  r.first_credit = in.first_credit;
  double spent_month = in.initial_credit;
  bool boundary_passed = !in.month_boundary || *in.month_boundary <= in.t0;
  std::optional<double> cap = in.cap_left;
  double qw = in.quota7, q5 = in.quota5, r5 = in.window5_end;
  bool capped = false;
  double t = in.t0;
  while (t < in.reset7) {
    double step = std::min(3600.0, in.reset7 - t);
    if (!boundary_passed) {
      const double mb = *in.month_boundary;
      if (t < mb && mb < t + step) step = mb - t;
      if (t >= mb) {
        boundary_passed = true;
        spent_month = 0;
        cap = in.cap_full;
      }
    }
    const double d = in.profile[static_cast<size_t>(_slot(t + step / 2))] * in.scale * step / 3600;
    if (d > EPS) {
      if (in.per5 && t >= r5) {
        q5 = 100 * *in.per5;
        r5 = t + FIVE_H_S;
        capped = false;
      }
      const double room5 = in.per5 ? q5 : INF;
      const double qf = std::max(0.0, std::min({d, room5, qw}));
      const double cf = d - qf;
      qw -= qf;
      if (in.per5) q5 -= qf;
      r.quota += qf;
      if (cf > EPS) {
        if (in.per5 && q5 <= EPS && !capped) {
          ++r.windows_5h_capped;
          capped = true;
        }
        if (!r.first_credit) r.first_credit = t;
        if (in.enabled) {
          r.credit += cf;
          spent_month += cf;
          if (!r.cap_hit && cap && spent_month >= *cap) r.cap_hit = t + step;
        } else {
          r.blocked += cf;
        }
      }
      if (qw <= EPS && !r.weekly_out) r.weekly_out = t + step;
    }
    t += step;
  }
  return r;
}

std::optional<Json> claude_horizon(store::Store& st,
                                   const std::vector<forecast::WindowForecast>& forecasts,
                                   double now, const Kappa* k, bool reuse_past) {
  const auto* f7 = live_claude(forecasts, "7d");
  if (!f7 || !f7->resets_at || !f7->used || *f7->used < 5) return std::nullopt;
  const double reset = *f7->resets_at, used = *f7->used;
  const double week_start = window_start(st, "7d", reset, WEEK_S);
  const auto* f5 = live_claude(forecasts, "5h");
  // The 5-hour window may have begun before the week.
  const double week_from =
      f5 && f5->resets_at ? std::min(week_start, *f5->resets_at - FIVE_H_S) : week_start;

  std::optional<Past> past;
  if (reuse_past) past = read_past(st, week_start, now);
  Events ev;
  if (past) {
    ev = load_events(st, week_from, now);
  } else {
    const double history = week_start - HISTORY_WEEKS * WEEK_S;
    ev = load_events(st, std::min({history, k ? history : now - KAPPA_REACH_S, week_from}), now);
    past = past_of(st, ev, week_start, now, k);
    if (reuse_past) write_past(st, *past);
  }
  const Kappa kp = k ? *k : past->kappa;
  const double cost7 = ev.cost(week_start, now) * kp.kappa;
  if (cost7 <= 0) return std::nullopt;
  const double per7 = cost7 / used;
  const auto per5 = per5_estimate(ev, forecasts, now, kp.kappa);

  if (!past->profile) return std::nullopt;
  Profile profile = *past->profile;
  for (double& v : profile) v *= kp.kappa;
  const double weeks = past->weeks;
  double total = 0;
  for (double v : profile) total += v;
  if (!(total > 0)) return std::nullopt;

  // How this week compares with the usual: the cost so far against what the
  // profile expects for the same hours.
  double expected = 0;
  for (double t = week_start; t < now;) {
    const double step = std::min(3600.0, now - t);
    expected += profile[static_cast<size_t>(_slot(t + step / 2))] * step / 3600;
    t += step;
  }
  const double adapt_raw = expected > 0.5 ? std::clamp(cost7 / expected, 0.5, 2.0) : 1.0;
  const double adapt = 1 + forecast::SHRINK * (adapt_raw - 1);

  const double qw = std::max(0.0, 100 - used) * per7;
  const store::ClaudeMoney m = store::claude_money(st);
  const Extra e = extra_state(st, m);
  const double boundary = next_month_utc(now);
  const bool month_rolls = now < boundary && boundary < reset;

  const bool live5 =
      f5 && f5->resets_at && *f5->resets_at > now && f5->projected_calibrated && per5;

  Json scenarios = Json::object();
  for (const Scenario& sc : SCENARIOS) {
    WeekInput in;
    in.profile = profile;
    in.t0 = now;
    in.reset7 = reset;
    in.quota7 = qw;
    in.per5 = per5;
    in.quota5 = 100 * per5.value_or(0);
    in.window5_end = now;
    in.scale = sc.scale * adapt;
    in.enabled = e.enabled;
    in.cap_left = e.cap_left;
    in.month_boundary = month_rolls ? std::optional<double>(boundary) : std::nullopt;
    in.cap_full = e.cap_full;
    double refused_now = 0;
    if (live5) {
      const double r5 = *f5->resets_at, used5 = f5->used.value_or(0);
      const double q5l = std::max(0.0, 100 - used5) * *per5;
      const double d5 = std::max(0.0, *f5->projected_calibrated - used5) * *per5 * sc.scale;
      const double qf5 = std::min({d5, q5l, in.quota7});
      in.quota7 -= qf5;
      if (d5 - qf5 > EPS) {
        if (e.enabled)
          in.initial_credit = d5 - qf5;
        else
          refused_now = d5 - qf5;
        in.first_credit = now + qf5 / d5 * (r5 - now);
      }
      in.t0 = r5;
      in.quota5 = 100 * *per5;
      in.window5_end = r5;
    }
    WeekResult res = simulate_week(in);
    // Demand the current 5-hour window cannot serve is refused as well as
    // that of the hours simulated after it.
    res.blocked += refused_now;
    Json j = res.to_json();
    j["now_window_credit"] = in.initial_credit;
    scenarios[sc.name] = std::move(j);
  }

  Json h = Json::object();
  h["currency"] = m.currency;
  h["per7"] = per7;
  h["per5"] = opt(per5);
  h["adapt_raw"] = adapt_raw;
  h["adapt"] = adapt;
  h["weeks_of_history"] = weeks;
  h["reset"] = reset;
  h["enabled"] = e.enabled;
  h["cap_left"] = opt(e.cap_left);
  h["cap_full"] = opt(e.cap_full);
  h["month_rolls"] = month_rolls;
  h["quota7_left_usd"] = qw;
  h["scenarios"] = std::move(scenarios);
  h["calibrated"] = kp.calibrated();
  return h;
}

std::vector<std::string> horizon_lines(const std::optional<Json>& horizon) {
  if (!horizon) return {};
  const Json& h = *horizon;
  const Json& lo = scenario(h, "lighter");
  const Json& ty = scenario(h, "typical");
  const Json& hi = scenario(h, "heavier");
  const std::string cur =
      json::get(h, "currency").is_string() ? json::get(h, "currency").get<std::string>() : "USD";
  const auto cap_left = num(h, "cap_left");
  std::string line = "  $ claude until the weekly reset (" + clock_of(h, "reset") + "): ";
  if (json::get(h, "enabled") == true) {
    line += "expected extra usage ≈ " + cur + " " + money0(ty, "credit") + " (lighter " +
            money0(lo, "credit") + " – heavier " + money0(hi, "credit") + ")";
    if (num(ty, "credit").value_or(0) > 0 && num(ty, "first_credit"))
      line += "; credits start ≈ " + clock_of(ty, "first_credit");
    if (cap_left) {
      if (num(ty, "cap_hit")) {
        line += "; the " + fixed(*cap_left, 0, true) + " cap runs out ≈ " + clock_of(ty, "cap_hit");
      } else {
        line += "; stays inside the " + fixed(*cap_left, 0, true) + " cap left";
        if (num(hi, "cap_hit"))
          line += " (heavier week: cap out ≈ " + clock_of(hi, "cap_hit") + ")";
      }
    }
  } else {
    line += "extra usage OFF/blocked, so about " + cur + " " + money0(ty, "blocked") +
            " of typical demand would be refused once a limit is hit";
  }
  const double capped = num(ty, "windows_5h_capped").value_or(0);
  if (capped != 0)
    line += "; about " + pyfmt::g(capped) + " future five-hour window(s) hit their cap";
  if (num(ty, "now_window_credit").value_or(0) > 0.5)
    line += "; " + cur + " " + money0(ty, "now_window_credit") +
            " of it is the current 5-hour window running out";
  if (json::get(h, "month_rolls") == true)
    line += "; the monthly cap resets at the month boundary inside this period";
  return {line};
}

std::vector<std::string> codex_lines(store::Store& st, double now) {
  auto floor = credit_floor(st, "codex", now);
  if (!floor) return {};
  auto burn = credit_burn(st, "codex", now);
  const double rate = burn ? burn->per_hour : 0;
  std::string line = "  $ codex credits: " + fixed(*floor, 1, true) + " left, ";
  if (rate > 0.05)
    line += "spending ≈ " + fixed(rate, 1) + "/h over the last hour → about " +
            util::fmt_dur(*floor / rate * 3600) + " at this rate";
  else
    line += "not spending right now";
  return {line};
}

std::vector<std::string> all_lines(store::Store& st,
                                   const std::vector<forecast::WindowForecast>& forecasts,
                                   double now) {
  return all_lines_with(st, now, claude_horizon(st, forecasts, now, nullptr, true));
}

std::vector<std::string> all_lines_with(store::Store& st, double now,
                                        const std::optional<Json>& horizon) {
  std::vector<std::string> out = horizon_lines(horizon);
  const store::ClaudeMoney m = store::claude_money(st);
  if (auto rate = claude_spend_burn(st, now, m.divisor()))
    out.push_back("  $ claude extra usage is being spent right now: ≈ " + m.currency + " " +
                  fixed(*rate, 2, true) + "/h over the last 3 h");
  for (auto& l : codex_lines(st, now)) out.push_back(std::move(l));
  return out;
}

std::vector<std::string> runway_report(store::Store& st,
                                       const std::vector<forecast::WindowForecast>& forecasts,
                                       double now) {
  std::vector<std::string> out;
  const Kappa k = kappa(st, now);
  if (k.calibrated())
    out.push_back("price calibration: x" + fixed(k.kappa, 2) + " vs list-price assumption, from " +
                  std::to_string(k.sessions) + " sessions with Claude Code cost ($" +
                  fixed(k.reported, 2, true) + " reported)");
  else
    out.push_back("price calibration: none yet (" + std::to_string(k.sessions) + " session(s), $" +
                  fixed(k.reported, 2, true) +
                  " reported); using list-price family defaults (sonnet $3/$15, opus $5/$25, "
                  "haiku $1/$5 per M in/out) - the statusline hook will calibrate this as you "
                  "work in terminal sessions");
  out.emplace_back();
  if (auto h = claude_horizon(st, forecasts, now, &k)) {
    const std::string c = json::get(*h, "currency").get<std::string>();
    out.push_back("CLAUDE until the weekly reset (" + clock_of(*h, "reset") +
                  "), simulated hour by hour:");
    std::string quota = "  quota: " + fixed(*num(*h, "per7"), 2) + " per 1% weekly";
    if (auto per5 = num(*h, "per5"))
      quota += ", " + fixed(*per5, 2) + " per 1% of the 5-hour quota";
    quota += "; weekly quota left ≈ " + c + " " + money0(*h, "quota7_left_usd");
    out.push_back(quota);
    out.push_back("  demand: your own hour-of-week profile (" +
                  fixed(*num(*h, "weeks_of_history"), 1) + " weeks of history); this week runs x" +
                  fixed(*num(*h, "adapt_raw"), 2) + " of typical, calibrated to x" +
                  fixed(*num(*h, "adapt"), 2) + " (half persists, as the audit measured)");
    std::string extra = "  extra usage: ";
    extra += json::get(*h, "enabled") == true ? "ON" : "OFF/blocked";
    if (auto cap_left = num(*h, "cap_left"))
      extra += ", cap left " + fixed(*cap_left, 2, true) + " of " +
               fixed(num(*h, "cap_full").value_or(0), 2, true);
    if (json::get(*h, "month_rolls") == true)
      extra += "; the monthly cap resets inside this period";
    out.push_back(extra);
    out.push_back("  " + pyfmt::ljust("scenario", 9) + pyfmt::rjust("extra usage", 13) +
                  pyfmt::rjust("credits start", 16) + pyfmt::rjust("weekly quota out", 19) +
                  pyfmt::rjust("cap runs out", 15) + pyfmt::rjust("5h windows capped", 19));
    for (const Scenario& sc : SCENARIOS) {
      const Json& r = scenario(*h, sc.name);
      out.push_back(
          "  " + pyfmt::ljust(sc.name, 9) + pyfmt::rjust(c + " " + money0(r, "credit"), 13) +
          pyfmt::rjust(clock_of(r, "first_credit"), 16) +
          pyfmt::rjust(clock_of(r, "weekly_out"), 19) + pyfmt::rjust(clock_of(r, "cap_hit"), 15) +
          pyfmt::rjust(pyfmt::g(num(r, "windows_5h_capped").value_or(0)), 19));
    }
    out.push_back(
        "  assumptions: credit-funded usage does not advance the quota counters (measured on "
        "Codex 09-27); extra usage bills at API");
    out.push_back(
        "  list-price equivalents; demand follows your usual hour-of-week pattern; scenarios "
        "scale demand x0.7 / x1.0 / x1.3.");
  } else {
    out.push_back(
        "no Claude weekly window with >=5% used and enough token history to simulate yet");
  }
  auto codex = codex_lines(st, now);
  if (!codex.empty()) {
    out.emplace_back();
    out.push_back(codex.front().substr(2));
  }
  return out;
}

}  // namespace quelm::runway
