// Phone pairing: the safety code that the user compares on the computer and
// the phone. Both derive it from the data key and the phone's public key; the
// cloud, which relays the public key but never holds the data key, cannot
// substitute a public key without the two codes differing.
#pragma once

#include <string>
#include <string_view>

namespace quelm::sync::pairing {

// The fixed prefix of the digest: 14 ASCII bytes naming the scheme and its
// version, ending in "|". The phone uses the same bytes.
inline constexpr std::string_view SAFETY_TAG = "quelm-pair-v1|";

// Six digits as "ddd ddd": the first four bytes of
// SHA-256(SAFETY_TAG | key | "|" | public key) as a big-endian number modulo
// 1,000,000. `public_key_b64` is strict standard Base64 (PairingError when it
// is not); PairingError "key and public key must be 32 bytes" when either
// is not.
std::string safety_code(std::string_view key, std::string_view public_key_b64);

}  // namespace quelm::sync::pairing
