/*
 * Writes the lines of an export by hand and checks the lines read back. The writers build one
 * compact JSON object per line, with text escaped to pure ASCII and numbers through
 * json::float_repr. The readers feed a line to the JSON library's event (SAX) parser through
 * Members, which keeps only the top-level members as flat Values without building a document.
 * Fields then checks each member's type and bounds, and the per-kind builders turn a passing line
 * into a Record. check_record parses strictly and refuses a line as a whole; check_header parses
 * leniently and throws only for what makes the file unusable.
 */
#include "quelm/exchange/records.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "quelm/base/error.hpp"
#include "quelm/base/json.hpp"

namespace quelm::exchange {

namespace {

// ------------------------------------------------------------ writing ---

void append_text(std::string& out, std::string_view s) {
  out += '"';
  char esc[16];
  auto code = [&](unsigned cp) {
    std::snprintf(esc, sizeof esc, "\\u%04x", cp);
    out += esc;
  };
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20)
            code(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence as its code point; a byte that starts none stands
    // for U+FFFD (the store's texts come from repaired input, so this is
    // only a safeguard).
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Takes the payload bits of the lead byte: 3 for a four-byte lead, 4 for three, 5 for two. A
    // continuation byte (0x80–0xBF) as lead gives len 0, and its cp is never used because ok is
    // already false.
    unsigned cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
    // A sequence cut short by the end of the text fails here instead of reading past s.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Refuses overlong forms (C0 80 encodes 0 in two bytes, below the 0x80 minimum), code points
    // past U+10FFFF, and surrogates, which UTF-8 may not encode.
    const unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      code(0xFFFD);
      // Skips only the bad byte, so each following stray continuation byte gets its own U+FFFD.
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      code(0xD800 + (cp >> 10));
      code(0xDC00 + (cp & 0x3FF));
    } else {
      code(cp);
    }
    i += len;
  }
  out += '"';
}

void append_number(std::string& out, double v) {
  // JSON has no NaN or infinity, so such a value cannot be written.
  if (!std::isfinite(v))
    throw ExchangeError("a stored number is not finite (" + json::float_repr(v) +
                        "); an export cannot carry it");
  out += json::float_repr(v);
}

void append_opt_number(std::string& out, const std::optional<double>& v) {
  if (v)
    append_number(out, *v);
  else
    out += "null";
}

void append_opt_text(std::string& out, const std::optional<std::string>& v) {
  if (v)
    append_text(out, *v);
  else
    out += "null";
}

// ------------------------------------------------------------ reading ---

// One top-level member of a line, as the parser gave it.
struct Value {
  // kind says which field holds the value: Bool uses i (0 or 1), Int uses i, Uint uses u, Float
  // uses f, Text uses s. Null and Nested carry nothing beyond kind.
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, Text, Nested };
  Kind kind = Kind::Null;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
};

// Collects the members of a line's top-level object through the parser's
// event interface, without building a document. For a record (`strict`)
// the parse stops at the first thing no record holds (a top level that is
// not an object, a nested value, a repeated key, too many keys); for a
// header it reads on, so that only text that is not JSON fails the parse.
class Members {
 public:
  using Sax = Json;
  explicit Members(bool strict) : strict_(strict) {}

  bool parse(std::string_view line) {
    // The library's strict flag (true) refuses anything after the value, and comments are not
    // allowed. A handler that returns false stops the parse, and sax_parse then returns false.
    return Json::sax_parse(line.begin(), line.end(), this, Json::input_format_t::json, true, false);
  }

  bool object() const { return object_; }
  bool duplicate() const { return duplicate_; }
  // A linear search, bounded because key() never stores more than MAX_KEYS members. The pointer
  // stays valid only while this Members lives.
  const Value* find(std::string_view key) const {
    for (const auto& [k, v] : members_)
      if (k == key) return &v;
    return nullptr;
  }

  // The parser's events.
  bool null() {
    return scalar([](Value& v) { v.kind = Value::Kind::Null; });
  }
  bool boolean(bool b) {
    return scalar([b](Value& v) {
      v.kind = Value::Kind::Bool;
      v.i = b ? 1 : 0;
    });
  }
  bool number_integer(Json::number_integer_t n) {
    return scalar([n](Value& v) {
      v.kind = Value::Kind::Int;
      v.i = n;
    });
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    return scalar([n](Value& v) {
      v.kind = Value::Kind::Uint;
      v.u = n;
    });
  }
  bool number_float(Json::number_float_t n, const Json::string_t&) {
    return scalar([n](Value& v) {
      v.kind = Value::Kind::Float;
      v.f = n;
    });
  }
  bool string(Json::string_t& s) {
    return scalar([&s](Value& v) {
      v.kind = Value::Kind::Text;
      v.s.swap(s);
    });
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    // Keys of nested values, and of a top-level array, are not members and are not collected.
    if (depth_ != 1 || !object_) return true;
    // Cleared first so that a refused key's value is not written over the previous member's.
    current_ = NONE;
    // Too many keys is refused like a repeated key: no record has that many.
    bool refused = members_.size() >= MAX_KEYS;
    for (size_t i = 0; !refused && i < members_.size(); ++i) refused = members_[i].first == k;
    if (refused) {
      duplicate_ = true;
      // In the lenient (header) mode the parse goes on: the first occurrence is kept, the repeat's
      // value is dropped, and duplicate_ lets check_header refuse the line.
      return !strict_;
    }
    current_ = members_.size();
    members_.emplace_back(std::move(k), Value{});
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Returning false makes sax_parse report failure instead of throwing.
    return false;
  }

