/*
 * Talks to `codex app-server` through line-delimited JSON-RPC over pipes, turns its answers into
 * readings of limit-reset credits, and keeps those readings and the poll throttle in kv entries
 * that every process shares. Polling and redeeming both go through rpc: rpc returns a result,
 * parse turns it into a Reading, and poll stores that reading along with the rate limits and the
 * next allowed time. load reads the stored reading back and drops expired credits, and the
 * summary, reminder and redeem paths all work from it. redeem_soonest polls, loads, redeems the
 * first stored credit, then polls again so the stored count follows the spend.
 */
#include "quelm/collect/codex_api.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "quelm/base/process.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/collect/codex_limits.hpp"
#include "quelm/store/collect_queries.hpp"

namespace quelm::collect::codex_api {

namespace fs = std::filesystem;

namespace {

// Every status line that poll returns starts with this, including the throttled and failed ones.
constexpr const char* PREFIX = "codex api: ";
// Used both when the deadline passes and when the app-server closes its output, since the two
// cases cannot be told apart.
constexpr const char* NO_RESPONSE = "no response (timeout or not logged in)";
constexpr const char* NO_CREDIT_INFO = "this codex build does not report limit resets";
// Longer lines are skipped unread: no answer quelm asks for comes near this.
constexpr size_t MAX_LINE = size_t{4} * 1024 * 1024;

// Seconds on the steady clock, so the rpc deadline does not move when the wall clock is set.
double mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The first `n` characters (code points) of `s`, made valid UTF-8 first.
std::string cut(const std::string& s, size_t n) {
  // Counts only lead bytes (those not of the form 10xxxxxx), so the cut never splits a code point.
  // Example with n=1 on "é a" (bytes C3 A9 20 61): i=0 counts one, i=1 is a continuation byte, and
  // i=2 finds chars==1 and returns "é". A string shorter than n comes back whole.
  std::string v = text::valid_utf8(s);
  size_t chars = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
      if (chars == n) return v.substr(0, i);
      ++chars;
    }
  }
  return v;
}

std::string one_line(const Json& v) {
  // Compact output is one line per message, as the app-server protocol expects. NaN and infinity
  // are written as null.
  json::DumpOptions o;
  o.compact = true;
  o.non_finite = json::NonFinite::Null;
  return json::dump(v, o);
}

// Absent for non-numbers and for NaN or infinity, so callers can treat any bad stored value as
// missing.
std::optional<double> finite(const Json& v) {
  auto n = json::number(v);
  if (n && std::isfinite(*n)) return n;
  return std::nullopt;
}

// Formats 16 random bytes as a version-4 UUID string, with dashes before bytes 4, 6, 8 and 10
// (8-4-4-4-12 hex digits).
std::string new_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  char hex[3];
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02x", b[k]);
    out += hex;
  }
  return out;
}

// Kills the app-server's group and reaps it however the conversation ended.
struct Reaper {
  // Because this is declared right after the spawn, its destructor runs on every way out of rpc,
  // whether by return or by throw.
  process::Child& child;
  ~Reaper() { child.terminate(0); }
};

// The response to request 2 in `line`, when it is one.
std::optional<Json> response_in(std::string_view line) {
  // Lines that do not open with '{' are skipped without parsing. Objects that carry "method" are
  // server notifications or requests, not answers, and id 1 is the initialize answer, which is
  // ignored.
  size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string_view::npos || line[b] != '{') return std::nullopt;
  auto msg = json::parse(line);
  if (!msg || !msg->is_object() || msg->contains("method")) return std::nullopt;
  auto id = json::number(json::get(*msg, "id"));
  if (!id || *id != 2) return std::nullopt;
  return msg;
}

