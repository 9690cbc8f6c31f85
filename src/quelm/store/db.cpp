#include "quelm/store/db.hpp"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <thread>

#include "quelm/base/log.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/spool.hpp"
#include "quelm/store/upgrade.hpp"

namespace quelm::store {

namespace fs = std::filesystem;

std::string Store::device_id() {
  if (auto v = kv_get("device_id"); v && v->is_string()) return v->get<std::string>();
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char hex[33];
  for (int k = 0; k < 16; ++k) std::snprintf(hex + static_cast<size_t>(k) * 2, 3, "%02x", b[k]);
  std::string id(hex, 16);
  kv_set("device_id", id);
  commit();
  return id;
}

void Store::commit() {
  if (db_ && db_->handle()) db_->commit();
}

void Store::begin() {
  if (db_->in_transaction()) return;
  db_->begin_write();
  if (!draining_ && spool::pending(path_)) drain_spool();
}

bool Store::try_begin(int wait_ms) {
  if (db_->in_transaction()) return true;
  db_->set_busy_timeout(wait_ms);
  try {
    begin();
  } catch (const DatabaseError& e) {
    db_->set_busy_timeout(BUSY_TIMEOUT_MS);
    if (e.busy()) return false;
    throw;
  }
  db_->set_busy_timeout(BUSY_TIMEOUT_MS);
  return true;
}

// Takes the spooled entries in, in order, and commits them on their own, so
// that the caller's transaction (which may still fail) cannot take them
// along; the spool is emptied only once they are committed. A spool that
// cannot be stored is kept for the next writer and never fails this one.
void Store::drain_spool() {
  auto batch = spool::take(path_);
  if (!batch) return;
  draining_ = true;
  try {
    for (const Json& e : batch->entries()) apply_spooled(e);
    db_->commit();
    batch->clear();
  } catch (const DatabaseError&) {
    db_->rollback();
    clear_window_cache();
  } catch (...) {
    draining_ = false;
    db_->rollback();
    clear_window_cache();
    throw;
  }
  draining_ = false;
  db_->begin_write();
}

namespace {

// A short, non-empty text member, or absent.
std::optional<std::string> spooled_text(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64) return std::nullopt;
  return s;
}

std::optional<double> spooled_number(const Json& e, std::string_view key) {
  auto v = json::number(json::get(e, key));
  return v && std::isfinite(*v) ? v : std::nullopt;
}

}  // namespace

// One spooled entry through the usual write rules; an entry of another shape
// is passed over. Only the hooks' own kinds of reading are taken: an "api"
// reading would pass the stale-echo filter unjudged.
void Store::apply_spooled(const Json& e) {
  const Json& kind = json::get(e, "kind");
  if (kind == "limit") {
    auto provider = spooled_text(e, "provider");
    auto win = spooled_text(e, "win");
    auto source = spooled_text(e, "source");
    auto ts = spooled_number(e, "ts");
    auto pct = spooled_number(e, "used_pct");
    // A reset time is absent (null) or a finite number.
    std::optional<double> resets = spooled_number(e, "resets_at");
    if (!resets && !json::get(e, "resets_at").is_null()) return;
    if (!provider || (*provider != "claude" && *provider != "codex") || !win || !ts || !pct ||
        !source || *source != "statusline")
      return;
    add_limit_sample(*provider, *win, *ts, *pct, resets, *source);
  } else if (kind == "cost") {
    auto session = spooled_text(e, "session");
    auto ts = spooled_number(e, "ts");
    auto cost = spooled_number(e, "cost");
    if (!session || !ts || !cost || *cost <= 0) return;
    add_cost_sample(*ts, *session, *cost);
  }
}

bool Store::spool_limit_sample(const std::string& provider, const std::string& win, double ts,
                               double used_pct, std::optional<double> resets_at,
                               const std::string& source) {
  Json e = Json::object();
  e["kind"] = "limit";
  e["provider"] = provider;
  e["win"] = win;
  e["ts"] = ts;
  e["used_pct"] = used_pct;
  e["resets_at"] = resets_at ? Json(*resets_at) : Json(nullptr);
  e["source"] = source;
  return spool::append(path_, e);
}

