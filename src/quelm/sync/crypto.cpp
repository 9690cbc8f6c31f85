/*
 * Implements the envelope cipher on libsodium. seal builds additional data from the device, kind,
 * seq, ts and schema, encrypts with XChaCha20-Poly1305, and writes those fields back as JSON with
 * a Base64 nonce and ciphertext. open_envelope reads the same fields, rebuilds identical
 * additional data and lets the tag check decide. Every field reader fails through open_failed, so
 * any fault while opening reaches the caller as the single OPEN_FAILED exception. Key text uses
 * URL-safe unpadded Base64 and envelope bytes use standard padded Base64, both through the two
 * local Base64 wrappers.
 */
#include "quelm/sync/crypto.hpp"

#include <sodium.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "quelm/base/error.hpp"

namespace quelm::sync::crypto {

namespace {

// The buffer size from libsodium includes one byte for the NUL that sodium_bin2base64 writes. For
// example, 32 bytes in the URL-safe no-padding variant give 44, which is resized to 43.
std::string b64_encode(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Four characters decode to at most three bytes, and the extra 3 bytes leave room for an unpadded
// tail. The ignore set is null, so whitespace is not skipped.
std::optional<std::string> b64_decode(std::string_view text, int variant) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, variant) != 0)
    return std::nullopt;
  // With an end pointer given, decoding can stop before the last character; the check rejects any
  // text that was not consumed in full.
  if (end != text.data() + text.size()) return std::nullopt;  // trailing characters
  out.resize(len);
  return out;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// All open failures share this one message, so callers cannot tell which check failed.
[[noreturn]] void open_failed() { throw std::invalid_argument(OPEN_FAILED); }

// An integer field of an envelope; floats and other types do not count.
int64_t int_field(const Json& env, const char* key) {
  const Json& v = json::get(env, key);
  // An unsigned JSON number above INT64_MAX cannot be held in int64_t, so it fails to open instead
  // of wrapping to a negative value.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) open_failed();
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) open_failed();
  return v.get<int64_t>();
}

// Returns a reference into env, which is valid only while env lives; any value that is not a
// string fails to open.
const std::string& text_field(const Json& env, const char* key) {
  const Json& v = json::get(env, key);
  if (!v.is_string()) open_failed();
  return v.get_ref<const std::string&>();
}

}  // namespace

void require_library() {
  // sodium_init is safe to call repeatedly and from several threads.
  if (sodium_init() < 0)
    throw SyncUnavailable(
        "sync needs the cryptography library libsodium, which could not be initialised; "
        "install it (Debian: apt install libsodium23) and try again");
}

// require_library runs first because randombytes_buf needs an initialised libsodium.
std::string new_key() {
  require_library();
  std::string key(KEY_BYTES, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

std::string aad(std::string_view device, std::string_view kind, int64_t seq, double ts,
                int64_t schema) {
  // Keeps the cast below within int64_t's range (about ±9.22e18).
  if (!std::isfinite(ts) || std::fabs(ts) >= 9.2e18)
    throw std::invalid_argument("ts must be a finite time");
  // trunc rounds toward zero: 12.9 gives 12 and -1.5 gives -1. Device "d", kind "status", seq 7,
  // ts 12.9 and schema 2 give "d|status|7|12|2".
  auto whole = static_cast<int64_t>(std::trunc(ts));
  std::string out;
  out.reserve(device.size() + kind.size() + 48);
  out.append(device).append("|").append(kind).append("|");
  out.append(std::to_string(seq)).append("|").append(std::to_string(whole)).append("|");
  out.append(std::to_string(schema));
  return out;
}

std::string canonical(const Json& v) { return json::canonical(v); }

Json seal(std::string_view key, std::string_view device, std::string_view kind, int64_t seq,
          double ts, int64_t schema, std::string_view plaintext, std::string_view nonce) {
  if (key.size() != KEY_BYTES) throw std::invalid_argument("key must be 32 bytes");
  require_library();
  std::string n(nonce);
  // XChaCha20's 24-byte nonce is large enough to draw at random for each envelope.
  if (n.empty()) {
    n.assign(NONCE_BYTES, '\0');
    randombytes_buf(n.data(), n.size());
  } else if (n.size() != NONCE_BYTES) {
    throw std::invalid_argument("nonce must be 24 bytes");
  }
  std::string ad = aad(device, kind, seq, ts, schema);
  // Combined mode writes the ciphertext followed by the 16-byte tag, so a 100-byte plaintext gives
  // ct_len 116.
  std::string ct(plaintext.size() + TAG_BYTES, '\0');
  unsigned long long ct_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ct.data()), &ct_len,
                                             bytes_of(plaintext), plaintext.size(), bytes_of(ad),
                                             ad.size(), nullptr, bytes_of(n), bytes_of(key));
  ct.resize(ct_len);
  Json env = Json::object();
  env["v"] = ENVELOPE_VERSION;
  env["device"] = std::string(device);
  env["kind"] = std::string(kind);
  env["seq"] = seq;
  // The full double is stored, while the additional data binds only its whole seconds;
  // open_envelope truncates it the same way.
  env["ts"] = ts;
  env["schema"] = schema;
  env["nonce"] = base64(n);
  env["ct"] = base64(ct);
  return env;
}

