// quelm-relay: a small self-hosted cloud relay for quelm's phone sync.
//
// It signs devices in with the OAuth 2.0 device authorization flow (JSON
// bodies), rotates refresh tokens on every use and ends a session when a
// rotated token is presented again, stores the newest sealed envelope of each
// kind per device (it cannot read them: the data key never reaches it), keeps
// recent alerts, pairs phones with computers and lists an account's devices.
// Everything lives in one SQLite file. See README.md.
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using Json = nlohmann::json;

namespace {

// 2<<20 is 2 MiB, 9<<20 is 9 MiB and 10<<20 is 10 MiB. MAX_BODY becomes httplib's payload limit,
// which refuses larger bodies before any handler runs; the two smaller limits are checked by the
// handlers themselves.
constexpr size_t MAX_ENVELOPE = size_t{2} << 20;  // bytes of one sealed snapshot
constexpr size_t MAX_FEEDBACK = size_t{9} << 20;  // bytes of one feedback body
constexpr size_t MAX_BODY = size_t{10} << 20;     // any request body
// Per-device counts: the number of distinct snapshot kinds before a new kind is refused, and the
// number of alerts kept after each insert.
constexpr int MAX_KINDS_PER_DEVICE = 400;         // stored kinds of one device
constexpr int MAX_ALERTS_PER_DEVICE = 50;         // newest alerts kept
// Seconds that a pairing token can be claimed after pairing_start.
constexpr double PAIRING_TTL = 600;

// Unix time in seconds with a fraction. Every expiry and timestamp column is written and compared
// in these units.
double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- SQLite ------------------------------------------------------------------

class Db {
 public:
  // Opens or creates the file. It waits up to 10 s on a locked database instead of failing at
  // once, turns on WAL and foreign keys, and creates any missing table. Any failure throws, so a
  // constructed Db always has the full schema.
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("cannot open " + path + ": " + sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 10000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA foreign_keys=ON");
    // Tokens and codes are stored only as SHA-256 hashes (code_hash, hash, token_hash). snapshots
    // keeps one row per device and kind. A session family groups the tokens of one sign-in, and
    // ended=1 closes it.
    exec(R"(
      CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, created REAL NOT NULL);
      CREATE TABLE IF NOT EXISTS devices (
        id TEXT PRIMARY KEY, account TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL,
        platform TEXT NOT NULL, public_key TEXT, created REAL NOT NULL);
      CREATE TABLE IF NOT EXISTS device_codes (
        code_hash TEXT PRIMARY KEY, user_code TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
        platform TEXT NOT NULL, kind TEXT NOT NULL, device_id TEXT, expires REAL NOT NULL,
        interval REAL NOT NULL, last_poll REAL NOT NULL DEFAULT 0,
        state TEXT NOT NULL DEFAULT 'pending', account TEXT);
      CREATE TABLE IF NOT EXISTS sessions (
        family TEXT PRIMARY KEY, device TEXT NOT NULL, ended INTEGER NOT NULL DEFAULT 0,
        created REAL NOT NULL);
      CREATE TABLE IF NOT EXISTS refresh_tokens (
        hash TEXT PRIMARY KEY, family TEXT NOT NULL, used REAL, created REAL NOT NULL);
      CREATE TABLE IF NOT EXISTS access_tokens (
        hash TEXT PRIMARY KEY, family TEXT NOT NULL, expires REAL NOT NULL);
      CREATE TABLE IF NOT EXISTS snapshots (
        device TEXT NOT NULL, kind TEXT NOT NULL, seq INTEGER NOT NULL, envelope TEXT NOT NULL,
        updated REAL NOT NULL, PRIMARY KEY (device, kind));
      CREATE TABLE IF NOT EXISTS alerts (
        id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL, seq INTEGER NOT NULL,
        level TEXT NOT NULL, provider TEXT NOT NULL, envelope TEXT NOT NULL, received REAL NOT NULL);
      CREATE TABLE IF NOT EXISTS pairings (
        id TEXT PRIMARY KEY, account TEXT NOT NULL, desktop TEXT NOT NULL, token_hash TEXT NOT NULL,
        expires REAL NOT NULL, phone TEXT, state TEXT NOT NULL DEFAULT 'waiting');
      CREATE TABLE IF NOT EXISTS feedback (
        id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL, body TEXT NOT NULL,
        received REAL NOT NULL);
    )");
  }
  ~Db() { sqlite3_close(db_); }
  // Copying is deleted so that exactly one object closes the connection.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs SQL text, which may hold several statements, with no parameters and no rows returned. An
  // error throws with SQLite's message.
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("database: " + msg);
    }
  }

  using Value = std::optional<std::variant<long long, double, std::string>>;
  using Row = std::vector<Value>;

  // Runs one statement with its parameters; returns every row.
  std::vector<Row> query(const char* sql, const std::vector<Value>& params = {}) {
    // Only the first statement in sql is prepared. The guard finalizes the statement on every
    // path, including the throws below.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    // Parameters bind to the ? marks in order, starting at 1: nullopt becomes NULL. Strings are
    // copied by SQLite (SQLITE_TRANSIENT), so they need not outlive the call.
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      const Value& p = params[i];
      if (!p) {
        sqlite3_bind_null(st, idx);
      } else if (const auto* n = std::get_if<long long>(&*p)) {
        sqlite3_bind_int64(st, idx, *n);
      } else if (const auto* d = std::get_if<double>(&*p)) {
        sqlite3_bind_double(st, idx, *d);
      } else {
        const auto& s = std::get<std::string>(*p);
        sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
    }
    std::vector<Row> rows;
    for (;;) {
      // Steps until SQLITE_DONE. Any code other than a row throws, for example a UNIQUE violation
      // on insert or a busy timeout that ran out.
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW)
        throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
      Row row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // Each value takes the type SQLite actually stored, not the column's declared type. BLOBs
        // fall into the text branch, and the byte length keeps any embedded NULs.
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL:
            row.emplace_back(std::nullopt);
            break;
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<long long>(sqlite3_column_int64(st, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(st, c));
            break;
          default:
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                         static_cast<size_t>(sqlite3_column_bytes(st, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection. Callers read it straight
  // after their own statement, while they hold the relay lock.
  long long changes() { return sqlite3_changes64(db_); }
  // Rowid of the last insert; feedback returns it as its id.
  long long last_id() { return sqlite3_last_insert_rowid(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// These readers accept any Value: NULL or the wrong type gives an empty string or 0, integer()
// truncates a double (2.9 gives 2), and real() widens an integer.
std::string str(const Db::Value& v) {
  if (v)
    if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  return {};
}
long long integer(const Db::Value& v) {
  if (v) {
    if (const auto* n = std::get_if<long long>(&*v)) return *n;
    if (const auto* d = std::get_if<double>(&*v)) return static_cast<long long>(*d);
  }
  return 0;
}
double real(const Db::Value& v) {
  if (v) {
    if (const auto* d = std::get_if<double>(&*v)) return *d;
    if (const auto* n = std::get_if<long long>(&*v)) return static_cast<double>(*n);
  }
  return 0;
}

// ---- tokens ------------------------------------------------------------------

std::string random_token(size_t bytes) {
  // 32 random bytes become 43 characters of URL-safe Base64 without padding.
  // sodium_base64_encoded_len counts the terminating NUL too, and the resize to strlen drops it.
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  std::string out(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), buf.data(), buf.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string random_id() {  // 16 letters and digits
  static constexpr char ALNUM[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // randombytes_uniform(36) picks each of the 36 characters with equal chance.
  for (int i = 0; i < 16; ++i) out += ALNUM[randombytes_uniform(36)];
  return out;
}

std::string user_code() {  // XXXX-XXXX without vowels or look-alikes
  static constexpr char LETTERS[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    // 20 consonants in 8 positions give 20^8, about 2.56e10, codes.
    out += LETTERS[randombytes_uniform(20)];
  }
  return out;
}

// Accepts what a person typed: it keeps only the letters, upper-cases them and puts the dash back,
// so "bcdf ghjk" becomes "BCDF-GHJK". Text without exactly eight letters is returned unchanged and
// then matches no stored code.
std::string normalise_code(const std::string& text) {
  std::string letters;
  for (char c : text)
    if (std::isalpha(static_cast<unsigned char>(c)) != 0)
      letters += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (letters.size() != 8) return text;
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

// Lowercase hex SHA-256 of a token, 64 characters. Tokens are looked up by hashing what a client
// presents and comparing the result with the stored hashes.
std::string hash(const std::string& token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Decoded length of strict, padded standard Base64, or nullopt when the length is not a multiple
// of 4, decoding fails, or characters are left over. For example, 44 characters ending in one '='
// give 32 bytes. The buffer of size/4*3+3 covers the largest possible result.
std::optional<size_t> base64_len(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (text.size() % 4 != 0 ||
      sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  return len;
}

// ---- the service -------------------------------------------------------------

struct Options {
  std::string db;
  std::string host = "127.0.0.1";
  int port = 8443;
  std::string cert, key;
  // Access token lifetime in seconds (15 minutes).
  double access_ttl = 900;
  double code_ttl = 600;
  // Seconds a device must wait between token polls. Each too-fast poll raises it by 5 for that
  // code.
  double interval = 5;
  std::string public_url;  // where people open the approval page; default the listening URL
};

// An expected refusal: HTTP status, an OAuth-style error code and a message. guarded turns it into
// a JSON answer; the command line prints only the message.
struct Failure {
  int status;
  std::string code;
  std::string message;
};

[[noreturn]] void fail(int status, std::string code, std::string message) {
  throw Failure{status, std::move(code), std::move(message)};
}

// The authenticated device, its account and kind, and the session family of the token used, as
// returned by authenticate.
struct Caller {
  std::string device, account, kind, family;
};

// All state is in the one Db. In this file, every call on these methods runs while lock() is held,
// both from guarded and from main.
class Relay {
 public:
  explicit Relay(Options opts) : opt_(std::move(opts)), db_(opt_.db) {}

  // Every request runs under one lock: SQLite writes are serial anyway.
  using Handler = std::function<Json(const httplib::Request&, Json& status_out)>;

  // Starts a device sign-in. kind must be desktop or phone, and name and platform are cut to 80
  // and 40 characters. A given device_id lets approval reuse that device. Codes that expired more
  // than an hour ago are purged first. Only the hash of the device code is stored; the plain code
  // is returned this once.
  Json device_code(const Json& body) {
    std::string kind = text(body, "kind", "desktop");
    if (kind != "desktop" && kind != "phone")
      fail(400, "invalid_request", "kind must be desktop or phone");
    std::string name = text(body, "name", "unnamed").substr(0, 80);
    std::string platform = text(body, "platform", "unknown").substr(0, 40);
    Db::Value device_id;
    if (body.contains("device_id") && body["device_id"].is_string())
      device_id = body["device_id"].get<std::string>();
    std::string code = random_token(32);
    std::string ucode = user_code();
    double t = now();
    db_.query("DELETE FROM device_codes WHERE expires < ?", {t - 3600});
    db_.query(
        "INSERT INTO device_codes (code_hash, user_code, name, platform, kind, device_id, expires, "
        "interval)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {hash(code), ucode, name, platform, kind, device_id, t + opt_.code_ttl, opt_.interval});
    std::string page = verification_uri();
    return {{"device_code", code},
            {"user_code", ucode},
            {"verification_uri", page},
            {"verification_uri_complete", page + "?code=" + ucode},
            {"expires_in", static_cast<long long>(opt_.code_ttl)},
            {"interval", opt_.interval}};
  }

  // Token poll. The checks run in this order: unknown, already used, expired, denied, polling too
  // fast, still pending. Only a live code reaches the rate check, and last_poll is updated on
  // every poll that reaches it, so the interval counts from the last poll.
  Json device_token(const Json& body) {
    std::string code = text(body, "device_code", "");
    auto rows = db_.query(
        "SELECT expires, interval, last_poll, state, account, name, platform, kind,"
        " device_id FROM device_codes WHERE code_hash = ?",
        {hash(code)});
    if (rows.empty()) fail(400, "invalid_grant", "unknown device code");
    auto& r = rows[0];
    double t = now();
    std::string state = str(r[3]);
    if (state == "done") fail(400, "invalid_grant", "this device code was already used");
    if (t >= real(r[0])) fail(400, "expired_token", "the code expired; start again");
    if (state == "denied") fail(400, "access_denied", "the request was refused");
    double interval = real(r[1]);
    // 0.05 s of slack for timer jitter. With an interval of 5, a poll 4.96 s after the last one
    // passes; one at 4.9 s gets slow_down, and the interval becomes 10 for later polls.
    if (t - real(r[2]) < interval - 0.05) {
      db_.query(
          "UPDATE device_codes SET interval = interval + 5, last_poll = ? WHERE code_hash = ?",
          {t, hash(code)});
      fail(400, "slow_down", "polling too fast");
    }
    db_.query("UPDATE device_codes SET last_poll = ? WHERE code_hash = ?", {t, hash(code)});
    if (state != "approved") fail(400, "authorization_pending", "waiting for approval");
    std::string account = str(r[4]);
    std::string device = str(r[8]);
    // The requested device id is reused only when that device exists and belongs to the approving
    // account. Otherwise, including for an unknown id, a new device with a fresh id is created
    // under the account.
    bool reuse = false;
    if (!device.empty()) {
      auto d = db_.query("SELECT account FROM devices WHERE id = ?", {device});
      reuse = !d.empty() && str(d[0][0]) == account;
    }
    if (reuse) {
      db_.query("UPDATE devices SET name = ?, platform = ? WHERE id = ?",
                {str(r[5]), str(r[6]), device});
    } else {
      device = random_id();
      db_.query(
          "INSERT INTO devices (id, account, kind, name, platform, created) VALUES (?, ?, ?, ?, ?, "
          "?)",
          {device, account, str(r[7]), str(r[5]), str(r[6]), t});
    }
    // The code is marked done before tokens are issued, so any later poll gets invalid_grant. The
    // handler holds the lock throughout, so two polls cannot both get past the state check.
    db_.query("UPDATE device_codes SET state = 'done' WHERE code_hash = ?", {hash(code)});
    // A new session family. All refresh rotations stay in it, and ending it invalidates every
    // token in it.
    std::string family = random_token(16);
    db_.query("INSERT INTO sessions (family, device, created) VALUES (?, ?, ?)",
              {family, device, t});
    Json answer = issue(family);
    answer["device_id"] = device;
    return answer;
  }

  // Each refresh token works once. On success it is stamped with the time of use and a new access
  // and refresh pair is issued in the same family. A token of an ended session is refused and
  // changes nothing.
  Json refresh(const Json& body) {
    std::string token = text(body, "refresh_token", "");
    auto rows = db_.query(
        "SELECT r.family, r.used, s.ended FROM refresh_tokens r"
        " JOIN sessions s ON s.family = r.family WHERE r.hash = ?",
        {hash(token)});
    if (rows.empty()) fail(400, "invalid_grant", "unknown refresh token");
    std::string family = str(rows[0][0]);
    if (integer(rows[0][2]) != 0) fail(400, "invalid_grant", "the session ended");
    if (rows[0][1]) {  // a rotated token again: someone else may hold it
      // Ending the session deletes its access tokens. Every refresh token of the family then fails
      // at the ended check.
      end_session(family);
      fail(400, "invalid_grant", "refresh token used twice; the session ended");
    }
    db_.query("UPDATE refresh_tokens SET used = ? WHERE hash = ?", {now(), hash(token)});
    return issue(family);
  }

  // Creates the account if it does not exist, then moves one pending, unexpired code with that
  // user code to approved. changes()==0 covers a code that is unknown, expired, or already
  // approved, denied or used.
  void approve(const std::string& code, const std::string& account) {
    db_.query("INSERT OR IGNORE INTO accounts (id, created) VALUES (?, ?)", {account, now()});
    db_.query(
        "UPDATE device_codes SET state = 'approved', account = ? WHERE user_code = ?"
        " AND state = 'pending' AND expires > ?",
        {account, normalise_code(code), now()});
    if (db_.changes() == 0) fail(404, "not_found", "no pending request with that code");
  }

  // There is no expiry condition here, so a pending code that has expired can still be marked
  // denied.
  void deny(const std::string& code) {
    db_.query("UPDATE device_codes SET state = 'denied' WHERE user_code = ? AND state = 'pending'",
              {normalise_code(code)});
    if (db_.changes() == 0) fail(404, "not_found", "no pending request with that code");
  }

  // The header must begin exactly "Bearer ". The token's hash must match an unexpired access token
  // whose session is not ended and whose device still exists; otherwise the answer is 401.
  Caller authenticate(const httplib::Request& rq) {
    std::string h = rq.get_header_value("Authorization");
    if (h.rfind("Bearer ", 0) != 0) fail(401, "invalid_token", "sign in first");
    auto rows = db_.query(
        "SELECT d.id, d.account, d.kind, a.family FROM access_tokens a"
        " JOIN sessions s ON s.family = a.family AND s.ended = 0"
        " JOIN devices d ON d.id = s.device WHERE a.hash = ? AND a.expires > ?",
        {hash(h.substr(7)), now()});
    if (rows.empty()) fail(401, "invalid_token", "the access token is not valid");
    return {str(rows[0][0]), str(rows[0][1]), str(rows[0][2]), str(rows[0][3])};
  }

  void logout(const Caller& c) { end_session(c.family); }

  // Stores the newest sealed envelope. Only the device itself may write, the size is checked
  // before parsing, and seq must be greater than the stored one: with 7 stored, 7 is refused and 8
  // accepted. A new kind is refused once the device has 400 kinds, but replacing an existing kind
  // is always allowed.
  Json put_snapshot(const Caller& c, const std::string& device, const std::string& kind,
                    const std::string& raw) {
    own_device(c, device);
    if (raw.size() > MAX_ENVELOPE) fail(413, "quota", "the envelope is larger than 2 MiB");
    Json env = envelope(raw, device, kind);
    long long seq = env["seq"].get<long long>();
    auto rows =
        db_.query("SELECT seq FROM snapshots WHERE device = ? AND kind = ?", {device, kind});
    if (!rows.empty() && seq <= integer(rows[0][0]))
      fail(409, "stale_seq", "stored seq is " + std::to_string(integer(rows[0][0])));
    if (rows.empty()) {
      auto n = db_.query("SELECT COUNT(*) FROM snapshots WHERE device = ?", {device});
      if (integer(n[0][0]) >= MAX_KINDS_PER_DEVICE) fail(413, "quota", "too many kinds stored");
    }
    db_.query(
        "INSERT INTO snapshots (device, kind, seq, envelope, updated) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT (device, kind) DO UPDATE SET seq = excluded.seq,"
        " envelope = excluded.envelope, updated = excluded.updated",
        {device, kind, seq, env.dump(), now()});
    return {{"ok", true}, {"seq", seq}};
  }

  // The body carries level and provider in the clear. They are checked and removed, and what
  // remains must be a sealed envelope of kind "alert" for this device. seq must be greater than
  // that of every alert still kept for the device.
  Json post_alert(const Caller& c, const std::string& device, const std::string& raw) {
    own_device(c, device);
    if (raw.size() > MAX_ENVELOPE) fail(413, "quota", "the alert is larger than 2 MiB");
    Json body = Json::parse(raw, nullptr, false);
    if (!body.is_object()) fail(400, "invalid_envelope", "the body is not a JSON object");
    std::string level = text(body, "level", "");
    std::string provider = text(body, "provider", "");
    if (level != "info" && level != "warn" && level != "critical")
      fail(400, "invalid_envelope", "unknown alert level");
    if (provider != "claude" && provider != "codex")
      fail(400, "invalid_envelope", "unknown provider");
    body.erase("level");
    body.erase("provider");
    Json env = envelope(body.dump(), device, "alert");
    long long seq = env["seq"].get<long long>();
    // MAX over no rows returns a single row holding NULL, so the first alert is accepted with any
    // seq of 0 or more.
    auto last = db_.query("SELECT MAX(seq) FROM alerts WHERE device = ?", {device});
    if (last[0][0] && seq <= integer(last[0][0]))
      fail(409, "stale_seq", "stored seq is " + std::to_string(integer(last[0][0])));
    db_.query(
        "INSERT INTO alerts (device, seq, level, provider, envelope, received) VALUES (?, ?, ?, ?, "
        "?, ?)",
        {device, seq, level, provider, env.dump(), now()});
    // Keeps only the newest 50 alerts of this device by id, deleting the rest right after the
    // insert.
    db_.query(
        "DELETE FROM alerts WHERE device = ? AND id NOT IN"
        " (SELECT id FROM alerts WHERE device = ? ORDER BY id DESC LIMIT ?)",
        {device, device, static_cast<long long>(MAX_ALERTS_PER_DEVICE)});
    return {{"ok", true}};
  }

  // Any device of the same account may read. A missing device and a device of another account both
  // get the same 404.
  Json get_snapshot(const Caller& c, const std::string& device, const std::string& kind) {
    same_account(c, device);
    auto rows =
        db_.query("SELECT envelope FROM snapshots WHERE device = ? AND kind = ?", {device, kind});
    if (rows.empty()) fail(404, "not_found", "nothing stored for this kind");
    return Json::parse(str(rows[0][0]));
  }

  // Lists only snapshot metadata, not envelopes, for every device of the account. It adds every
  // kept alert, with level and provider put back into its envelope, oldest first.
  Json list_snapshots(const Caller& c) {
    Json out = Json::array();
    for (auto& r :
         db_.query("SELECT s.device, s.kind, s.seq, s.updated FROM snapshots s JOIN devices d"
                   " ON d.id = s.device WHERE d.account = ? ORDER BY s.device, s.kind",
                   {c.account}))
      out.push_back({{"device", str(r[0])},
                     {"kind", str(r[1])},
                     {"seq", integer(r[2])},
                     {"updated", real(r[3])}});
    Json alerts = Json::array();
    for (auto& r :
         db_.query("SELECT a.device, a.level, a.provider, a.envelope FROM alerts a JOIN devices d"
                   " ON d.id = a.device WHERE d.account = ? ORDER BY a.id",
                   {c.account})) {
      Json env = Json::parse(str(r[3]));
      env["level"] = str(r[1]);
      env["provider"] = str(r[2]);
      alerts.push_back(env);
    }
    return {{"snapshots", out}, {"alerts", alerts}};
  }

  // Deletes the snapshots and alerts of every device of the account; devices, sessions and
  // pairings stay. Returns the total number of rows removed.
  long long delete_data(const std::string& account) {
    long long n = 0;
    db_.query("DELETE FROM snapshots WHERE device IN (SELECT id FROM devices WHERE account = ?)",
              {account});
    n += db_.changes();
    db_.query("DELETE FROM alerts WHERE device IN (SELECT id FROM devices WHERE account = ?)",
              {account});
    n += db_.changes();
    return n;
  }

  // The caller's device becomes the desktop side of the pairing. The plain token is returned once;
  // only its hash is stored, with a 10-minute expiry.
  Json pairing_start(const Caller& c) {
    std::string id = random_id();
    std::string token = random_token(32);
    db_.query(
        "INSERT INTO pairings (id, account, desktop, token_hash, expires) VALUES (?, ?, ?, ?, ?)",
        {id, c.account, c.device, hash(token), now() + PAIRING_TTL});
    return {
        {"pairing_id", id}, {"token", token}, {"expires_in", static_cast<long long>(PAIRING_TTL)}};
  }

  // Only pairings of the caller's account are found. "paired" is reported even after the expiry
  // time, and a waiting pairing past it reads as expired, though its row stays.
  Json pairing_state(const Caller& c, const std::string& id) {
    auto rows = db_.query(
        "SELECT p.state, p.expires, d.name, d.platform, d.public_key FROM pairings p"
        " LEFT JOIN devices d ON d.id = p.phone WHERE p.id = ? AND p.account = ?",
        {id, c.account});
    if (rows.empty()) fail(404, "not_found", "no such pairing");
    auto& r = rows[0];
    if (str(r[0]) == "paired")
      return {{"state", "paired"},
              {"phone", {{"name", str(r[2])}, {"platform", str(r[3])}, {"public_key", str(r[4])}}}};
    if (now() >= real(r[1])) return {{"state", "expired"}};
    return {{"state", "waiting"}};
  }

  // Only a phone may claim, and public_key must decode to exactly 32 bytes. The claim must match
  // the hashed token within the same account, and the pairing must still be waiting and unexpired.
  // The key is then saved on the phone's device row, where pairing_state reads it.
  Json pairing_claim(const Caller& c, const Json& body) {
    if (c.kind != "phone") fail(403, "forbidden", "only a phone can claim a pairing");
    std::string token = text(body, "token", "");
    std::string pub = text(body, "public_key", "");
    if (base64_len(pub) != 32)
      fail(400, "invalid_request", "public_key must be 32 bytes in Base64");
    db_.query(
        "UPDATE pairings SET state = 'paired', phone = ? WHERE token_hash = ? AND account = ?"
        " AND state = 'waiting' AND expires > ?",
        {c.device, hash(token), c.account, now()});
    if (db_.changes() == 0) fail(404, "not_found", "no waiting pairing with that token");
    db_.query("UPDATE devices SET public_key = ? WHERE id = ?", {pub, c.device});
    // The update just matched this token hash, so the select returns at least one row.
    auto rows = db_.query("SELECT desktop FROM pairings WHERE token_hash = ?", {hash(token)});
    return {{"ok", true}, {"desktop", str(rows[0][0])}};
  }

  // Removes every pairing of the account together with all its synced data. Only the number of
  // pairings is returned.
  Json pairing_reset(const Caller& c) {
    db_.query("DELETE FROM pairings WHERE account = ?", {c.account});
    long long removed = db_.changes();
    delete_data(c.account);
    return {{"pairings_removed", removed}};
  }

  // For each device of the account, oldest first, collects the names of the devices paired with it
  // from either side. The names are joined by commas, or null when there are none. current marks
  // the caller's own device.
  Json devices(const Caller& c) {
    Json out = Json::array();
    for (auto& r : db_.query(
             "SELECT id, kind, name, platform FROM devices WHERE account = ? ORDER BY created, id",
             {c.account})) {
      std::string id = str(r[0]);
      std::string with;
      for (auto& p :
           db_.query("SELECT d.name FROM pairings p JOIN devices d ON d.id ="
                     " CASE WHEN p.desktop = ? THEN p.phone ELSE p.desktop END"
                     " WHERE p.state = 'paired' AND (p.desktop = ? OR p.phone = ?) ORDER BY d.name",
                     {id, id, id}))
        with += (with.empty() ? "" : ", ") + str(p[0]);
      out.push_back({{"id", id},
                     {"kind", str(r[1])},
                     {"name", str(r[2])},
                     {"platform", str(r[3])},
                     {"paired_with", with.empty() ? Json(nullptr) : Json(with)},
                     {"current", id == c.device}});
    }
    return {{"devices", out}};
  }

  // Works on any device of the caller's account, the caller's own included. Its sessions are ended
  // and their access tokens deleted. Its refresh tokens remain but fail on the ended check. Its
  // data, pairings and device row go last.
  void remove_device(const Caller& c, const std::string& id) {
    same_account(c, id);
    db_.query("UPDATE sessions SET ended = 1 WHERE device = ?", {id});
    db_.query(
        "DELETE FROM access_tokens WHERE family IN (SELECT family FROM sessions WHERE device = ?)",
        {id});
    db_.query("DELETE FROM snapshots WHERE device = ?", {id});
    db_.query("DELETE FROM alerts WHERE device = ?", {id});
    db_.query("DELETE FROM pairings WHERE desktop = ? OR phone = ?", {id, id});
    db_.query("DELETE FROM devices WHERE id = ?", {id});
  }

  // Accepts a JSON object of up to 9 MiB and stores it as re-serialised by dump. Returns the new
  // row id.
  Json feedback(const Caller& c, const std::string& raw) {
    if (raw.size() > MAX_FEEDBACK) fail(413, "quota", "feedback larger than 9 MiB");
    Json body = Json::parse(raw, nullptr, false);
    if (!body.is_object()) fail(400, "invalid_request", "the body is not a JSON object");
    db_.query("INSERT INTO feedback (device, body, received) VALUES (?, ?, ?)",
              {c.device, body.dump(), now()});
    return {{"ok", true}, {"id", db_.last_id()}};
  }

  std::mutex& lock() { return mu_; }
  // The port actually listened on (for --port 0), for the approval page's address.
  void set_port(int port) { opt_.port = port; }
  Db& db() { return db_; }
  const Options& options() const { return opt_; }

 private:
  std::string verification_uri() const {
    std::string base = opt_.public_url;
    if (base.empty())
      base = std::string(opt_.cert.empty() ? "http" : "https") + "://" + opt_.host + ":" +
             std::to_string(opt_.port);
    return base + "/device";
  }

  // Gives the string under key, or the fallback when the body is not an object, the key is
  // missing, or the value is not a string.
  static std::string text(const Json& body, const char* key, const std::string& fallback) {
    if (body.is_object() && body.contains(key) && body[key].is_string())
      return body[key].get<std::string>();
    return fallback;
  }

  // Issues a new refresh and access token in the family and returns the plain values once. Expired
  // access tokens of all sessions are purged on each issue; refresh tokens have no expiry column.
  Json issue(const std::string& family) {
    std::string refresh = random_token(32);
    std::string access = random_token(32);
    double t = now();
    db_.query("INSERT INTO refresh_tokens (hash, family, created) VALUES (?, ?, ?)",
              {hash(refresh), family, t});
    db_.query("DELETE FROM access_tokens WHERE expires < ?", {t});
    db_.query("INSERT INTO access_tokens (hash, family, expires) VALUES (?, ?, ?)",
              {hash(access), family, t + opt_.access_ttl});
    return {{"access_token", access},
            {"refresh_token", refresh},
            {"expires_in", static_cast<long long>(opt_.access_ttl)},
            {"token_type", "Bearer"}};
  }

  // Refresh tokens are kept, so presenting one later is still recognised and answered with "the
  // session ended".
  void end_session(const std::string& family) {
    db_.query("UPDATE sessions SET ended = 1 WHERE family = ?", {family});
    db_.query("DELETE FROM access_tokens WHERE family = ?", {family});
  }

  // Writes are limited to the caller's own device (403). Reads are checked by same_account, which
  // answers 404.
  void own_device(const Caller& c, const std::string& device) {
    if (device != c.device) fail(403, "forbidden", "a device writes only its own data");
  }

  void same_account(const Caller& c, const std::string& device) {
    auto rows = db_.query("SELECT account FROM devices WHERE id = ?", {device});
    if (rows.empty() || str(rows[0][0]) != c.account) fail(404, "not_found", "no such device");
  }

  // A sealed envelope for this device and kind; the relay checks its form,
  // never its contents.
  static Json envelope(const std::string& raw, const std::string& device, const std::string& kind) {
    // The whole kind must match. For example, "series:claude:5h:7d" and "rollup:day:2025-01-31"
    // pass, while "tokens:1y" fails.
    static const std::regex KIND(
        R"(status|guard|audit|alert|savings:30|prompts:7|tokens:(24h|7d|30d|90d))"
        R"(|series:(claude|codex):[a-z0-9_]{1,16}:(24h|7d|30d|90d)|rollup:day:\d{4}-\d{2}-\d{2})");
    if (!std::regex_match(kind, KIND))
      fail(400, "invalid_kind", "unknown kind " + kind.substr(0, 80));
    Json env = Json::parse(raw, nullptr, false);
    static const std::vector<std::string> FIELDS = {"v",  "device", "kind",  "seq",
                                                    "ts", "schema", "nonce", "ct"};
    // Exactly these eight fields, no more. v must be 1, device and kind must equal the path's, seq
    // must be a non-negative integer, nonce must decode to 24 bytes and ct to at least 16.
    bool ok = env.is_object() && env.size() == FIELDS.size();
    for (const auto& f : FIELDS) ok = ok && env.contains(f);
    ok = ok && env["v"] == 1 && env["device"] == device && env["kind"] == kind &&
         env["seq"].is_number_integer() && env["seq"].get<long long>() >= 0 &&
         env["ts"].is_number() && env["schema"].is_number_integer() && env["nonce"].is_string() &&
         env["ct"].is_string();
    ok = ok && base64_len(env["nonce"].get<std::string>()) == 24;
    if (ok) {
      auto n = base64_len(env["ct"].get<std::string>());
      ok = n && *n >= 16;
    }
    if (!ok) fail(400, "invalid_envelope", "not a sealed envelope of this device and kind");
    return env;
  }

  // Members initialise in declaration order, so opt_ is already filled when db_ opens opt_.db in
  // the constructor.
  Options opt_;
  Db db_;
  std::mutex mu_;
};

void reply(httplib::Response& rs, int status, const Json& body) {
  rs.status = status;
  rs.set_content(body.dump(), "application/json");
}

// Runs a handler under the relay's lock and turns failures into error answers.
template <typename F>
void guarded(Relay& relay, httplib::Response& rs, F&& f) {
  // The lock is held only while the handler runs. A Failure becomes its own status and code; any
  // other exception is logged and answered as a 500 with no detail.
  try {
    std::lock_guard<std::mutex> lock(relay.lock());
    reply(rs, 200, f());
  } catch (const Failure& e) {
    reply(rs, e.status, {{"error", e.code}, {"message", e.message}});
  } catch (const std::exception& e) {
    std::cerr << "quelm-relay: " << e.what() << "\n";
    reply(rs, 500, {{"error", "server"}, {"message", "internal error"}});
  }
}

// Refuses any body that is not a JSON object, including an empty or invalid one.
Json body_of(const httplib::Request& rq) {
  Json b = Json::parse(rq.body, nullptr, false);
  if (!b.is_object()) fail(400, "invalid_request", "the body must be a JSON object");
  return b;
}

void routes(httplib::Server& s, Relay& r) {
  s.Post("/v1/auth/device/code", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.device_code(body_of(q)); });
  });
  s.Post("/v1/auth/device/token", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.device_token(body_of(q)); });
  });
  s.Post("/v1/auth/device/approve", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] {
      Caller c = r.authenticate(q);
      Json b = body_of(q);
      r.approve(b.value("user_code", std::string()), c.account);
      return Json{{"ok", true}};
    });
  });
  s.Post("/v1/auth/device/deny", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] {
      r.authenticate(q);
      r.deny(body_of(q).value("user_code", std::string()));
      return Json{{"ok", true}};
    });
  });
  s.Post("/v1/auth/refresh", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.refresh(body_of(q)); });
  });
  s.Post("/v1/auth/logout", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] {
      r.logout(r.authenticate(q));
      return Json{{"ok", true}};
    });
  });
  // A day rollup carries its date in the path and is stored as kind "rollup:day:DATE". Any other
  // kind is the last path segment as given, and envelope() checks it.
  s.Put(R"(/v1/sync/([A-Za-z0-9]{1,64})/rollup/(\d{4}-\d{2}-\d{2}))",
        [&](const httplib::Request& q, httplib::Response& a) {
          guarded(r, a, [&] {
            return r.put_snapshot(r.authenticate(q), q.matches[1],
                                  "rollup:day:" + q.matches[2].str(), q.body);
          });
        });
  // Alerts are posted rather than put because each one adds a row instead of replacing one.
  s.Post(R"(/v1/sync/([A-Za-z0-9]{1,64})/alert)",
         [&](const httplib::Request& q, httplib::Response& a) {
           guarded(r, a, [&] { return r.post_alert(r.authenticate(q), q.matches[1], q.body); });
         });
  s.Put(R"(/v1/sync/([A-Za-z0-9]{1,64})/([A-Za-z0-9:_-]{1,80}))",
        [&](const httplib::Request& q, httplib::Response& a) {
          guarded(r, a, [&] {
            return r.put_snapshot(r.authenticate(q), q.matches[1], q.matches[2], q.body);
          });
        });
  s.Get(R"(/v1/sync/([A-Za-z0-9]{1,64})/rollup/(\d{4}-\d{2}-\d{2}))", [&](const httplib::Request& q,
                                                                          httplib::Response& a) {
    guarded(r, a, [&] {
      return r.get_snapshot(r.authenticate(q), q.matches[1], "rollup:day:" + q.matches[2].str());
    });
  });
  s.Get(R"(/v1/sync/([A-Za-z0-9]{1,64})/([A-Za-z0-9:_-]{1,80}))", [&](const httplib::Request& q,
                                                                      httplib::Response& a) {
    guarded(r, a, [&] { return r.get_snapshot(r.authenticate(q), q.matches[1], q.matches[2]); });
  });
  s.Get("/v1/sync", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.list_snapshots(r.authenticate(q)); });
  });
  s.Delete("/v1/sync", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return Json{{"deleted", r.delete_data(r.authenticate(q).account)}}; });
  });
  s.Post("/v1/pairing/start", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.pairing_start(r.authenticate(q)); });
  });
  s.Post("/v1/pairing/claim", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.pairing_claim(r.authenticate(q), body_of(q)); });
  });
  s.Post("/v1/pairing/reset", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.pairing_reset(r.authenticate(q)); });
  });
  s.Get(R"(/v1/pairing/([A-Za-z0-9]{1,64}))", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.pairing_state(r.authenticate(q), q.matches[1]); });
  });
  s.Get("/v1/me/devices", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.devices(r.authenticate(q)); });
  });
  s.Delete(R"(/v1/me/devices/([A-Za-z0-9]{1,64}))",
           [&](const httplib::Request& q, httplib::Response& a) {
             guarded(r, a, [&] {
               r.remove_device(r.authenticate(q), q.matches[1]);
               return Json{{"ok", true}};
             });
           });
  s.Post("/v1/feedback", [&](const httplib::Request& q, httplib::Response& a) {
    guarded(r, a, [&] { return r.feedback(r.authenticate(q), q.body); });
  });
  // A static page; it ignores any code in the query string.
  s.Get("/device", [&](const httplib::Request&, httplib::Response& a) {
    a.set_content(
        "<!doctype html><title>quelm relay</title><p>To approve a computer, run on the relay's "
        "host:"
        "<pre>quelm-relay approve --db RELAY.db --account YOU CODE</pre>"
        "or approve it from a phone that is already signed in.</p>",
        "text/html; charset=utf-8");
  });
  // Gives a JSON body to answers that httplib produced without one, such as a 404 for an unmatched
  // path or a 413 for an oversized body. Handler answers already have a body and are left alone.
  s.set_error_handler([](const httplib::Request&, httplib::Response& a) {
    if (!a.body.empty()) return;
    if (a.status == 404)
      reply(a, 404, {{"error", "not_found"}, {"message", "no such path"}});
    else if (a.status == 413)
      reply(a, 413, {{"error", "quota"}, {"message", "the body is too large"}});
    else
      reply(a, a.status, {{"error", "invalid_request"}, {"message", "the request was refused"}});
  });
  // A 10 MiB body limit and 15-second read and write timeouts on each connection.
  s.set_payload_max_length(MAX_BODY);
  s.set_read_timeout(15, 0);
  s.set_write_timeout(15, 0);
}