bool Store::spool_cost_sample(double ts, const std::string& session, double cost) {
  Json e = Json::object();
  e["kind"] = "cost";
  e["ts"] = ts;
  e["session"] = session;
  e["cost"] = cost;
  return spool::append(path_, e);
}

Store::~Store() {
  try {
    close();
  } catch (...) {
    // Closing after an error: the open transaction is rolled back by SQLite.
  }
}

void Store::close() {
  if (!db_ || !db_->handle()) return;
  if (!readonly_) db_->commit();
  for (auto& w : writes_) w.reset();
  db_->close();
}

namespace {

// The inserts of the write paths, in the order of Store::Write.
const char* const WRITE_SQL[] = {
    "INSERT INTO limit_samples (ts, provider, win, used_pct, resets_at, source) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
    "INSERT INTO credit_samples (ts, provider, key, value, source) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT DO NOTHING",
    "INSERT INTO token_events (id, ts, provider, session, model, input, output, cache_read, "
    "cache_write, reasoning) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "input = max(input, excluded.input), output = max(output, excluded.output), "
    "cache_read = max(cache_read, excluded.cache_read), "
    "cache_write = max(cache_write, excluded.cache_write), "
    "reasoning = max(reasoning, excluded.reasoning)",
    "INSERT INTO event_meta (id, project, turn) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "project = coalesce(excluded.project, project), turn = coalesce(excluded.turn, turn)",
    "INSERT OR REPLACE INTO file_offsets (path, offset, aux) VALUES (?, ?, ?)",
};

}  // namespace

Stmt& Store::write_stmt(Write w) {
  const int k = static_cast<int>(w);
  auto& slot = writes_[k];
  if (!slot) slot = std::make_unique<Stmt>(db_->prepare(WRITE_SQL[k]));
  return *slot;
}

bool plausible_reading(double ts, double used_pct, std::optional<double> resets_at) {
  if (!std::isfinite(ts) || !std::isfinite(used_pct)) return false;
  if (used_pct < 0 || used_pct > MAX_USED_PCT) return false;
  // A NaN reset fails both comparisons.
  return !resets_at || (*resets_at >= 0 && *resets_at <= ts + MAX_RESET_AHEAD);
}

Store::WinState& Store::state_for(const std::string& provider, const std::string& win) {
  // Readings come in runs of one window (a pass stores them sorted by
  // window): the last pair judged is found without building a key.
  if (last_state_ && last_pair_.first == provider && last_pair_.second == win) return *last_state_;
  auto key = std::make_pair(provider, win);
  auto it = win_state_.find(key);
  if (it == win_state_.end()) it = win_state_.emplace(key, load_state(provider, win)).first;
  last_pair_ = it->first;
  last_state_ = &it->second;
  return it->second;
}

Store::WinState Store::load_state(const std::string& provider, const std::string& win) {
  WinState st;
  {
    // The newest reading that could be true: one stored before readings were
    // checked at the door is passed over, so it cannot stay the anchor.
    auto s = db_->cached(
        "SELECT ts, used_pct, resets_at FROM limit_samples WHERE provider = ? AND win = ? "
        "ORDER BY ts DESC");
    s->bind_all(provider, win);
    bool found = false;
    while (!found && s->step())
      found = plausible_reading(s->col_double(0), s->col_double(1), s->col_opt_double(2));
    if (found) {
      st.lts = s->col_double(0);
      st.lpct = s->col_double(1);
      st.lres = s->col_opt_double(2);
      st.pres = st.lres;
      st.ppct = st.lpct;
    }
  }
  if (st.pres) {
    if (auto peak = peak_near(provider, win, *st.pres)) st.ppct = peak;
  }
  return st;
}

