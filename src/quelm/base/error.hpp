// Error kinds of quelm. Outputs quote the kind's name, so every error carries it.
#pragma once

#include <stdexcept>
#include <string>

namespace quelm {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

#define QUELM_ERROR_KIND(Name)                                                   \
  class Name : public Error {                                                    \
   public:                                                                       \
    explicit Name(const std::string& message) : Error(#Name, message) {}         \
  };

QUELM_ERROR_KIND(SchemaTooNew)
QUELM_ERROR_KIND(Unsupported)
QUELM_ERROR_KIND(ApiError)
QUELM_ERROR_KIND(CodexError)
QUELM_ERROR_KIND(NotFound)
QUELM_ERROR_KIND(SyncError)
QUELM_ERROR_KIND(SyncUnavailable)
QUELM_ERROR_KIND(PairingError)
QUELM_ERROR_KIND(ExchangeError)
// A failure of the program's own surroundings (data directory, files) that a
// command reports as one line and a non-zero exit.
QUELM_ERROR_KIND(EnvironmentError)

#undef QUELM_ERROR_KIND

}  // namespace quelm