// The error can be an object with a message or a bare value. A missing, empty or non-string
// message becomes "error"; for example {"error":{"message":"x"}} throws CodexError("x").
Json result_of(const Json& msg) {
  const Json& err = json::get(msg, "error");
  if (!err.is_null()) {
    std::string why = "error";
    const Json& m = err.is_object() ? json::get(err, "message") : err;
    if (m.is_string() && !m.get_ref<const std::string&>().empty()) why = m.get<std::string>();
    throw CodexError(cut(why, 120));
  }
  const Json& res = json::get(msg, "result");
  return res.is_null() ? Json::object() : res;
}

// The date key names are passed in because server answers use camelCase and stored readings use
// snake_case. A numeric id is kept as its compact JSON text (7 becomes "7"); any other id type
// leaves it empty.
Credit credit_from(const Json& e, const char* granted, const char* expires) {
  Credit c;
  const Json& id = json::get(e, "id");
  if (id.is_string())
    c.id = id.get<std::string>();
  else if (id.is_number())
    c.id = one_line(id);
  const Json& title = json::get(e, "title");
  c.title = title.is_string() && !title.get_ref<const std::string&>().empty()
                ? title.get<std::string>()
                : "Limit reset";
  c.granted_at = util::parse_iso(json::get(e, granted));
  c.expires_at = util::parse_iso(json::get(e, expires));
  return c;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& OUTCOMES() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"reset", "Reset done: the Codex 5-hour and weekly windows were reset."},
      {"nothingToReset",
       "Nothing was reset: no Codex window is eligible right now (no credit should have been "
       "used)."},
      {"noCredit", "No reset credit is available on this account."},
      {"alreadyRedeemed", "That attempt already went through earlier: the reset was done."},
  };
  return table;
}

std::optional<std::string> outcome_text(const std::string& outcome) {
  for (const auto& [k, v] : OUTCOMES())
    if (k == outcome) return v;
  return std::nullopt;
}

Json Credit::to_json() const {
  return Json{{"id", id},
              {"title", title},
              {"granted_at", granted_at ? Json(*granted_at) : Json(nullptr)},
              {"expires_at", expires_at ? Json(*expires_at) : Json(nullptr)}};
}

Json Reading::to_json() const {
  Json list = Json::array();
  for (const Credit& c : credits) list.push_back(c.to_json());
  return Json{{"count", count}, {"credits", list}, {"ts", ts ? Json(*ts) : Json(nullptr)}};
}

