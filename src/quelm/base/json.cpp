/*
 * Writes Json values as text with a recursive writer driven by DumpOptions, and reads text back
 * after a cheap depth scan. dump hands the value to write_value, which calls write_string for keys
 * and text and float_repr for doubles; canonical is dump with fixed options. parse runs too_deep
 * first, so deeply nested text never reaches the recursive nlohmann parser, and it turns a
 * discarded result or any exception into absent. truthy, number and get are small readers over
 * parsed values.
 */
#include "quelm/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace quelm::json {

// Example traces: 100.0 comes out of to_chars as "1e+02", giving digits "1" and decpt 3, so it
// becomes "1" plus two zeros plus ".0". 1e16 has decpt 17 and keeps the exponent form "1e+16".
// 0.0001 ("1e-04") has decpt -3 and becomes "0.0001". 1e-05 has decpt -4 and stays "1e-05".
std::string float_repr(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Zero is handled here so that negative zero keeps its sign as "-0.0".
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in scientific form: d.ddde[+-]XX
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  auto epos = s.find('e');
  std::string mant = s.substr(0, epos);
  int exp10 = std::stoi(s.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // decpt: position of the decimal point relative to the first digit.
  int decpt = exp10 + 1;
  std::string out;
  // The exponent form is used when the point would lie more than 16 places after the first digit,
  // or when four or more zeros would follow "0."; %02d pads the exponent to two digits.
  if (decpt > 16 || decpt < -3) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  } else if (decpt <= 0) {
    out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(decpt)) + "." +
          digits.substr(static_cast<size_t>(decpt));
  }
  return neg ? "-" + out : out;
}

namespace {

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      ++i;
      continue;
    }
    if (c < 0x80 || !ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence (ordered_json strings are valid UTF-8 once
    // parsed; anything odd is written as U+FFFD).
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    // The i + k < n checks stop a sequence cut off at the end from reading past the string. Such a
    // lead byte, or any byte that starts no sequence, yields U+FFFD with len 1.
    if ((c & 0xE0) == 0xC0 && i + 1 < n) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < n) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < n) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    char b[16];
    // Code points above U+FFFF become a surrogate pair. For U+1F600, subtracting 0x10000 leaves
    // 0xF600; its high ten bits 0x3D give D83D and its low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      std::snprintf(b, sizeof b, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      std::snprintf(b, sizeof b, "\\u%04x", cp);
    }
    out += b;
    i += len;
  }
  out += '"';
}

// Only called when indent >= 0, so the indent is indent spaces per level of depth.
void newline(std::string& out, const DumpOptions& o, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(depth), ' ');
}

void write_value(std::string& out, const Json& v, const DumpOptions& o, int depth) {
  // The spaced ", " is used only for one-line, non-compact output; with an indent, a newline
  // follows the comma instead.
  const char* item_sep = (o.compact || o.indent >= 0) ? "," : ", ";
  const char* key_sep = o.compact ? ":" : ": ";
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        // With Literal, execution falls through to float_repr, which spells out NaN and the
        // infinities.
        if (o.non_finite == NonFinite::Null) {
          out += "null";
          return;
        }
        if (o.non_finite == NonFinite::Throw)
          throw std::domain_error("NaN or infinity is not allowed in JSON");
      }
      out += float_repr(d);
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii);
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        if (o.indent >= 0) newline(out, o, depth + 1);
        write_value(out, e, o, depth + 1);
      }
      if (o.indent >= 0) newline(out, o, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      // Members are gathered as pointers so that sort_keys can reorder them without copying.
      // Without sort_keys, ordered_json's insertion order is kept; the sort compares keys byte by
      // byte.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (o.sort_keys)
        std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      bool first = true;
      for (auto& [k, val] : items) {
        if (!first) out += item_sep;
        first = false;
        if (o.indent >= 0) newline(out, o, depth + 1);
        write_string(out, *k, o.ensure_ascii);
        out += key_sep;
        write_value(out, *val, o, depth + 1);
      }
      if (o.indent >= 0) newline(out, o, depth);
      out += '}';
      return;
    }
    // Binary and discarded values have no JSON text, so both are written as null.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string dump(const Json& v, const DumpOptions& opts) {
  std::string out;
  write_value(out, v, opts, 0);
  return out;
}

std::string canonical(const Json& v) {
  DumpOptions o;
  o.compact = true;
  o.sort_keys = true;
  o.non_finite = NonFinite::Throw;
  return dump(v, o);
}

bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      // Closing brackets only decrement, so unbalanced text such as "]]]" drives depth negative
      // and is left for the parser to reject.
      --depth;
    }
  }
  return false;
}

std::optional<Json> parse(std::string_view text) {
  if (too_deep(text)) return std::nullopt;
  try {
    // No callback is given and exceptions are allowed, so syntax errors surface as exceptions and
    // are caught below.
    Json j = Json::parse(text.begin(), text.end(), nullptr, true, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    // Null and the remaining types count as false.
    default:
      return false;
  }
}

std::optional<double> number(const Json& v) {
  // Integers are converted to double, so values above 2^53 may lose precision.
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

const Json& get(const Json& v, std::string_view key) {
  // A function-level static null gives both misses a reference that stays valid after the call.
  static const Json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

}  // namespace quelm::json