 private:
  template <class F>
  bool scalar(F&& set) {
    // Depth 0 means the whole line is a scalar, such as `5`. The header parse goes on, and
    // object() then reports false.
    if (depth_ == 0) return !strict_;  // a top level that is not an object
    // Depth 1 with current_ at NONE means a refused key or an element of a top-level array, so
    // nothing is stored.
    if (depth_ == 1 && current_ != NONE) set(members_[current_].second);
    return true;
  }
  bool open(bool is_object) {
    if (depth_ == 0) {
      depth_ = 1;
      object_ = is_object;
      // A top-level array leaves object_ false; the strict mode stops at it.
      return is_object || !strict_;
    }
    // Records hold no nested values, so in the strict mode any nested opening ends the parse.
    // Otherwise the member is marked Nested, and its contents pass through the deeper depths
    // unstored.
    if (strict_) return false;
    if (depth_ == 1 && current_ != NONE) members_[current_].second.kind = Value::Kind::Nested;
    ++depth_;
    return true;
  }
  bool close() {
    // No check is needed: the parser reports balanced openings and closings, or fails first.
    --depth_;
    return true;
  }

  static constexpr size_t NONE = SIZE_MAX;

  bool strict_;
  int depth_ = 0;
  size_t current_ = NONE;  // the member whose value comes next
  bool object_ = false;
  bool duplicate_ = false;
  std::vector<std::pair<std::string, Value>> members_;
};

size_t code_points(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), which on valid UTF-8 is the
  // code-point count: "héllo" has 6 bytes and counts 5.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The checks of one field; each returns absent (or false) to refuse.
struct Fields {
  // Refers to the Members of check_record, so a Fields and the pointers it returns must not
  // outlive it.
  const Members& m;
  double now;

  std::optional<double> number(std::string_view key, std::optional<double> lower = {}) const {
    return number_of(m.find(key), lower);
  }
  static std::optional<double> number_of(const Value* v, std::optional<double> lower) {
    // Int, Uint and Float all become a double. Any other kind, and a missing key, are refused. The
    // lower bound is inclusive, so 0 passes a lower bound of 0.
    if (!v) return std::nullopt;
    double d = 0;
    switch (v->kind) {
      case Value::Kind::Int:
        d = static_cast<double>(v->i);
        break;
      case Value::Kind::Uint:
        d = static_cast<double>(v->u);
        break;
      case Value::Kind::Float:
        d = v->f;
        break;
      default:
        return std::nullopt;
    }
    if (!std::isfinite(d) || (lower && d < *lower)) return std::nullopt;
    return d;
  }
  // Null or a number; `ok` false for anything else.
  std::optional<double> opt_number(std::string_view key, bool& ok) const {
    const Value* v = m.find(key);
    // Absent and null both give an absent value with ok untouched. Only a wrong type clears ok,
    // and ok is never set back to true, so callers can chain several checks on one flag.
    if (!v || v->kind == Value::Kind::Null) return std::nullopt;
    auto d = number_of(v, std::nullopt);
    if (!d) ok = false;
    return d;
  }
  std::optional<double> time() const {
    auto t = number("ts", 0.0);
    // With now = 1000, a ts of 1600 passes and 1600.5 is refused. A negative ts is refused by the
    // lower bound.
    if (!t || *t > now + FUTURE_SLACK) return std::nullopt;
    return t;
  }
  // A whole count: 0 when absent, a fraction cut off.
  bool count(std::string_view key, int64_t& out) const {
    const Value* v = m.find(key);
    if (!v) {
      out = 0;
      return true;
    }
    switch (v->kind) {
      case Value::Kind::Int:
        if (v->i < 0) return false;
        out = v->i;
        return true;
      case Value::Kind::Uint:
        if (v->u > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(v->u);
        return true;
      case Value::Kind::Float: {
        // Truncation goes toward zero: 12.9 becomes 12, and -0.5 becomes -0.0, which is not below
        // 0 and so is stored as 0.
        const double d = std::trunc(v->f);
        // 2^63: the first double past the largest count the store holds.
        if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0) return false;
        out = static_cast<int64_t>(d);
        return true;
      }
      default:
        return false;
    }
  }
  const std::string* text(std::string_view key) const {
    const Value* v = m.find(key);
    // A required text must also be non-empty. The limit is MAX_STR code points, not bytes.
    if (!v || v->kind != Value::Kind::Text || v->s.empty() || code_points(v->s) > MAX_STR)
      return nullptr;
    return &v->s;
  }
  std::optional<std::string> opt_text(std::string_view key, bool& ok) const {
    const Value* v = m.find(key);
    if (!v || v->kind == Value::Kind::Null) return std::nullopt;
    // Unlike text(), an empty string is accepted here; token_record turns an empty project into an
    // absent one.
    if (v->kind != Value::Kind::Text || code_points(v->s) > MAX_STR) {
      ok = false;
      return std::nullopt;
    }
    return v->s;
  }
  // Only the two assistants' data is taken in: any other provider would
  // show up as windows and token totals of an assistant that is not there.
  const std::string* provider() const {
    const std::string* p = text("provider");
    return p && (*p == "claude" || *p == "codex") ? p : nullptr;
  }
};