Json rpc(const fs::path& codex, const std::string& method, const std::optional<Json>& params,
         double timeout) {
  process::Child::Spawn spec;
  spec.argv = agents::codex::app_server_argv(codex);
  spec.pipe_stdin = true;
  spec.pipe_stdout = true;
  std::unique_ptr<process::Child> child;
  try {
    // Start failures are rethrown as CodexError, so callers only have to catch that one type.
    child = std::make_unique<process::Child>(spec);
  } catch (const std::exception& e) {
    throw CodexError(std::string("cannot start codex: ") + e.what());
  }
  Reaper reaper{*child};
  // The kill timer: past the deadline the app-server is killed and the
  // conversation ends as if its output had ended.
  const double deadline = mono() + timeout;

  Json init = {
      {"id", 1},
      {"method", "initialize"},
      {"params", {{"clientInfo", {{"name", "quelm"}, {"title", "quelm"}, {"version", "0"}}}}}};
  Json ready = {{"method", "initialized"}};
  Json req = {{"id", 2}, {"method", method}};
  if (params) req["params"] = *params;
  // All three messages are queued up front and written as the pipe accepts them. "initialized" is
  // a notification, so it has no id.
  std::string pending = one_line(init) + "\n" + one_line(ready) + "\n" + one_line(req) + "\n";
  size_t sent = 0;

  int in = child->stdin_fd(), out = child->stdout_fd();
  // Non-blocking pipes mean a full stdin or an empty stdout cannot stall past the deadline.
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
  std::string buf;
  bool skipping = false;  // inside a line longer than MAX_LINE
  char chunk[65536];
  for (;;) {
    double left = deadline - mono();
    if (left <= 0) throw CodexError(NO_RESPONSE);
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out, POLLIN, 0};
    if (sent < pending.size()) fds[n++] = {in, POLLOUT, 0};
    // Waits at most one second, so the deadline is checked again at least once a second. The +1
    // keeps a sub-millisecond remainder from becoming a zero timeout; for example, 0.25s left
    // gives 251 ms.
    int rc = ::poll(fds, n, static_cast<int>(std::min(left * 1000.0 + 1, 1000.0)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw CodexError(std::string("app-server: ") + std::strerror(errno));
    }
    // Stdin is watched only while bytes remain. Output is still read during writing, so a chatty
    // server cannot deadlock both pipes.
    if (n == 2 && fds[1].revents) {
      ssize_t w = ::write(in, pending.data() + sent, pending.size() - sent);
      if (w < 0 && errno != EAGAIN && errno != EINTR)
        throw CodexError(std::string("app-server: ") + std::strerror(errno));
      if (w > 0) sent += static_cast<size_t>(w);
    }
    if (!fds[0].revents) continue;
    ssize_t r = ::read(out, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw CodexError(std::string("app-server: ") + std::strerror(errno));
    }
    // End of output means the server exited before answering.
    if (r == 0) throw CodexError(NO_RESPONSE);
    // Scanning starts at the old buffer size, because the earlier bytes held no newline. Example:
    // buf "ab" plus chunk "c\nd" yields the line "abc" and keeps "d".
    size_t from = buf.size();
    buf.append(chunk, static_cast<size_t>(r));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; start = from = nl + 1) {
      // The first newline after an overlong line closes that line's tail, which is thrown away.
      if (skipping) {
        skipping = false;
        continue;
      }
      if (auto msg = response_in(std::string_view(buf).substr(start, nl - start)))
        return result_of(*msg);
    }
    buf.erase(0, start);
    // A partial line longer than MAX_LINE is dropped, and its remainder is skipped up to its
    // newline.
    if (buf.size() > MAX_LINE) {
      buf.clear();
      skipping = true;
    }
  }
}

std::optional<Reading> parse(const Json& result) {
  const Json& rc = json::get(result, "rateLimitResetCredits");
  if (!rc.is_object()) return std::nullopt;
  Reading r;
  const Json& list = json::get(rc, "credits");
  if (list.is_array())
    for (const Json& e : list)
      if (e.is_object() && json::get(e, "status") == "available")
        r.credits.push_back(credit_from(e, "grantedAt", "expiresAt"));
  // Orders credits by ascending expiry, with those lacking an expiry last. The stable sort keeps
  // the server's order among ties.
  std::stable_sort(r.credits.begin(), r.credits.end(), [](const Credit& a, const Credit& b) {
    if (a.expires_at && b.expires_at) return *a.expires_at < *b.expires_at;
    return a.expires_at.has_value() && !b.expires_at.has_value();
  });
  auto n = finite(json::get(rc, "availableCount"));
  // availableCount is used only when it is finite, non-negative and below 1e15, which keeps the
  // cast in range. Otherwise the count of listed available credits is used; for example, -1 with
  // three listed credits gives 3.
  if (n && *n >= 0 && *n < 1e15)
    r.count = static_cast<int64_t>(*n);
  else
    r.count = static_cast<int64_t>(r.credits.size());
  return r;
}

double interval(store::Store& st, double now) {
  for (const store::WindowReading& r : store::newest_codex_readings(st.conn())) {
    // A window that has reset since its newest reading says nothing about now.
    if (r.resets_at && *r.resets_at <= now) continue;
    // Example: a window at 80% whose reset is still ahead gives 60s. At 80% with the reset already
    // past, it is ignored.
    if (r.used_pct >= BUSY_PCT) return BUSY_INTERVAL;
  }
  return MIN_INTERVAL;
}

