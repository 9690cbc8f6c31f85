// Envelope encryption of the phone sync: one plaintext snapshot becomes an
// authenticated, encrypted envelope that the cloud relay stores and forwards
// to the phone without being able to read it.
//
// The cipher is XChaCha20-Poly1305 (libsodium's IETF construction, combined
// mode: the 16-byte tag follows the ciphertext). The additional data binds the
// ciphertext to its device, kind, sequence number, whole second and schema, so
// a stored blob cannot be replayed as a newer one, moved to another kind or
// device, or relabelled with another schema. The phone forms the same bytes.
//
// Byte strings (keys, nonces, plaintexts) are held in std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelm/base/json.hpp"

namespace quelm::sync::crypto {

inline constexpr size_t KEY_BYTES = 32;
inline constexpr size_t NONCE_BYTES = 24;
inline constexpr size_t TAG_BYTES = 16;
inline constexpr int ENVELOPE_VERSION = 1;

// The one message for every envelope that does not open.
inline constexpr const char* OPEN_FAILED = "cannot decrypt: wrong key or altered envelope";

// Makes sure libsodium is initialised; throws SyncUnavailable when it cannot be.
void require_library();

// 32 bytes from libsodium's random generator.
std::string new_key();

// "device|kind|seq|whole seconds of ts|schema" as UTF-8 bytes. The fraction
// of ts is cut off (not rounded), so the phone can rebuild it from an integer.
// Throws std::invalid_argument for a ts that is not finite.
std::string aad(std::string_view device, std::string_view kind, int64_t seq, double ts,
                int64_t schema);

// Keys sorted by code point at every level, no whitespace, raw UTF-8,
// integers as integers, floats in their shortest round-trip form keeping ".0".
// Throws std::domain_error for NaN or an infinity.
std::string canonical(const Json& v);

// The envelope {"v", "device", "kind", "seq", "ts", "schema", "nonce", "ct"}.
// An empty nonce draws 24 random bytes; a given one must be 24 bytes (a known
// key, nonce and plaintext then reproduce a known envelope). Throws
// std::invalid_argument "key must be 32 bytes" before anything else.
Json seal(std::string_view key, std::string_view device, std::string_view kind, int64_t seq,
          double ts, int64_t schema, std::string_view plaintext, std::string_view nonce = {});

// The plaintext of an envelope whose tag verifies against the additional data
// rebuilt from its own fields. Every failure (missing or mistyped field, bad
// Base64, wrong nonce length, wrong key, any altered byte or bound field) is
// one std::invalid_argument with OPEN_FAILED. "v" is not examined.
std::string open_envelope(std::string_view key, const Json& envelope);

// The key's text form: URL-safe Base64 without "=" padding, 43 characters.
std::string encode_key(std::string_view key);
// The 32 bytes of encode_key's text; throws std::invalid_argument
// "not a 32-byte key" for anything else.
std::string decode_key(std::string_view text);

// Standard Base64 with "=" padding.
std::string base64(std::string_view bytes);
// Strict standard Base64: the whole text must be padded Base64 of the
// standard alphabet, with no whitespace, no trailing characters and no
// stray bits in the last character; absent otherwise.
std::optional<std::string> unbase64(std::string_view text);

// SHA-256 digest (32 raw bytes) and its lower-case hexadecimal form.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace quelm::sync::crypto
