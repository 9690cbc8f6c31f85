// A small HTTPS client over libcurl for the few outside services quelm asks
// (Claude's usage endpoint, the cloud relay).
//
// Every request: redirects are never followed (an answer of 3xx is returned as
// it is), one time-out covers the whole exchange, no signals are used (safe in
// any thread), proxies from the environment are ignored unless asked for, and
// plain http is refused except to a loopback host, so credentials in headers
// only travel encrypted or never leave the machine.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quelm::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  double timeout = 15;                        // seconds for the whole exchange
  bool use_env_proxy = false;                 // honour http(s)_proxy / no_proxy of the environment
  size_t max_body = size_t{8} * 1024 * 1024;  // a longer answer is a failure
  std::string ca_file;  // PEM certificates to trust besides the system's (a test server's own)
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of repeated names
  std::string body;
};

// The exchange could not be made (refused address, network failure,
// time-out, oversized answer). The message is a sentence for people and
// never contains header values.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Performs one request; any HTTP status is an answer. Throws TransportError.
Response request(const Request& req);

// Whether `url` may be requested: https anywhere, http only to a loopback
// host (127.0.0.0/8, ::1, localhost). Throws TransportError when libcurl
// cannot be loaded.
bool allowed_url(const std::string& url);

// libcurl is loaded on the first request instead of being linked: the hooks
// and most commands never make one, and loading it (with its TLS, HTTP/2,
// IDN, Kerberos and LDAP libraries) would cost every start. request() and
// allowed_url() load it themselves; this loads `soname` (by default the
// libcurl the program was built against) and throws TransportError naming
// the library when it cannot be loaded or lacks a function the client calls.
void load_library(const char* soname = nullptr);

}  // namespace quelm::http
