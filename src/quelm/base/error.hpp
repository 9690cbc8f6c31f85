// Error kinds of quelm. Outputs quote the kind's name, so every error carries it.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace quelm {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// NOLINTBEGIN(bugprone-macro-parentheses): Name is a class name
#define QUELM_ERROR_KIND(Name)                                           \
  class Name : public Error {                                            \
   public:                                                               \
    explicit Name(const std::string& message) : Error(#Name, message) {} \
  };
// NOLINTEND(bugprone-macro-parentheses)

QUELM_ERROR_KIND(SchemaTooNew)
QUELM_ERROR_KIND(Unsupported)
// A failed request to Claude's usage endpoint or a missing sign-in. `auth`:
// the failure is about credentials and the user must sign in again; for HTTP
// failures `code` is the status and `retry_after` the server's Retry-After in
// seconds (0 when not given).
class ApiError : public Error {
 public:
  explicit ApiError(const std::string& message, bool is_auth = false, int status = 0,
                    double retry_after_s = 0)
      : Error("ApiError", message), auth(is_auth), code(status), retry_after(retry_after_s) {}
  bool auth;
  int code;
  double retry_after;
};
QUELM_ERROR_KIND(CodexError)
QUELM_ERROR_KIND(NotFound)
// A failure of the phone sync. `status`: the HTTP status when the cloud
// answered (0 otherwise); `code`: a short text ("network", "signed_out", the
// cloud's own error code...); `retry`: whether trying again later can help.
class SyncError : public Error {
 public:
  explicit SyncError(const std::string& message, std::string error_code = "server",
                     bool may_retry = true, int http_status = 0)
      : Error("SyncError", message),
        status(http_status),
        code(std::move(error_code)),
        retry(may_retry) {}
  int status;
  std::string code;
  bool retry;
};
QUELM_ERROR_KIND(SyncUnavailable)
QUELM_ERROR_KIND(PairingError)
QUELM_ERROR_KIND(ExchangeError)
// A failure of the program's own surroundings (data directory, files) that a
// command reports as one line and a non-zero exit.
QUELM_ERROR_KIND(EnvironmentError)

#undef QUELM_ERROR_KIND

// The kind name of any exception, for outputs that name an error's kind.
inline std::string error_kind(const std::exception& e) {
  if (const auto* q = dynamic_cast<const Error*>(&e)) return q->kind();
  if (dynamic_cast<const std::invalid_argument*>(&e) ||
      dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::out_of_range*>(&e))
    return "ValueError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "InternalError";
}

}  // namespace quelm