// The largest percentage (within 0..MAX_USED_PCT) among the pair's readings whose reset time lies
// within RESET_TOL of `anchor`, or absent when there is none. The readings of
// one window share one reset time or a few: the largest percentage of each
// distinct reset time is one seek in limit_resets, where a MAX over the whole
// range reads every reading of the window (thousands for a weekly window).
// After a few distinct reset times the rest of the range is read in one go.
std::optional<double> Store::peak_near(const std::string& provider, const std::string& win,
                                       double anchor) {
  constexpr int MAX_SEEKS = 8;
  const double hi = anchor + RESET_TOL;
  // Strictly above `after`: the first step starts just below the range's low end.
  double after = std::nextafter(anchor - RESET_TOL, -HUGE_VAL);
  std::optional<double> peak;
  auto take = [&](StmtRef& s) {
    if (s->step() && !s->is_null(0))
      peak = std::max(peak.value_or(s->col_double(0)), s->col_double(0));
  };
  for (int seek = 0; seek < MAX_SEEKS; ++seek) {
    double reset;
    {
      auto s = db_->cached(
          "SELECT resets_at FROM limit_samples WHERE provider = ? AND win = ? AND resets_at > ? "
          "AND resets_at <= ? ORDER BY resets_at LIMIT 1");
      s->bind_all(provider, win, after, hi);
      if (!s->step()) return peak;
      reset = s->col_double(0);
    }
    auto s = db_->cached(
        "SELECT MAX(used_pct) FROM limit_samples WHERE provider = ? AND win = ? AND resets_at = ? "
        "AND used_pct BETWEEN 0 AND ?");
    s->bind_all(provider, win, reset, MAX_USED_PCT);
    take(s);
    after = reset;
  }
  auto s = db_->cached(
      "SELECT MAX(used_pct) FROM limit_samples WHERE provider = ? AND win = ? AND resets_at > ? "
      "AND resets_at <= ? AND used_pct BETWEEN 0 AND ?");
  s->bind_all(provider, win, after, hi, MAX_USED_PCT);
  take(s);
  return peak;
}

bool Store::add_limit_sample(const std::string& provider, const std::string& win, double ts,
                             double pct, std::optional<double> resets, const std::string& source) {
  if (!plausible_reading(ts, pct, resets)) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      log::Logger(2, "quelm.store")
          .warning("refused an impossible " + provider + " " + win +
                   " reading (percent or reset time out of range); later ones are refused "
                   "silently");
    return false;
  }
  WinState& st = state_for(provider, win);
  const bool in_order = ts >= st.lts;
  const bool api = source == "api";
  if (!api && in_order && resets && st.pres) {
    bool same = std::fabs(*resets - *st.pres) <= RESET_TOL;
    if ((same && st.ppct && pct < *st.ppct) || (!same && *resets < *st.pres)) {
      ++stale_skipped;
      return false;
    }
  }
  double dt = ts - st.lts;
  if (st.lpct && pct == *st.lpct && resets == st.lres && dt >= 0 && dt < THIN_SECONDS) return false;
  begin();
  {
    Stmt& s = write_stmt(Write::Limit);
    s.bind_all(ts, provider, win, pct, resets, source);
    s.run();
  }
  bool inserted = db_->changes() > 0;
  if (in_order && inserted) {
    if (resets && st.pres && std::fabs(*resets - *st.pres) <= RESET_TOL && !api) {
      st.ppct = st.ppct ? std::max(*st.ppct, pct) : pct;
    } else {
      st.pres = resets;
      st.ppct = pct;
    }
    st.lts = ts;
    st.lpct = pct;
    st.lres = resets;
  }
  return inserted;
}

std::vector<LimitRow> Store::limit_samples(const std::string& provider, const std::string& win,
                                           double since) {
  std::vector<LimitRow> out;
  auto s = db_->cached(
      "SELECT ts, used_pct, resets_at FROM limit_samples WHERE provider = ? AND win = ? AND ts >= "
      "? "
      "ORDER BY ts");
  s->bind_all(provider, win, since);
  while (s->step()) out.push_back({s->col_double(0), s->col_double(1), s->col_opt_double(2)});
  return out;
}

