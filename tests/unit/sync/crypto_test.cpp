/*
 * Tests the sync envelope crypto: sealing and opening authenticated envelopes, the associated-data
 * string that binds device, kind, seq, whole-second timestamp and schema, the text form of 32-byte
 * keys, canonical JSON, strict Base64 and pairing safety codes. Known-answer vectors come from
 * JSON fixtures under the source tree and are hex-decoded by a local helper. open_error turns a
 * refusal from open_envelope into its message, so every tampering case can be compared with
 * OPEN_FAILED. KEY is a 32-byte key of one repeated byte, used wherever the key's value does not
 * matter.
 */
#include "quelm/sync/crypto.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "quelm/base/error.hpp"
#include "quelm/sync/pairing.hpp"
#include "testing.hpp"

namespace quelm::sync::crypto {
namespace {

// Reads a file from contracts/fixtures under QUELM_SOURCE_DIR and parses it; unparsable text
// throws runtime_error naming the file, which fails the test that asked for it.
Json fixture(const std::string& name) {
  std::string text =
      testing::read_file(std::filesystem::path(QUELM_SOURCE_DIR) / "contracts/fixtures" / name);
  auto doc = json::parse(text);
  if (!doc) throw std::runtime_error(name + " is not JSON");
  return *doc;
}

// Takes two characters per byte; an odd trailing character is dropped because the loop needs i + 1
// < size, so "0a1" gives the single byte 0x0a.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Returns the invalid_argument message, or "opened" when the envelope opens, so each refusal is
// one string comparison; other exception types still propagate to the test.
std::string open_error(const std::string& key, const Json& env) {
  try {
    open_envelope(key, env);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "opened";
}

const std::string KEY(32, '\x07');

// The vectors were made by libsodium's JavaScript build: sealing them again
// here must give the same envelope byte for byte, and opening them the
// plaintext.
TEST(Envelope, ReproducesTheKnownAnswers) {
  Json doc = fixture("envelope_vector.json");
  // The fixed nonce from the fixture is passed to seal below, which makes sealing deterministic
  // and lets the output be compared with the stored envelope.
  std::string key = unhex(doc["key_hex"]);
  std::string nonce = unhex(doc["nonce_hex"]);
  EXPECT_EQ(encode_key(key), doc["key"]);
  ASSERT_FALSE(doc["vectors"].empty());
  for (const Json& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Json& env = v["envelope"];
    std::string plain = v["plaintext"];
    // The associated-data string is checked on its own first, so a mismatch points at the bound
    // fields rather than the cipher.
    EXPECT_EQ(aad(env["device"].get<std::string>(), env["kind"].get<std::string>(), env["seq"],
                  env["ts"], env["schema"]),
              v["aad"]);
    Json sealed = seal(key, env["device"].get<std::string>(), env["kind"].get<std::string>(),
                       env["seq"], env["ts"], env["schema"], plain, nonce);
    // Comparing dumped text checks key order and number formatting, not only equal values.
    EXPECT_EQ(json::dump(sealed), json::dump(env));
    EXPECT_EQ(open_envelope(key, env), plain);
    // The plaintext is canonical JSON: reading and writing it again gives
    // the same bytes (the empty plaintext excepted).
    if (!plain.empty()) {
      EXPECT_EQ(canonical(*json::parse(plain)), plain);
    }
  }
}

TEST(Envelope, AadJoinsTheFiveValuesAndCutsTheFraction) {
  // The fraction of ts is cut, not rounded: 812.75 gives 812 and 1767225600.999999 stays in second
  // 1767225600. A NaN timestamp has no whole second and is refused.
  EXPECT_EQ(aad("a1b2c3d4e5f6a7b8", "status", 812, 812.75, 1), "a1b2c3d4e5f6a7b8|status|812|812|1");
  EXPECT_EQ(aad("d", "k", 1, 1767225600.999999, 1), "d|k|1|1767225600|1");
  EXPECT_THROW(aad("d", "k", 1, std::nan(""), 1), std::invalid_argument);
}

TEST(Envelope, AnyChangeToABoundFieldOrTheCiphertextIsRefused) {
  // Without a nonce argument seal draws its own, so this envelope is only reused within this test.
  Json env = seal(KEY, "a1b2c3d4e5f6a7b8", "status", 812, 1767225600.1, 1, R"({"a":1})");
  ASSERT_EQ(open_envelope(KEY, env), R"({"a":1})");

  // Each change replaces one field in a copy of the good envelope; whatever is changed, the
  // message must be the same OPEN_FAILED.
  struct Change {
    const char* what;
    const char* key;
    Json value;
  } changes[] = {
      {"device", "device", "a1b2c3d4e5f6a7b9"},
      {"kind", "kind", "guard"},
      {"seq", "seq", 813},
      {"schema", "schema", 2},
      {"ts by one second", "ts", 1767225601.1},
      {"seq as a float", "seq", 812.0},
      {"seq as text", "seq", "812"},
      {"nonce", "nonce", base64(std::string(24, 'n'))},
      {"short nonce", "nonce", base64(std::string(23, 'n'))},
      {"nonce in URL-safe Base64", "nonce", std::string(32, '-')},
      {"ct with a trailing newline", "ct", env["ct"].get<std::string>() + "\n"},
      {"ct with trailing text", "ct", env["ct"].get<std::string>() + "AAAA"},
      {"ct cut short", "ct", env["ct"].get<std::string>().substr(4)},
      {"ct without padding", "ct", env["ct"].get<std::string>().substr(0, 30)},
      {"ct shorter than a tag", "ct", base64("0123456789")},
  };
  for (const auto& c : changes) {
    Json bad = env;
    bad[c.key] = c.value;
    EXPECT_EQ(open_error(KEY, bad), OPEN_FAILED) << c.what;
  }
  // "v" is absent from this list: it is not examined, as the end of this test shows.
  for (const char* field : {"device", "kind", "seq", "ts", "schema", "nonce", "ct"}) {
    Json bad = env;
    bad.erase(field);
    EXPECT_EQ(open_error(KEY, bad), OPEN_FAILED) << "without " << field;
  }
  // Every single bit of the ciphertext and the tag.
  std::string ct = *unbase64(env["ct"].get<std::string>());
  // ASSERT stops at the first bit that still opens, instead of reporting one failure per remaining
  // bit.
  for (size_t i = 0; i < ct.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = ct;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      Json bad = env;
      bad["ct"] = base64(flipped);
      ASSERT_EQ(open_error(KEY, bad), OPEN_FAILED) << "byte " << i << " bit " << bit;
    }
  }
  // A wrong key, a short key and a non-object envelope all give the same refusal message rather
  // than some other exception.
  EXPECT_EQ(open_error(std::string(32, '\x08'), env), OPEN_FAILED);
  EXPECT_EQ(open_error("short", env), OPEN_FAILED);
  EXPECT_EQ(open_error(KEY, Json::array()), OPEN_FAILED);

  // Only the whole second is bound; "v" is not examined.
  Json same_second = env;
  // 1767225600.9 lies in the same whole second as the sealed 1767225600.1, so the bound value is
  // unchanged and the envelope still opens.
  same_second["ts"] = 1767225600.9;
  same_second["v"] = 7;
  EXPECT_EQ(open_envelope(KEY, same_second), R"({"a":1})");
}

TEST(Envelope, SizesAndFreshNonces) {
  // Two seals of identical inputs must differ in nonce and ciphertext, since each seal draws a
  // fresh nonce.
  Json a = seal(KEY, "dev12345", "status", 1, 10.5, 1, "0123456789");
  Json b = seal(KEY, "dev12345", "status", 1, 10.5, 1, "0123456789");
  EXPECT_NE(a["nonce"], b["nonce"]);
  EXPECT_NE(a["ct"], b["ct"]);
  // 32 Base64 characters hold 24 nonce bytes; 36 characters is the padded Base64 of the 10
  // plaintext bytes plus the tag.
  EXPECT_EQ(a["nonce"].get<std::string>().size(), 32U);
  EXPECT_EQ(a["ct"].get<std::string>().size(), 36U);
  // The envelope keeps ts with its fraction even though only the whole second is bound.
  EXPECT_EQ(a["ts"].get<double>(), 10.5);
  Json empty = seal(KEY, "dev12345", "status", 1, 10.5, 1, "");
  // An empty plaintext seals to the tag alone and opens back to the empty string.
  EXPECT_EQ(unbase64(empty["ct"].get<std::string>())->size(), TAG_BYTES);
  EXPECT_EQ(open_envelope(KEY, empty), "");

  std::vector<std::string> fields;
  // The field order of the sealed object is part of the format, with "v" first and "ct" last.
  for (const auto& [k, v] : a.items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"v", "device", "kind", "seq", "ts", "schema", "nonce",
                                              "ct"}));
}