int usage() {
  std::cerr << "usage: quelm-relay serve --db FILE [--host 127.0.0.1] [--port 8443]\n"
               "                          [--tls-cert FILE --tls-key FILE] [--public-url URL]\n"
               "                          [--access-ttl S] [--code-ttl S] [--interval S]\n"
               "       quelm-relay approve --db FILE --account NAME CODE\n"
               "       quelm-relay deny --db FILE CODE\n";
  return 2;
}

int serve(Options opt) {
  // SIGINT and SIGTERM are taken by a thread of their own, which stops the
  // server; every other thread starts with them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // The mask is set before the server creates any thread, so all of them inherit it and only
  // sigwait in the stopper receives these signals.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Relay relay(opt);
  std::unique_ptr<httplib::Server> srv;
  if (!opt.cert.empty()) {
    // TLS is used when a certificate is given; main has already required the key to be given with
    // it.
    srv = std::make_unique<httplib::SSLServer>(opt.cert.c_str(), opt.key.c_str());
    if (!srv->is_valid()) {
      std::cerr << "quelm-relay: cannot use the certificate or key\n";
      return 1;
    }
  } else {
    srv = std::make_unique<httplib::Server>();
  }
  routes(*srv, relay);
  int port = opt.port;
  // With port 0 the system picks a free port, and bind_to_any_port returns it. A port of zero or
  // less means the bind failed.
  if (port == 0) {
    port = srv->bind_to_any_port(opt.host);
  } else if (!srv->bind_to_port(opt.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "quelm-relay: cannot listen on " << opt.host << "\n";
    return 1;
  }
  // The approval address must show the port actually bound.
  relay.set_port(port);
  // An IPv6 host is bracketed in the printed URL.
  std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
  std::cout << "quelm-relay listening on " << (opt.cert.empty() ? "http" : "https") << "://" << host
            << ":" << port << std::endl;
  // Waits for SIGINT or SIGTERM, then stops the server, which makes listen_after_bind return.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    srv->stop();
  });
  srv->listen_after_bind();
  // Wakes the stopper if listen returned for another reason. SIGTERM is blocked, so it stays
  // pending until sigwait takes it, and join can then return.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before random tokens or hashes are made.
  if (sodium_init() < 0) {
    std::cerr << "quelm-relay: libsodium cannot be initialised\n";
    return 1;
  }
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  Options opt;
  std::string account;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and throws when it is missing. stoi and stod also throw on bad
    // numbers, and every such throw ends in usage with exit status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--db")
        opt.db = next();
      else if (a == "--host")
        opt.host = next();
      else if (a == "--port")
        opt.port = std::stoi(next());
      else if (a == "--tls-cert")
        opt.cert = next();
      else if (a == "--tls-key")
        opt.key = next();
      else if (a == "--public-url")
        opt.public_url = next();
      else if (a == "--access-ttl")
        opt.access_ttl = std::stod(next());
      else if (a == "--code-ttl")
        opt.code_ttl = std::stod(next());
      else if (a == "--interval")
        opt.interval = std::stod(next());
      else if (a == "--account")
        account = next();
      else if (a.rfind("--", 0) == 0)
        return usage();
      else
        rest.push_back(a);
    } catch (const std::exception&) {
      return usage();
    }
  }
  // --db is always required, and a certificate and key must be given together.
  if (opt.db.empty() || opt.cert.empty() != opt.key.empty()) return usage();
  try {
    // serve takes no positional arguments, approve needs --account and exactly one code, and deny
    // needs one code. Anything else falls through to usage.
    if (cmd == "serve" && rest.empty()) return serve(opt);
    if ((cmd == "approve" && rest.size() == 1 && !account.empty()) ||
        (cmd == "deny" && rest.size() == 1)) {
      // Approval and denial from the command line open the same file and take the lock as a
      // request would. A server in another process is handled by SQLite's 10-second busy wait.
      Relay relay(opt);
      std::lock_guard<std::mutex> lock(relay.lock());
      if (cmd == "approve")
        relay.approve(rest[0], account);
      else
        relay.deny(rest[0]);
      std::cout << (cmd == "approve" ? "approved" : "refused") << "\n";
      return 0;
    }
  } catch (const Failure& e) {
    // A refusal such as an unknown code prints only its message and exits with status 1.
    std::cerr << "quelm-relay: " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "quelm-relay: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