std::vector<std::pair<std::string, std::string>> Store::windows(double since) {
  // A loose scan of the primary key: hop from one (provider, win) pair to the
  // next and look up each pair's newest reading, so the cost grows with the
  // number of windows rather than with the number of readings.
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::pair<std::string, std::string>> cur;
  auto next_pair = [&]() -> std::optional<std::pair<std::string, std::string>> {
    if (!cur) {
      auto s =
          db_->cached("SELECT provider, win FROM limit_samples ORDER BY provider, win LIMIT 1");
      if (s->step()) return std::make_pair(s->col_text(0), s->col_text(1));
      return std::nullopt;
    }
    {
      auto s = db_->cached(
          "SELECT win FROM limit_samples WHERE provider = ? AND win > ? ORDER BY win LIMIT 1");
      s->bind_all(cur->first, cur->second);
      if (s->step()) return std::make_pair(cur->first, s->col_text(0));
    }
    auto s = db_->cached(
        "SELECT provider, win FROM limit_samples WHERE provider > ? ORDER BY provider, win LIMIT "
        "1");
    s->bind(1, cur->first);
    if (s->step()) return std::make_pair(s->col_text(0), s->col_text(1));
    return std::nullopt;
  };
  while ((cur = next_pair())) {
    auto s = db_->cached("SELECT MAX(ts) FROM limit_samples WHERE provider = ? AND win = ?");
    s->bind_all(cur->first, cur->second);
    if (s->step() && !s->is_null(0) && s->col_double(0) >= since) out.push_back(*cur);
  }
  return out;
}

void Store::add_cost_sample(double ts, const std::string& session, double cost) {
  {
    auto s =
        db_->cached("SELECT cost FROM cost_samples WHERE session = ? ORDER BY ts DESC LIMIT 1");
    s->bind(1, session);
    if (s->step() && std::fabs(s->col_double(0) - cost) < 0.02) return;
  }
  begin();
  auto s = db_->cached(
      "INSERT INTO cost_samples (ts, session, cost) VALUES (?, ?, ?) ON CONFLICT DO NOTHING");
  s->bind_all(ts, session, cost);
  s->run();
}

void Store::add_credit(const std::string& provider, const std::string& key, double ts,
                       std::optional<double> value, const std::string& source) {
  begin();
  Stmt& s = write_stmt(Write::Credit);
  s.bind_all(ts, provider, key, value, source);
  s.run();
}

void Store::add_credits(const std::string& provider, const std::string& source,
                        const std::vector<CreditRow>& rows) {
  if (rows.empty()) return;
  begin();
  Stmt& s = write_stmt(Write::Credit);
  for (const CreditRow& r : rows) {
    s.bind_all(r.ts, provider, r.key, r.value, source);
    s.run();
  }
}

std::optional<std::pair<double, std::optional<double>>> Store::latest_credit(
    const std::string& provider, const std::string& key) {
  auto s = db_->cached(
      "SELECT ts, value FROM credit_samples WHERE provider = ? AND key = ? ORDER BY ts DESC LIMIT "
      "1");
  s->bind_all(provider, key);
  if (!s->step()) return std::nullopt;
  return std::make_pair(s->col_double(0), s->col_opt_double(1));
}