std::string poll(store::Store& st, double now, bool force) {
  try {
    if (!force) {
      auto stored = st.kv_get("codex_api_next_ok");
      // A missing or non-numeric next time counts as 0, so the poll goes ahead. Example: next=1000
      // and now=970 gives "throttled, next in 30s".
      double next = stored ? finite(*stored).value_or(0) : 0;
      if (now < next)
        return PREFIX + std::string("throttled, next in ") +
               std::to_string(static_cast<long long>(next - now)) + "s";
    }
    std::optional<std::string> last;
    // Candidates are tried in order and the first parsable answer wins. A failed candidate only
    // records its message for the final report.
    for (const fs::path& codex : candidates()) {
      Json res;
      try {
        res = rpc(codex);
      } catch (const CodexError& e) {
        last = e.what();
        continue;
      }
      auto reading = parse(res);
      if (!reading) {
        last = NO_CREDIT_INFO;
        continue;
      }
      const Json& rl = json::get(res, "rateLimits");
      if (rl.is_object()) collect::record_codex_rate_limits(st, now, rl, "api");
      reading->ts = now;
      st.kv_set("codex_reset_credits", reading->to_json());
      // interval runs after the rate limits are recorded, so the fresh readings decide the
      // spacing.
      st.kv_set("codex_api_next_ok", now + interval(st, now));
      st.commit();
      return PREFIX + std::string("ok (") + std::to_string(reading->count) + " resets available)";
    }
    // Reached when every candidate failed or none exists; NO_BINARY covers the empty list. Errors
    // caught by the outer handler store no next time.
    st.kv_set("codex_api_next_ok", now + ERROR_INTERVAL);
    st.commit();
    return PREFIX + last.value_or(NO_BINARY);
  } catch (const std::exception& e) {
    // A store failure or anything unforeseen: still one line, never raised.
    return PREFIX + std::string(e.what());
  }
}

std::optional<Reading> load(store::Store& st, double now) {
  auto v = st.kv_get("codex_reset_credits");
  if (!v || !v->is_object()) return std::nullopt;
  Reading r;
  const Json& list = json::get(*v, "credits");
  size_t stored = 0, dropped = 0;
  if (list.is_array())
    for (const Json& e : list) {
      if (!e.is_object()) continue;
      ++stored;
      Credit c = credit_from(e, "granted_at", "expires_at");
      if (c.expires_at && *c.expires_at <= now)
        ++dropped;
      else
        r.credits.push_back(std::move(c));
    }
  auto n = finite(json::get(*v, "count"));
  // The count falls back to the number of stored entries and is floored at 0 after expired credits
  // are subtracted. Example: count 3 with one of two listed credits expired gives 2.
  int64_t start =
      n && *n >= 0 && *n < 1e15 ? static_cast<int64_t>(*n) : static_cast<int64_t>(stored);
  r.count = std::max<int64_t>(0, start - static_cast<int64_t>(dropped));
  r.ts = finite(json::get(*v, "ts"));
  return r;
}

std::vector<Credit> expiring(const std::optional<Reading>& reading, double now, double window) {
  std::vector<Credit> out;
  if (!reading) return out;
  for (const Credit& c : reading->credits)
    if (c.expires_at && *c.expires_at - now > 0 && *c.expires_at - now <= window) out.push_back(c);
  return out;
}