std::optional<Record> limit_record(const Fields& f) {
  const std::string* provider = f.provider();
  const std::string* win = f.text("win");
  auto ts = f.time();
  auto used = f.number("used_pct", 0.0);
  bool ok = provider && win && ts && used;
  // Still called after ok is false, but the values are dereferenced only when ok holds. The line's
  // own "source" is never read: every imported reading gets "import".
  auto resets = f.opt_number("resets_at", ok);
  // A reading the store would refuse anyway (a percentage far past 100, a
  // reset centuries ahead) counts as refused here, where it can be counted.
  if (!ok || !store::plausible_reading(*ts, *used, resets)) return std::nullopt;
  return LimitRecord{*provider, *win, *ts, *used, resets, "import"};
}

std::optional<Record> credit_record(const Fields& f) {
  const std::string* provider = f.provider();
  const std::string* key = f.text("key");
  auto ts = f.time();
  bool ok = provider && key && ts;
  // A null value is kept as absent; only a non-number, non-null value refuses the line.
  auto value = f.opt_number("value", ok);
  if (!ok) return std::nullopt;
  return CreditRecord{*provider, *key, *ts, value, "import"};
}

std::optional<Record> cost_record(const Fields& f) {
  const std::string* session = f.text("session");
  auto ts = f.time();
  auto cost = f.number("cost", 0.0);
  // A cost line has no provider; the cost may be 0 but not negative.
  if (!session || !ts || !cost) return std::nullopt;
  return CostRecord{*ts, *session, *cost};
}

std::optional<Record> token_record(const Fields& f) {
  const std::string* id = f.text("id");
  const std::string* provider = f.provider();
  auto ts = f.time();
  bool ok = id && provider && ts;
  TokenRecord r;
  // Each optional text can clear ok. The counts run only while ok still holds, and an absent count
  // reads as 0.
  r.session = f.opt_text("session", ok);
  r.model = f.opt_text("model", ok);
  r.project = f.opt_text("project", ok);
  ok = ok && f.count("input", r.input) && f.count("output", r.output) &&
       f.count("cache_read", r.cache_read) && f.count("cache_write", r.cache_write) &&
       f.count("reasoning", r.reasoning);
  if (!ok) return std::nullopt;
  r.id = *id;
  r.ts = *ts;
  r.provider = *provider;
  // Matches record_line, which writes no project for an empty one, so both forms import as the
  // same row.
  if (r.project && r.project->empty()) r.project.reset();
  return r;
}

// A header value as the schema message shows it: its JSON text, cut short.
std::string shown(const Value* v) {
  if (!v) return "null";
  std::string s;
  switch (v->kind) {
    case Value::Kind::Null:
      s = "null";
      break;
    case Value::Kind::Bool:
      s = v->i ? "true" : "false";
      break;
    case Value::Kind::Int:
      s = std::to_string(v->i);
      break;
    case Value::Kind::Uint:
      s = std::to_string(v->u);
      break;
    case Value::Kind::Float:
      s = json::float_repr(v->f);
      break;
    case Value::Kind::Text:
      append_text(s, v->s);
      break;
    case Value::Kind::Nested:
      s = "a list or object";
      break;
  }
  constexpr size_t SHOWN = 40;
  // Cuts at 40 bytes, so a long text shows its first 40 bytes followed by "...".
  if (s.size() > SHOWN) s = s.substr(0, SHOWN) + "...";
  return s;
}

}  // namespace

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string header_line(const Header& h) {
  std::string out = "{\"quelm_export\":" + std::to_string(FORMAT) +
                    ",\"schema\":" + std::to_string(h.schema) + ",\"device_id\":";
  append_text(out, h.device_id);
  out += ",\"created\":";
  append_text(out, h.created);
  out += ",\"since\":";
  // All history (since 0) is written as the integer 0, not through append_number.
  if (h.since == 0)
    out += '0';
  else
    append_number(out, h.since);
  out += ",\"projects\":";
  out += h.projects ? "true" : "false";
  out += '}';
  return out;
}

