// JSON values and their text forms.
//
// Values are nlohmann::ordered_json: member order is insertion order, which is
// the order every output promises. Text is written by our own writer so that
// floats read like Python's repr (100.0, 1000000000000000.0, 1e+16, 1e-05) and
// the separators, escaping and treatment of NaN/infinity can be chosen per use.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quelm {

using Json = nlohmann::ordered_json;

namespace json {

enum class NonFinite {
  Literal,  // NaN, Infinity, -Infinity (what Python's json module writes)
  Null,     // null, for browsers and the phone
  Throw,    // refuse: throws std::domain_error
};

struct DumpOptions {
  int indent = -1;            // < 0: one line
  bool compact = false;       // separators "," and ":" instead of ", " and ": "
  bool ensure_ascii = false;  // write non-ASCII as \u escapes
  bool sort_keys = false;
  NonFinite non_finite = NonFinite::Literal;
};

// Shortest text that reads back as the same double, in Python's repr form.
std::string float_repr(double v);

std::string dump(const Json& v, const DumpOptions& opts = {});
inline std::string dump_indent(const Json& v, int indent = 2) {
  DumpOptions o;
  o.indent = indent;
  return dump(v, o);
}
// Sorted keys, no spaces, raw UTF-8, non-finite numbers refused.
std::string canonical(const Json& v);

// Deepest nesting of arrays and objects that parse accepts. Real documents
// stay far below it; deeper text is refused before it is parsed, because
// reading, copying and writing such a value recurse once per level and would
// overflow the stack.
inline constexpr int MAX_DEPTH = 512;

// Whether arrays and objects in the text nest deeper than MAX_DEPTH (brackets
// inside strings do not count). One pass over the bytes, nothing allocated.
bool too_deep(std::string_view text);

// Parses text; absent when it is not one valid JSON value or when it is
// too_deep.
std::optional<Json> parse(std::string_view text);

// Truthiness of a value read from JSON: true, a non-zero number, non-empty
// text, list or object.
bool truthy(const Json& v);

// Number stored in a JSON value (booleans excluded), else absent.
std::optional<double> number(const Json& v);

// Member of an object, or null when v is not an object or lacks the key.
const Json& get(const Json& v, std::string_view key);

}  // namespace json
}  // namespace quelm
