// One log line as a JSON object, read with simdjson's on-demand parser: the
// test that the line is one object, the parse with a parser fit for the
// line's size, and readers of counts, texts and times that turn anything
// unexpected into zero or absent instead of an error.
//
// Inline, for the ingestion files compiled for this machine's CPU
// (QUELM_NATIVE_PARSER in CMakeLists.txt).
#pragma once

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"

namespace quelm::collect {

namespace od = simdjson::ondemand;

// A whole count: numbers truncated toward zero, anything else 0. A count
// below zero is no count either (0): a broken line must not lower the totals.
inline int64_t count_of(od::value v) {
  od::json_type t;
  if (v.type().get(t) || t != od::json_type::number) return 0;
  od::number_type nt;
  if (v.get_number_type().get(nt)) return 0;
  if (nt == od::number_type::signed_integer) {
    int64_t i;
    return v.get_int64().get(i) || i < 0 ? 0 : i;
  }
  double d;
  if (v.get_double().get(d) || !std::isfinite(d) || d < 0) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(d);
}

inline std::optional<std::string> text_of(od::value v) {
  std::string_view s;
  if (v.get_string().get(s)) return std::nullopt;
  return std::string(s);
}

inline std::optional<double> time_of(od::value v) {
  od::json_type t;
  if (v.type().get(t)) return std::nullopt;
  if (t == od::json_type::string) {
    std::string_view s;
    if (v.get_string().get(s)) return std::nullopt;
    return util::parse_iso(s);
  }
  if (t == od::json_type::number) {
    double d;
    if (v.get_double().get(d)) return std::nullopt;
    return d;
  }
  if (t == od::json_type::boolean) {
    bool b;
    if (v.get_bool().get(b)) return std::nullopt;
    return b ? 1.0 : 0.0;
  }
  return std::nullopt;
}

inline simdjson::padded_string_view padded(const char* p, size_t n, size_t cap) {
  return simdjson::padded_string_view(p, n, cap);
}

// The on-demand parser stops reading at the end of the top-level object, so
// text after it would go unnoticed: a line is only taken when, apart from
// white space, it is one object from its first byte to its last.
inline bool one_object(const char* p, size_t n) {
  size_t b = 0, e = n;
  while (b < e && (p[b] == ' ' || p[b] == '\t' || p[b] == '\r')) ++b;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t' || p[e - 1] == '\r')) --e;
  return e - b >= 2 && p[b] == '{' && p[e - 1] == '}';
}

// Calls on_field(key, value) for each field of `obj`, in order; false, with no
// further call, as soon as a key or value is malformed or on_field returns
// false (the line is then not well-formed JSON). Always inlined: it stands
// for a loop written out in the readers' hot paths.
template <typename OnField>
[[gnu::always_inline]] inline bool for_each_field(od::object obj, OnField&& on_field) {
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value value;
    if (field.value().get(value)) return false;
    if (!on_field(key, value)) return false;
  }
  return true;
}

// for_each_field over the object that is the line p[0, n), with `cap`
// readable bytes from p; false when the line is not a well-formed object.
template <typename OnField>
[[gnu::always_inline]] inline bool for_each_line_field(od::parser& parser, const char* p, size_t n,
                                                       size_t cap, OnField&& on_field) {
  od::document doc;
  if (parser.iterate(padded(p, n, cap)).get(doc)) return false;
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  return for_each_field(obj, on_field);
}

// Parser for ordinary lines; lines above this size get a parser of their own
// that is freed right after, so one huge line does not pin its memory.
inline constexpr size_t BIG_LINE = 1 << 20;

// A line's bytes as the parser reads them: `n` bytes at `p`, with `cap`
// readable bytes from `p` (at least n + SIMDJSON_PADDING).
struct LineBytes {
  const char* p;
  size_t n;
  size_t cap;
};

template <typename Line, typename ParseFn>
bool parse_bytes(od::parser& parser, ParseFn parse, const LineBytes& b, Line& L) {
  if (b.n > BIG_LINE) {
    od::parser big;
    return parse(big, b.p, b.n, b.cap, L);
  }
  return parse(parser, b.p, b.n, b.cap, L);
}

// Reads the line into L; absent when it is not one JSON object. The parser
// refuses a line with a byte sequence that is not UTF-8 anywhere in it, which
// would lose the counts of a line whose only fault is a broken character in
// some text (a tool's binary output, a character cut short). Such a line is
// read again, from a copy in `repaired` with those sequences replaced by
// U+FFFD: a padded string, so the parser's padding comes with it, read by a
// parser of its own, so nothing of the failed reading carries over. Valid
// lines are read once. Returns the bytes L was read from (the line or the
// copy); views into them that L holds stay valid until `repaired` is used
// for another line.
template <typename Line, typename ParseFn>
std::optional<LineBytes> parse_line(od::parser& parser, ParseFn parse, const LineBytes& line,
                                    Line& L, simdjson::padded_string& repaired) {
  if (!one_object(line.p, line.n)) return std::nullopt;
  if (parse_bytes(parser, parse, line, L)) return line;
  if (simdjson::validate_utf8(line.p, line.n)) return std::nullopt;  // a fault of another kind
  repaired = simdjson::padded_string(text::valid_utf8(std::string_view(line.p, line.n)));
  const LineBytes copy{repaired.data(), repaired.size(),
                       repaired.size() + simdjson::SIMDJSON_PADDING};
  L = Line{};
  od::parser own;
  if (!parse_bytes(own, parse, copy, L)) return std::nullopt;
  return copy;
}

}  // namespace quelm::collect
