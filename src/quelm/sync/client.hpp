// The program's only way to the cloud relay that forwards encrypted snapshots
// to the phone: JSON over HTTPS, and the computer's sign-in through the OAuth
// 2.0 device authorization flow (RFC 8628 with JSON bodies), so passwords and
// e-mail codes never pass through the program.
//
// Access tokens live in the CloudClient object only. The refresh token is
// rotated by every refresh and held by the secret store; rotating it is
// serialised across processes by an exclusive lock on "sync.lock", inside
// which the stored token is read again, because presenting a rotated token a
// second time ends the cloud session.
//
// Every failure is a SyncError with the HTTP status, a code and a retry flag.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelm/base/error.hpp"
#include "quelm/base/json.hpp"
#include "quelm/sync/secretstore.hpp"

namespace quelm::sync {

inline constexpr double TIMEOUT_S = 15;

struct CloudRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  double timeout = TIMEOUT_S;
  std::string ca_file;  // certificates to trust besides the system's
};

struct CloudAnswer {
  int status = 0;
  std::string body;
};

// One HTTP exchange; any status is an answer. Throws SyncError code
// "network" when no answer came.
using Transport = std::function<CloudAnswer(const CloudRequest&)>;

// libcurl through base/http_client: no redirects, one time-out per request.
CloudAnswer https_transport(const CloudRequest& req);

// A cloud URL without its trailing slashes. https anywhere, http only to
// localhost, 127.0.0.1, [::1] or a name ending in ".localhost"; otherwise
// SyncError code "config" (no retry).
std::string check_url(std::string_view url);

// The network location of a checked URL as written (host, and ":" and port
// when present): the part that names its secrets.
std::string url_host(std::string_view url);

// The SyncError for an answer of status 400 or more: the cloud's "error" code
// (else "server"), its "message" (else "server answered <status>"), retry
// for 429 and 5xx.
SyncError error_answer(int status, const Json& payload);

class CloudClient {
 public:
  struct Options {
    Transport transport;              // default https_transport
    std::function<double()> clock;    // default util::now
    std::filesystem::path lock_path;  // default sync.lock in the data directory
    std::string platform;             // default this system's name
    std::string ca_file;              // a self-signed relay's certificate (tests)
  };

  // `url` is checked (check_url); `secrets` is used as given, or the default
  // store when null.
  CloudClient(std::string_view url, std::shared_ptr<SecretStore> secrets);
  CloudClient(std::string_view url, std::shared_ptr<SecretStore> secrets, Options opts);

  const std::string& base_url() const { return base_; }
  const std::string& host() const { return host_; }
  SecretStore& secrets() { return *secrets_; }

  // A refresh token is stored for this host (no network).
  bool signed_in();

  // An authenticated call: refreshes first when the access token is missing
  // or expired, and once more (with one resend) on a 401. Returns the
  // answer's JSON, null when it had none.
  Json request(const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt);

  // The device sign-in. `on_code` gets the whole code answer (user_code,
  // verification_uri...); `sleep` waits between polls. Returns the token
  // answer (the caller takes "device_id" from it).
  Json login(const std::string& name, const std::optional<std::string>& device_id,
             const std::function<void(const Json&)>& on_code,
             const std::function<void(double)>& sleep,
             std::optional<double> time_limit = std::nullopt);

  // Ends the cloud session when signed in (failures ignored), then forgets
  // the refresh and access tokens in every case. The data key stays.
  void logout();

  void put_snapshot(const std::string& device, const Json& envelope);
  void post_alert(const std::string& device, const Json& envelope, const std::string& level,
                  const std::string& provider);
  Json delete_cloud_data();
  Json pairing_start();
  Json pairing_status(const std::string& pairing_id);
  Json reset_pairing();
  Json devices();
  void remove_device(const std::string& id);

  // The name of this system as the cloud lists it.
  static std::string platform_name();

 private:
  CloudAnswer send(const std::string& method, const std::string& path,
                   const std::optional<Json>& body, const std::optional<std::string>& bearer);
  void refresh();
  void store_tokens(const Json& answer);

  std::string base_;
  std::string host_;
  std::shared_ptr<SecretStore> secrets_;
  Options opts_;
  std::optional<std::string> access_;
  double access_expires_ = 0;
};

}  // namespace quelm::sync
