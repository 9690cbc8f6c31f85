/*
 * Talks to the sync cloud over HTTPS with JSON bodies. The base URL is checked once and stripped
 * of trailing slashes, and every request goes through a replaceable transport function. The
 * refresh token lives in the secret store under an entry named after the URL's host and port,
 * while the access token and its expiry live only in the object. refresh rotates tokens under a
 * file lock shared between processes, and request refreshes before expiry or after a 401. login
 * runs a device-code sign-in that polls until approval, and the remaining methods build endpoint
 * paths from percent-encoded segments.
 */
#include "quelm/sync/client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "quelm/base/files.hpp"
#include "quelm/base/http_client.hpp"
#include "quelm/base/util.hpp"

namespace quelm::sync {

namespace {

constexpr std::array<std::string_view, 4> LOCAL_HOSTS = {"localhost", "127.0.0.1", "[::1]", "::1"};
constexpr const char* USER_AGENT = "quelm-sync/1";

struct UrlParts {
  std::string scheme;  // lower case
  std::string netloc;  // as written
  std::string host;    // lower case, brackets of an IPv6 address kept
};

// The third SyncError argument is the flag error_answer sets for 429 and 5xx answers; a bad URL is
// a configuration error and never gets it.
[[noreturn]] void invalid_url() { throw SyncError("invalid cloud URL", "config", false); }

UrlParts split_url(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) invalid_url();
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) invalid_url();
  UrlParts p;
  for (char c : url.substr(0, colon)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.')
      invalid_url();
    p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  p.netloc = std::string(rest.substr(0, end));
  if (url.find_first_of("?#") != std::string_view::npos) invalid_url();  // query or fragment
  if (p.netloc.find('@') != std::string::npos) invalid_url();  // no credentials in the URL
  std::string_view hostport = p.netloc;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) invalid_url();
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') invalid_url();
      port = hostport.substr(close + 2);
    }
    hostport = hostport.substr(0, close + 1);
  } else if (size_t c = hostport.rfind(':'); c != std::string_view::npos) {
    port = hostport.substr(c + 1);
    hostport = hostport.substr(0, c);
  }
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    invalid_url();
  for (char c : hostport) p.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

bool local_host(const std::string& host) {
  if (std::find(LOCAL_HOSTS.begin(), LOCAL_HOSTS.end(), host) != LOCAL_HOSTS.end()) return true;
  // ".localhost" alone is 10 characters, so the length test requires at least one character before
  // the dot, as in "a.localhost".
  return host.size() > 10 && host.ends_with(".localhost");
}

// The answer's JSON, or null when the body is empty or not JSON.
Json payload_of(const CloudAnswer& a) {
  if (a.body.empty()) return nullptr;
  std::optional<Json> doc = json::parse(a.body);
  return doc ? *doc : Json(nullptr);
}

// A path segment made safe: letters, digits and "-._~:" stay, anything else
// is percent-encoded.
std::string segment(std::string_view s) {
  // For example "a b/c" becomes "a%20b%2Fc". Empty, "." and ".." are refused because they would
  // drop or climb a level of the path.
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4U];
      out += HEX[c & 15U];
    }
  }
  if (out.empty() || out == "." || out == "..") throw std::invalid_argument("empty path segment");
  return out;
}

std::string text_of(const Json& v, std::string_view key) {
  const Json& x = json::get(v, key);
  // A missing key and a non-string value both read as empty, so callers treat them alike.
  return x.is_string() ? x.get<std::string>() : std::string();
}