std::string fmt_expiry(std::optional<double> ts) {
  if (!ts || *ts == 0 || !std::isfinite(*ts)) return "never";
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(std::floor(*ts));
  std::tm tm{};
  // A time that localtime_r cannot convert also shows as "never". The format has no year.
  if (!localtime_r(&t, &tm)) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %d %02d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::optional<std::string> summary_line(const std::optional<Reading>& reading, double now) {
  if (!reading) return std::nullopt;
  // Goes by count, not by the list, so a count of 0 reads "none available" even if credits are
  // listed.
  if (reading->count == 0) return "Codex limit resets: none available";
  std::string line = "Codex limit resets: " + std::to_string(reading->count) + " available";
  // Only the first credit with an expiry is named; stored credits keep parse's soonest-first
  // order.
  for (const Credit& c : reading->credits)
    if (c.expires_at) {
      line += ", next expires " + fmt_expiry(c.expires_at) + " (in " +
              util::fmt_dur(*c.expires_at - now) + ")";
      break;
    }
  return line;
}

std::optional<std::string> status_line(store::Store& st, double now) {
  return summary_line(load(st, now), now);
}

std::string redeem(store::Store& st, const std::optional<std::string>& credit_id, double now) {
  const Json wanted = credit_id ? Json(*credit_id) : Json(nullptr);
  std::string key;
  // A pending key is reused only when it is a non-empty string, for the same credit (two nulls
  // count as equal) and younger than PENDING_TTL. Example: a timeout at t=0 and a retry at t=1800
  // reuse the key, but a retry at t=3600 gets a new one.
  if (auto p = st.kv_get("codex_redeem_pending"); p && p->is_object()) {
    const Json& k = json::get(*p, "key");
    auto ts = finite(json::get(*p, "ts"));
    if (k.is_string() && !k.get_ref<const std::string&>().empty() &&
        json::get(*p, "credit_id") == wanted && ts && now - *ts < PENDING_TTL)
      key = k.get<std::string>();
  }
  if (key.empty()) {
    key = new_key();
    // Stored before anything is sent: a lost answer must not lose the key.
    st.kv_set("codex_redeem_pending", Json{{"key", key}, {"credit_id", wanted}, {"ts", now}});
    st.commit();
  }
  Json params = {{"idempotencyKey", key}, {"creditId", wanted}};
  std::optional<std::string> last;
  for (const fs::path& codex : candidates()) {
    Json res;
    try {
      res = rpc(codex, "account/rateLimitResetCredit/consume", params);
    } catch (const CodexError& e) {
      last = e.what();
      continue;
    }
    const Json& outcome = json::get(res, "outcome");
    // The pending key is cleared only on a known outcome. An unknown answer keeps it and moves on
    // to the next candidate.
    if (outcome.is_string() && outcome_text(outcome.get<std::string>())) {
      st.kv_del("codex_redeem_pending");
      st.commit();
      return outcome.get<std::string>();
    }
    last = "unexpected response from codex: " + cut(one_line(res), 80);
  }
  throw CodexError(last.value_or(NO_BINARY));
}

Json redeem_soonest(store::Store& st) {
  try {
    // The result of this poll is ignored. If it fails, load returns whatever reading was stored
    // before.
    poll(st, util::now(), true);
    auto reading = load(st, util::now());
    if (!reading) return Json{{"error", NOT_READABLE}};
    if (reading->credits.empty()) return Json{{"error", NONE_TO_REDEEM}};
    const Credit credit = reading->credits.front();
    std::string outcome;
    try {
      outcome = redeem(st, credit.id, util::now());
    } catch (const CodexError& e) {
      return Json{{"error",
                   std::string("redeem failed: ") + e.what() +
                       ". It may or may not have gone through; trying again within an hour is safe "
                       "(same attempt)."}};
    }
    // redeem returns only outcomes that outcome_text knows, so the dereference below always has a
    // value. Polling again after a success refreshes the stored credits.
    bool ok = outcome == "reset" || outcome == "alreadyRedeemed";
    if (ok) poll(st, util::now(), true);
    return Json{{"ok", ok},
                {"outcome", outcome},
                {"message", *outcome_text(outcome)},
                {"credit", credit.title}};
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

std::map<std::string, std::function<Json()>> actions() {
  return {{"/api/codex/redeem", [] {
             // Each call opens its own store. Failures to open or close it come back as {"error":
             // ...} like every other failure.
             try {
               store::Store st;
               Json out = redeem_soonest(st);
               st.close();
               return out;
             } catch (const std::exception& e) {
               return Json{{"error", e.what()}};
             }
           }}};
}

}  // namespace quelm::collect::codex_api