std::string record_line(const Record& rec) {
  std::string out;
  out.reserve(200);
  // The keys come in a fixed order per kind. Counts are written as integers through
  // std::to_string, and text through append_text.
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, LimitRecord>) {
          out += "{\"t\":\"limit\",\"provider\":";
          append_text(out, r.provider);
          out += ",\"win\":";
          append_text(out, r.win);
          out += ",\"ts\":";
          append_number(out, r.ts);
          out += ",\"used_pct\":";
          append_number(out, r.used_pct);
          out += ",\"resets_at\":";
          append_opt_number(out, r.resets_at);
          out += ",\"source\":";
          append_text(out, r.source);
        } else if constexpr (std::is_same_v<T, CreditRecord>) {
          out += "{\"t\":\"credit\",\"provider\":";
          append_text(out, r.provider);
          out += ",\"key\":";
          append_text(out, r.key);
          out += ",\"ts\":";
          append_number(out, r.ts);
          out += ",\"value\":";
          append_opt_number(out, r.value);
          out += ",\"source\":";
          append_text(out, r.source);
        } else if constexpr (std::is_same_v<T, CostRecord>) {
          out += "{\"t\":\"cost\",\"ts\":";
          append_number(out, r.ts);
          out += ",\"session\":";
          append_text(out, r.session);
          out += ",\"cost\":";
          append_number(out, r.cost);
        } else {
          out += "{\"id\":";
          append_text(out, r.id);
          out += ",\"ts\":";
          append_number(out, r.ts);
          out += ",\"provider\":";
          append_text(out, r.provider);
          out += ",\"session\":";
          append_opt_text(out, r.session);
          out += ",\"model\":";
          append_opt_text(out, r.model);
          const std::pair<const char*, int64_t> counts[] = {{",\"input\":", r.input},
                                                            {",\"output\":", r.output},
                                                            {",\"cache_read\":", r.cache_read},
                                                            {",\"cache_write\":", r.cache_write},
                                                            {",\"reasoning\":", r.reasoning}};
          for (const auto& [name, n] : counts) {
            out += name;
            out += std::to_string(n);
          }
          // The reader finds "t" by name, so its place after the counts changes nothing.
          out += ",\"t\":\"token\"";
          if (r.project && !r.project->empty()) {
            out += ",\"project\":";
            append_text(out, *r.project);
          }
        }
      },
      rec);
  out += '}';
  return out;
}

std::optional<Record> check_record(std::string_view line, double now) {
  Members m(true);
  // Any failed parse, a repeated key, or too many keys refuses the whole line; a "t" that is
  // missing, not a text or unknown refuses it too.
  if (!m.parse(line) || !m.object() || m.duplicate()) return std::nullopt;
  const Value* t = m.find("t");
  if (!t || t->kind != Value::Kind::Text) return std::nullopt;
  const Fields f{m, now};
  if (t->s == "limit") return limit_record(f);
  if (t->s == "credit") return credit_record(f);
  if (t->s == "cost") return cost_record(f);
  if (t->s == "token") return token_record(f);
  return std::nullopt;
}

ReadHeader check_header(std::string_view line, int schema_version) {
  // The lenient mode lets a header with nested or unexpected values still be read; only text that
  // is not JSON fails here.
  Members m(false);
  if (!m.parse(line)) throw ExchangeError("not an quelm export (empty or unreadable header)");
  const Value* format = m.object() && !m.duplicate() ? m.find("quelm_export") : nullptr;
  // Compared as doubles, so 1 and 1.0 both pass; a text or a missing marker does not.
  if (!format || Fields::number_of(format, std::nullopt) != static_cast<double>(FORMAT))
    throw ExchangeError("not an quelm export (bad header)");
  const Value* schema = m.find("schema");
  auto n = Fields::number_of(schema, std::nullopt);
  // A missing or non-numeric schema also fails here and is shown as null. An older or equal
  // whole-number schema is accepted.
  if (!n || *n != std::floor(*n) || *n > schema_version)
    throw ExchangeError("export schema " + shown(schema) +
                        " is newer than this quelm understands (" + std::to_string(schema_version) +
                        "); upgrade");
  ReadHeader h;
  const Value* id = m.find("device_id");
  // A device id that is not a text leaves it absent. An empty text is still kept.
  if (id && id->kind == Value::Kind::Text) h.device_id = id->s;
  return h;
}

}  // namespace quelm::exchange