std::string open_envelope(std::string_view key, const Json& envelope) {
  require_library();
  // A non-object envelope or a key of the wrong length fails with the same message as a wrong key.
  if (!envelope.is_object() || key.size() != KEY_BYTES) open_failed();
  const std::string& device = text_field(envelope, "device");
  const std::string& kind = text_field(envelope, "kind");
  int64_t seq = int_field(envelope, "seq");
  int64_t schema = int_field(envelope, "schema");
  std::optional<double> ts = json::number(json::get(envelope, "ts"));
  // The same range test as aad, repeated here so an out-of-range ts fails with OPEN_FAILED rather
  // than aad's own message.
  if (!ts || !std::isfinite(*ts) || std::fabs(*ts) >= 9.2e18) open_failed();
  std::optional<std::string> nonce = unbase64(text_field(envelope, "nonce"));
  std::optional<std::string> ct = unbase64(text_field(envelope, "ct"));
  // A ciphertext shorter than the tag cannot hold one, and this check also keeps the size
  // subtraction below from wrapping.
  if (!nonce || nonce->size() != NONCE_BYTES || !ct || ct->size() < TAG_BYTES) open_failed();
  std::string ad = aad(device, kind, seq, *ts, schema);
  std::string plain(ct->size() - TAG_BYTES, '\0');
  unsigned long long plain_len = 0;
  // The tag is verified over the ciphertext and the additional data; any altered byte, bound field
  // or wrong key gives a nonzero result.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, bytes_of(*ct),
          ct->size(), bytes_of(ad), ad.size(), bytes_of(*nonce), bytes_of(key)) != 0)
    open_failed();
  plain.resize(plain_len);
  return plain;
}

std::string encode_key(std::string_view key) {
  if (key.size() != KEY_BYTES) throw std::invalid_argument("key must be 32 bytes");
  return b64_encode(key, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// Accepts the text with or without padding. It is padded to a multiple of four and decoded as
// padded URL-safe Base64, so 43 characters gain one '='.
std::string decode_key(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  std::optional<std::string> key = b64_decode(padded, sodium_base64_VARIANT_URLSAFE);
  if (!key || key->size() != KEY_BYTES) throw std::invalid_argument("not a 32-byte key");
  return *key;
}

std::string base64(std::string_view bytes) {
  return b64_encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::string> unbase64(std::string_view text) {
  // Padded Base64 always has a length divisible by four, so any other length fails before
  // decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  return b64_decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string sha256(std::string_view bytes) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes), bytes.size());
  return out;
}

// sodium_bin2hex writes a NUL after the 64 hex digits; resize drops that extra byte.
std::string sha256_hex(std::string_view bytes) {
  std::string digest = sha256(bytes);
  std::string out(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes_of(digest), digest.size());
  out.resize(digest.size() * 2);
  return out;
}

}  // namespace quelm::sync::crypto
