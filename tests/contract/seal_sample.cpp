// Seals a few snapshots with a fresh key and random nonces and prints them
// with the key, for the JavaScript side of the contract test to open:
// {"key": text form, "cases": [{"plaintext": ..., "envelope": {...}}]}.
#include <iostream>

#include "quelm/base/json.hpp"
#include "quelm/sync/crypto.hpp"

int main() {
  using quelm::Json;
  namespace crypto = quelm::sync::crypto;
  std::string key = crypto::new_key();
  Json status = {{"schema", 1},
                 {"now", 1767225600.123456},
                 {"windows", Json::array({{{"win", "5h"}, {"used", 100.0}, {"level", "warn"}}})},
                 {"runway_lines", Json::array({"Claude: 2h05m left — Grüße ✓"})}};
  struct Case {
    const char* device;
    const char* kind;
    int64_t seq;
    double ts;
    Json snapshot;
  } cases[] = {
      {"a1b2c3d4e5f6a7b8", "status", 1767225600, 1767225600.987654, status},
      {"a1b2c3d4e5f6a7b8",
       "series:codex:7d:30d",
       1767225601,
       1767225601.5,
       {{"schema", 1}, {"samples", Json::array({Json::array({1.5, 2.0})})}}},
      {"Z9y8x7w6v5", "alert", 1767225600123, 1767225600.123, {{"schema", 1}, {"title", "日本"}}},
  };
  Json out = {{"key", crypto::encode_key(key)}, {"cases", Json::array()}};
  for (const auto& c : cases) {
    std::string plain = crypto::canonical(c.snapshot);
    out["cases"].push_back(
        {{"plaintext", plain},
         {"envelope", crypto::seal(key, c.device, c.kind, c.seq, c.ts, 1, plain)}});
  }
  std::cout << quelm::json::dump(out) << "\n";
  return 0;
}