TEST(Envelope, KeysAreCheckedFirst) {
  try {
    // A 31-byte key is refused with this exact message before anything else is done.
    seal(std::string(31, 'k'), "dev12345", "status", 1, 1.0, 1, "x");
    FAIL() << "sealed with a short key";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "key must be 32 bytes");
  }
  EXPECT_THROW(seal(KEY, "dev12345", "status", 1, 1.0, 1, "x", "short nonce"),
               std::invalid_argument);
}

TEST(Envelope, KeyTextForm) {
  std::string key = new_key();
  ASSERT_EQ(key.size(), KEY_BYTES);
  EXPECT_NE(new_key(), key);
  std::string text = encode_key(key);
  // 32 bytes give 43 unpadded Base64 characters (ceil(32 * 4 / 3)), with no '=' at the end.
  EXPECT_EQ(text.size(), 43U);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(decode_key(text), key);
  // Repeated 0xfb bytes form 6-bit groups 62, 63, 47 and 59, so the two highest characters of the
  // alphabet are round-tripped.
  EXPECT_EQ(decode_key(encode_key(std::string(32, '\xfb'))), std::string(32, '\xfb'));
  // 31 bytes would encode to 42 characters (ceil(31 * 4 / 3)).
  std::string short_text = text.substr(0, 42);  // what 31 bytes would give
  for (const std::string& bad :
       {short_text, text + "AA", std::string("+") + text.substr(1), text + " ", std::string()}) {
    try {
      decode_key(bad);
      ADD_FAILURE() << "decoded " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "not a 32-byte key");
    }
  }
}

