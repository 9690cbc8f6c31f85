/*
 * Derives the safety code by hashing, with SHA-256, the tag, the data key, a separator and the
 * decoded public key, then reducing the digest's first four bytes to six decimal digits.
 */
#include "quelm/sync/pairing.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "quelm/base/error.hpp"
#include "quelm/sync/crypto.hpp"

namespace quelm::sync::pairing {

static_assert(SAFETY_TAG.size() == 14 && SAFETY_TAG.back() == '|');

std::string safety_code(std::string_view key, std::string_view public_key_b64) {
  std::optional<std::string> pub = crypto::unbase64(public_key_b64);
  if (!pub) throw PairingError("the public key is not valid Base64");
  if (key.size() != crypto::KEY_BYTES || pub->size() != 32)
    throw PairingError("key and public key must be 32 bytes");
  crypto::require_library();
  std::string input;
  input.append(SAFETY_TAG).append(key).append("|").append(*pub);
  std::string digest = crypto::sha256(input);
  uint32_t n = 0;
  // Leading digest bytes 00 0F 42 41 give 1000001, which modulo 1,000,000 is 1 and prints as "000
  // 001".
  for (int i = 0; i < 4; ++i) n = (n << 8U) | static_cast<unsigned char>(digest[i]);
  n %= 1000000U;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03u %03u", n / 1000U, n % 1000U);
  return buf;
}

}  // namespace quelm::sync::pairing