// An exclusive lock on the lock file for the life of the object. Where the
// file cannot be opened or locked, the refresh goes on without it.
class RefreshLock {
 public:
  explicit RefreshLock(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    // O_NOFOLLOW refuses a symbolic link as the lock file.
    fd_.reset(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    // Blocks until another holder releases the lock. An interrupted wait is retried, and any other
    // failure closes the file so the refresh runs unlocked.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }

 private:
  files::Fd fd_;  // closing it releases the lock
};

}  // namespace

CloudAnswer https_transport(const CloudRequest& req) {
  http::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.timeout = req.timeout;
  r.ca_file = req.ca_file;
  try {
    http::Response a = http::request(r);
    return {a.status, std::move(a.body)};
  } catch (const http::TransportError& e) {
    // Only failures to reach the server are thrown here, marked for retry; any HTTP status, 4xx
    // and 5xx included, comes back as an answer.
    throw SyncError(std::string("network: ") + e.what(), "network", true);
  }
}

std::string check_url(std::string_view url) {
  UrlParts p = split_url(url);
  if (p.host.empty() || p.host == "[]") invalid_url();
  // Plain http is accepted only for the local host names, so tokens are sent unencrypted only on
  // the same machine.
  if (!(p.scheme == "https" || (p.scheme == "http" && local_host(p.host))))
    throw SyncError("the cloud URL must be https (http only for localhost)", "config", false);
  std::string out(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string url_host(std::string_view url) { return split_url(url).netloc; }

// For a 503 with an empty body this gives code "server", message "server answered 503" and the
// retry flag, which only 429 and statuses of 500 and above get.
SyncError error_answer(int status, const Json& payload) {
  std::string code = text_of(payload, "error");
  std::string message = text_of(payload, "message");
  if (code.empty()) code = "server";
  if (message.empty()) message = "server answered " + std::to_string(status);
  // The message reaches the user and the store: keep it one bounded line.
  if (message.size() > 500) message.resize(500);
  std::replace_if(
      message.begin(), message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return SyncError(message, code, status == 429 || status >= 500, status);
}

CloudClient::CloudClient(std::string_view url, std::shared_ptr<SecretStore> secrets)
    : CloudClient(url, std::move(secrets), Options{}) {}

CloudClient::CloudClient(std::string_view url, std::shared_ptr<SecretStore> secrets, Options opts)
    : base_(check_url(url)),
      host_(url_host(base_)),
      secrets_(std::move(secrets)),
      opts_(std::move(opts)) {
  if (!secrets_) secrets_ = default_store();
  if (!opts_.transport) opts_.transport = https_transport;
  if (!opts_.clock) opts_.clock = [] { return util::now(); };
  if (opts_.lock_path.empty()) opts_.lock_path = util::home() / "sync.lock";
  // Each option left empty gets its default, so the members used by send and refresh are always
  // set after construction.
  if (opts_.platform.empty()) opts_.platform = platform_name();
}

std::string CloudClient::platform_name() {
#if defined(__APPLE__)
  return "macOS";
#elif defined(_WIN32)
  return "Windows";
#elif defined(__linux__)
  return "Linux";
#else
  // On other systems the kernel's name stands in, cut to 40 characters, or "unknown" when uname
  // fails.
  struct utsname u {};
  std::string name = ::uname(&u) == 0 ? u.sysname : "unknown";
  return name.substr(0, 40);
#endif
}

// Looks only at the stored refresh token and never asks the server whether it still works.
bool CloudClient::signed_in() {
  std::optional<std::string> t = secrets_->get(refresh_token_entry(host_));
  return t && !t->empty();
}

CloudAnswer CloudClient::send(const std::string& method, const std::string& path,
                              const std::optional<Json>& body,
                              const std::optional<std::string>& bearer) {
  CloudRequest req;
  req.method = method;
  req.url = base_ + path;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
  if (body) {
    json::DumpOptions o;
    o.compact = true;
    // A NaN or infinite number makes the dump throw instead of sending a body the server cannot
    // read.
    o.non_finite = json::NonFinite::Throw;
    req.body = json::dump(*body, o);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  req.timeout = TIMEOUT_S;
  req.ca_file = opts_.ca_file;
  return opts_.transport(req);
}

// Both tokens must be present; otherwise nothing is stored. The access token expires 30 seconds
// early and never sooner than 30 seconds from now: expires_in 3600 gives 3570 seconds, expires_in
// 20 gives 30, and a missing value gives 870.
void CloudClient::store_tokens(const Json& answer) {
  std::string refresh = text_of(answer, "refresh_token");
  std::string access = text_of(answer, "access_token");
  if (refresh.empty() || access.empty())
    throw SyncError("the cloud's answer holds no tokens", "server", true, 200);
  secrets_->set(refresh_token_entry(host_), refresh);
  access_ = access;
  std::optional<double> expires = json::number(json::get(answer, "expires_in"));
  double life = expires && std::isfinite(*expires) ? *expires : 900.0;
  access_expires_ = opts_.clock() + std::max(30.0, life - 30.0);
}

void CloudClient::refresh() {
  // The lock stays held across the network call and is released when lock is destroyed, on return
  // or throw.
  RefreshLock lock(opts_.lock_path);
  // Read inside the lock: a process that waited gets the token the other
  // one has just rotated, never the one it replaced.
  std::optional<std::string> token = secrets_->get(refresh_token_entry(host_));
  if (!token || token->empty())
    throw SyncError("not signed in; run `quelm sync login`", "signed_out", false);
  CloudAnswer a = send("POST", "/v1/auth/refresh", Json{{"refresh_token", *token}}, std::nullopt);
  if (a.status == 200) {
    store_tokens(payload_of(a));
    return;
  }
  // The server rejected the refresh token, so it is removed and the in-memory token cleared; other
  // statuses keep the token for a later try.
  if (a.status == 400 || a.status == 401) {
    secrets_->remove(refresh_token_entry(host_));
    access_.reset();
    access_expires_ = 0;
    throw SyncError("the cloud session ended; run `quelm sync login`", "signed_out", false,
                    a.status);
  }
  throw error_answer(a.status, payload_of(a));
}

Json CloudClient::request(const std::string& method, const std::string& path,
                          const std::optional<Json>& body) {
  // A missing or expired access token is refreshed before the first send.
  if (!access_ || opts_.clock() >= access_expires_) refresh();
  CloudAnswer a = send(method, path, body, access_);
  // A 401 gets one refresh and one retry; a second 401 falls through to error_answer below.
  if (a.status == 401) {
    refresh();
    a = send(method, path, body, access_);
  }
  if (a.status >= 400) throw error_answer(a.status, payload_of(a));
  // An empty or non-JSON body of a successful answer reads as null.
  return payload_of(a);
}

// Polls at the server's interval (at least 1 second, 5 when absent) until the earlier of
// expires_in (600 seconds when absent) and time_limit. Each poll sleeps first. "slow_down"
// lengthens the interval by 5 seconds, "authorization_pending" keeps polling, and any other error
// ends the sign-in.
Json CloudClient::login(const std::string& name, const std::optional<std::string>& device_id,
                        const std::function<void(const Json&)>& on_code,
                        const std::function<void(double)>& sleep,
                        std::optional<double> time_limit) {
  Json start = {{"name", name},
                {"platform", opts_.platform},
                {"device_id", device_id ? Json(*device_id) : Json(nullptr)}};
  CloudAnswer a = send("POST", "/v1/auth/device/code", start, std::nullopt);
  Json code = payload_of(a);
  if (a.status != 200) throw error_answer(a.status, code);
  std::string device_code = text_of(code, "device_code");
  if (device_code.empty())
    throw SyncError("the cloud's answer holds no device code", "server", true, a.status);
  if (on_code) on_code(code);
  std::optional<double> iv = json::number(json::get(code, "interval"));
  std::optional<double> life = json::number(json::get(code, "expires_in"));
  double interval = std::max(1.0, iv && std::isfinite(*iv) ? *iv : 5.0);
  double span = life && std::isfinite(*life) ? *life : 600.0;
  if (time_limit) span = std::min(span, *time_limit);
  double deadline = opts_.clock() + span;
  while (opts_.clock() < deadline) {
    sleep(interval);
    CloudAnswer t =
        send("POST", "/v1/auth/device/token", Json{{"device_code", device_code}}, std::nullopt);
    Json answer = payload_of(t);
    if (t.status == 200) {
      store_tokens(answer);
      return answer;
    }
    std::string err = text_of(answer, "error");
    if (err == "authorization_pending") continue;
    if (err == "slow_down") {
      interval += 5;
      continue;
    }
    if (err == "access_denied")
      throw SyncError("the sign-in request was refused", "access_denied", false, t.status);
    throw error_answer(t.status, answer);
  }
  throw SyncError("timed out waiting for approval", "expired_token", false);
}

void CloudClient::logout() {
  if (signed_in()) {
    try {
      // request may itself refresh, and a refresh rejected with 400 or 401 already signs out
      // locally; either way the lines below clear what is left.
      request("POST", "/v1/auth/logout");
    } catch (const SyncError&) {  // the local sign-out happens anyway
    }
  }
  secrets_->remove(refresh_token_entry(host_));
  access_.reset();
  access_expires_ = 0;
}

void CloudClient::put_snapshot(const std::string& device, const Json& envelope) {
  const Json& k = json::get(envelope, "kind");
  std::string kind = k.is_string() ? k.get<std::string>() : std::string();
  static constexpr std::string_view ROLLUP = "rollup:day:";
  std::string path = "/v1/sync/" + segment(device) + "/";
  // A kind "rollup:day:x" goes to /v1/sync/<device>/rollup/x, and any other kind becomes the last
  // segment as it is. A missing kind makes segment throw.
  if (kind.starts_with(ROLLUP))
    path += "rollup/" + segment(kind.substr(ROLLUP.size()));
  else
    path += segment(kind);
  request("PUT", path, envelope);
}

void CloudClient::post_alert(const std::string& device, const Json& envelope,
                             const std::string& level, const std::string& provider) {
  Json body = envelope;
  // These overwrite any level or provider field the envelope already holds.
  body["level"] = level;
  body["provider"] = provider;
  request("POST", "/v1/sync/" + segment(device) + "/alert", body);
}

Json CloudClient::delete_cloud_data() { return request("DELETE", "/v1/sync"); }
Json CloudClient::pairing_start() { return request("POST", "/v1/pairing/start"); }
Json CloudClient::pairing_status(const std::string& pairing_id) {
  return request("GET", "/v1/pairing/" + segment(pairing_id));
}
Json CloudClient::reset_pairing() { return request("POST", "/v1/pairing/reset"); }
Json CloudClient::devices() {
  Json answer = request("GET", "/v1/me/devices");
  const Json& list = json::get(answer, "devices");
  // A missing or non-array "devices" reads as an empty list.
  return list.is_array() ? list : Json::array();
}
void CloudClient::remove_device(const std::string& id) {
  request("DELETE", "/v1/me/devices/" + segment(id));
}

}  // namespace quelm::sync