// Keys are sorted at every depth while array order is kept; non-ASCII text stays raw, quote and
// newline are escaped, a whole double keeps ".0" (100.0) while the integer -7 does not, and "é"
// sorts after the ASCII keys.
TEST(Envelope, CanonicalJson) {
  Json v = Json::object();
  v["b"] = Json{{"z", 1}, {"y", Json::array({3, 1, 2})}};
  v["a"] = "Grüße \"ok\"\n";
  v["é"] = 100.0;
  v["c"] = Json{{"n", nullptr}, {"t", true}, {"f", 0.1}, {"i", -7}};
  EXPECT_EQ(canonical(v),
            "{\"a\":\"Grüße \\\"ok\\\"\\n\",\"b\":{\"y\":[3,1,2],\"z\":1},"
            "\"c\":{\"f\":0.1,\"i\":-7,\"n\":null,\"t\":true},\"é\":100.0}");
  // NaN and infinity have no JSON form, so canonical throws domain_error for them.
  EXPECT_THROW(canonical(Json{{"x", std::numeric_limits<double>::quiet_NaN()}}), std::domain_error);
  EXPECT_THROW(canonical(Json::array({std::numeric_limits<double>::infinity()})),
               std::domain_error);
}

TEST(Envelope, StrictBase64) {
  // Padding is required and whitespace, the URL-safe '-', concatenated padded blocks and extra '='
  // are refused; "aGl=" is refused because 'l' leaves nonzero bits past the two decoded bytes,
  // where 'k' leaves them zero.
  EXPECT_EQ(unbase64("aGk="), "hi");
  for (const char* bad : {"aGk", "aGk=\n", " aGk=", "aGl=", "aG-=", "aGk=aGk=", "a===", "===="})
    EXPECT_FALSE(unbase64(bad)) << bad;
}

// Each vector's public key must give its recorded code of 7 characters, and the fixture's tag must
// equal pairing::SAFETY_TAG.
TEST(SafetyCode, ReproducesTheKnownAnswers) {
  Json doc = fixture("pairing_vector.json");
  std::string key = unhex(doc["key_hex"]);
  EXPECT_EQ(doc["tag"], pairing::SAFETY_TAG);
  ASSERT_FALSE(doc["vectors"].empty());
  std::set<std::string> codes;
  for (const Json& v : doc["vectors"]) {
    std::string code = pairing::safety_code(key, v["public_key"].get<std::string>());
    EXPECT_EQ(code, v["code"]);
    EXPECT_EQ(code.size(), 7U);
    codes.insert(code);
  }
  // Every vector must produce a different code.
  EXPECT_EQ(codes.size(), doc["vectors"].size());
}

TEST(SafetyCode, RefusesWrongSizesAndBadBase64) {
  // Returns the PairingError message, or "no error" when a code is produced.
  auto message = [](const std::string& key, const std::string& pub) -> std::string {
    try {
      pairing::safety_code(key, pub);
    } catch (const PairingError& e) {
      return e.what();
    }
    return "no error";
  };
  // A 33-byte public key and a 31-byte key both get the same size message.
  EXPECT_EQ(message(KEY, base64(std::string(33, 'p'))), "key and public key must be 32 bytes");
  EXPECT_EQ(message(KEY.substr(1), base64(std::string(32, 'p'))),
            "key and public key must be 32 bytes");
  // A trailing newline makes the public key invalid Base64; only the presence of an error is
  // checked.
  EXPECT_NE(message(KEY, base64(std::string(32, 'p')) + "\n"), "no error");
}

}  // namespace
}  // namespace quelm::sync::crypto