void Store::upsert_tokens(const std::vector<TokenRow>& rows, const MetaMap* projects,
                          const MetaMap* turns) {
  if (rows.empty() && (!projects || projects->empty()) && (!turns || turns->empty())) return;
  begin();
  // Metadata first: the trigger that adds a new event to its sum then finds
  // the event's project, instead of adding it without one and moving it when
  // the project arrives.
  Stmt& meta = write_stmt(Write::Meta);
  auto write_meta = [&](const std::string& id, const std::string* project,
                        const std::string* turn) {
    meta.bind(1, id);
    if (project)
      meta.bind(2, *project);
    else
      meta.bind_null(2);
    if (turn)
      meta.bind(3, *turn);
    else
      meta.bind_null(3);
    meta.run();
  };
  if (projects) {
    for (const auto& [id, project] : *projects) {
      const std::string* turn = nullptr;
      if (turns) {
        auto it = turns->find(id);
        if (it != turns->end()) turn = &it->second;
      }
      write_meta(id, &project, turn);
    }
  }
  if (turns) {
    for (const auto& [id, turn] : *turns) {
      if (projects && projects->count(id)) continue;
      write_meta(id, nullptr, &turn);
    }
  }
  // A streamed response is logged several times with growing counters: its
  // lines are merged here, by the same maximum the upsert takes, so that the
  // event is written (and added to its sum) once. The first line's time,
  // provider, session and model stand, as they would in the table.
  struct Merged {
    const TokenRow* row;
    int64_t input, output, cache_read, cache_write, reasoning;
  };
  std::vector<Merged> merged;
  std::unordered_map<std::string_view, size_t> at;
  merged.reserve(rows.size());
  at.reserve(rows.size());
  for (const auto& r : rows) {
    auto [it, added] = at.try_emplace(r.id, merged.size());
    if (added) {
      merged.push_back({&r, r.input, r.output, r.cache_read, r.cache_write, r.reasoning});
      continue;
    }
    Merged& m = merged[it->second];
    m.input = std::max(m.input, r.input);
    m.output = std::max(m.output, r.output);
    m.cache_read = std::max(m.cache_read, r.cache_read);
    m.cache_write = std::max(m.cache_write, r.cache_write);
    m.reasoning = std::max(m.reasoning, r.reasoning);
  }
  Stmt& s = write_stmt(Write::Token);
  for (const Merged& m : merged) {
    const TokenRow& r = *m.row;
    s.bind_all(r.id, r.ts, r.provider, r.session, r.model, m.input, m.output, m.cache_read,
               m.cache_write, m.reasoning);
    s.run();
  }
}

FileOffset Store::get_offset(const std::string& path) {
  FileOffset fo;
  auto s = db_->cached("SELECT offset, aux FROM file_offsets WHERE path = ?");
  s->bind(1, path);
  if (s->step()) {
    fo.offset = s->col_int(0);
    if (auto aux = s->col_opt_text(1)) {
      if (auto j = json::parse(*aux); j && j->is_object()) fo.state = std::move(*j);
    }
  }
  return fo;
}

void Store::set_offset(const std::string& path, int64_t offset, const Json& state) {
  begin();
  Stmt& s = write_stmt(Write::Offset);
  s.bind(1, path).bind(2, offset);
  if (state.is_object() && !state.empty())
    s.bind(3, json::dump(state));
  else
    s.bind_null(3);
  s.run();
}

std::optional<Json> Store::kv_get(const std::string& key) {
  auto s = db_->cached("SELECT value FROM kv WHERE key = ?");
  s->bind(1, key);
  if (!s->step()) return std::nullopt;
  auto text = s->col_opt_text(0);
  if (!text) return Json(nullptr);
  auto j = json::parse(*text);
  // A value that is not valid JSON reads as null rather than failing every caller.
  return j ? std::move(*j) : Json(nullptr);
}

Json Store::kv_get(const std::string& key, const Json& dflt) {
  auto v = kv_get(key);
  if (v) return std::move(*v);
  return dflt;
}

void Store::kv_set(const std::string& key, const Json& value) {
  begin();
  auto s = db_->cached("INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)");
  s->bind_all(key, json::dump(value));
  s->run();
}

void Store::kv_del(const std::string& key) {
  begin();
  auto s = db_->cached("DELETE FROM kv WHERE key = ?");
  s->bind(1, key);
  s->run();
}

}  // namespace quelm::store
