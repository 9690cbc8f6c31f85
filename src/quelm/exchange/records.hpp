// The lines of an export file: the header and the four kinds of record, as
// they are written, and the checks every line read from another machine
// passes before anything of it is stored.
//
// A line is one JSON object without spaces, non-ASCII text as \u escapes,
// numbers in their shortest exact form (a time reads back as the same
// double, so a record imported twice meets its own natural key). Reading
// trusts nothing: each field has its type checked, texts are bounded, times
// may not lie ahead of now, counts may not be negative, and a line with a
// repeated key or a nested value is refused as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quelm/store/db.hpp"

namespace quelm::exchange {

inline constexpr int FORMAT = 1;
inline constexpr const char* SUFFIX = ".ndjson";
// Longest text field accepted on import, in characters (code points).
inline constexpr size_t MAX_STR = 2000;
// A record dated more than this many seconds after now is refused.
inline constexpr double FUTURE_SLACK = 600;
// The most keys a line may have: a record has at most twelve.
inline constexpr size_t MAX_KEYS = 64;
// The longest line read. A record's texts fill at most 5 x 2000 characters,
// each at most 12 bytes as escapes; a longer line is skipped to its end
// without being kept.
inline constexpr size_t MAX_LINE = 1 << 20;

struct Header {
  int schema = 0;
  std::string device_id;
  std::string created;  // ISO 8601 in UTC
  double since = 0;     // 0: all history
  bool projects = true;
};
std::string header_line(const Header& h);

struct LimitRecord {
  std::string provider, win;
  double ts = 0;
  double used_pct = 0;
  std::optional<double> resets_at;
  std::string source;  // written; never read back
  bool operator==(const LimitRecord&) const = default;
};
struct CreditRecord {
  std::string provider, key;
  double ts = 0;
  std::optional<double> value;
  std::string source;  // written; never read back
  bool operator==(const CreditRecord&) const = default;
};
struct CostRecord {
  double ts = 0;
  std::string session;
  double cost = 0;
  bool operator==(const CostRecord&) const = default;
};
struct TokenRecord {
  std::string id;
  double ts = 0;
  std::string provider;
  std::optional<std::string> session, model, project;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
  bool operator==(const TokenRecord&) const = default;
};
using Record = std::variant<LimitRecord, CreditRecord, CostRecord, TokenRecord>;

// The record's line (without its line end). Throws ExchangeError for a
// number that is not finite, which the format cannot carry. A token record
// carries its project only when it has a non-empty one.
std::string record_line(const Record& r);

// The record a line holds, checked; absent when the line is refused. `line`
// must be valid UTF-8 (see read_lines); `now` bounds the record's time.
std::optional<Record> check_record(std::string_view line, double now);

// The first line of an export, read as far as an import needs it. Throws
// ExchangeError with the message for a line that is not JSON ("empty or
// unreadable header") or not an export's header ("bad header"), and for a
// schema newer than `schema_version` or not a whole number.
struct ReadHeader {
  std::optional<std::string> device_id;  // when the header's is a text
};
ReadHeader check_header(std::string_view line, int schema_version);

// Whether the text has no character of more than seven bits.
bool ascii(std::string_view s);

}  // namespace quelm::exchange
