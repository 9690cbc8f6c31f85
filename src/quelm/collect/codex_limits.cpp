/*
 * Reads a Codex rate-limits object into a CodexLimits, and stores what it says. codex_limits works
 * on a Json value and picks between the snake_case and camelCase spellings of each field by key or
 * by value. codex_limits_fast reads the same fields from raw JSON text in one parser pass into
 * Scalar values and applies the same rules; it throws GiveUp internally and returns nullopt when a
 * value cannot be mirrored exactly. LimitsTextReader::read tries that fast path first and
 * otherwise parses the text to Json for codex_limits, so both paths must agree.
 * append_credit_readings and record_codex_rate_limits turn the result into stored rows.
 */
#include "quelm/collect/codex_limits.hpp"

#include <cstdint>
#include <cstdlib>

#include "quelm/collect/log_line.hpp"

namespace quelm::collect {

namespace {

// ---- rate limits from a Json value ---------------------------------------

// First spelling whenever its key exists (even when null).
const Json& by_key(const Json& o, const char* a, const char* b) {
  // The key's presence decides, so {"used_percent": null, "usedPercent": 40} yields null;
  // as_number then gives nullopt and the window is skipped.
  if (o.is_object() && o.contains(a)) return o[a];
  return json::get(o, b);
}

// Marks a value that by_value treats as absent: null, zero, empty text, empty array or empty
// object. A boolean, even false, never counts as empty.
bool empty_like(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// First spelling unless missing, null, zero or empty.
const Json& by_value(const Json& o, const char* a, const char* b) {
  // For example, {"window_minutes": 0, "windowDurationMins": 300} gives 300, because the first
  // value is zero.
  const Json& first = json::get(o, a);
  if (!empty_like(first)) return first;
  return json::get(o, b);
}

// Numeric text: the whole text, apart from surrounding white space, is a number.
std::optional<double> number_text(const std::string& s) {
  // Empty or all-blank text gives nullopt. strtod must consume the whole trimmed text, so " 42 "
  // gives 42 while "12%" gives nullopt.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  size_t e = s.find_last_not_of(" \t\r\n");
  std::string t = s.substr(b, e - b + 1);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// Booleans become 1 or 0 and text goes through number_text. Null, arrays and objects give nullopt.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return number_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string window_label(double minutes) {
  auto m = static_cast<long long>(minutes);
  if (m == 300) return "5h";
  if (m == 10080) return "7d";
  return std::to_string(m) + "m";
}

}  // namespace

// A non-empty text limit id becomes the scope as is. A missing, null or empty id means the main
// scope "codex". Any other id is written out as JSON text, so the number 7 gives "7". A non-main
// scope prefixes each window label, so limit id "x" with a 300-minute window gives "x/5h".
CodexLimits codex_limits(const Json& rl) {
  CodexLimits out;
  if (!rl.is_object()) return out;
  const Json& lid = by_value(rl, "limit_id", "limitId");
  std::string scope = (lid.is_string() && !lid.get_ref<const std::string&>().empty())
                          ? lid.get<std::string>()
                          : (lid.is_null() || empty_like(lid) ? "codex" : json::dump(lid));
  std::string prefix = scope == "codex" ? "" : scope + "/";
  // Windows are read primary first, then secondary. Each one is skipped unless it is an object
  // with a numeric used percent and a non-zero window length.
  for (const char* which : {"primary", "secondary"}) {
    const Json& w = json::get(rl, which);
    if (!w.is_object()) continue;
    auto pct = as_number(by_key(w, "used_percent", "usedPercent"));
    if (!pct) continue;
    auto minutes = as_number(by_value(w, "window_minutes", "windowDurationMins"));
    if (!minutes || *minutes == 0) continue;
    out.windows.push_back(
        {prefix + window_label(*minutes), *pct, as_number(by_value(w, "resets_at", "resetsAt"))});
  }
  if (scope != "codex") return out;
  const Json& credits = json::get(rl, "credits");
  if (!credits.is_object()) return out;
  out.credits = true;
  const Json& balance = json::get(credits, "balance");
  // A boolean balance stays unset instead of becoming 1 or 0 through as_number.
  if (!balance.is_boolean()) out.balance = as_number(balance);
  auto flag = [](const Json& v) { return json::truthy(v) ? 1.0 : 0.0; };
  out.has_credits = flag(by_key(credits, "has_credits", "hasCredits"));
  out.unlimited = flag(json::get(credits, "unlimited"));
  // The reached flag is read from the top-level object, not from credits.
  out.reached = flag(by_key(rl, "rate_limit_reached_type", "rateLimitReachedType"));
  return out;
}

namespace {

// ---- rate limits in one pass of the JSON parser ----------------------------
//
// The rollout repeats a rate-limits object on every token_count record.
// Building a Json of it for every record cost about as much as parsing the
// whole line; here the fields that matter are read straight from the parser
// into scalars, and the choice rules (by key, by value, truthiness, numeric
// text) are applied to those. Whatever these scalars cannot represent exactly
// (a list or object where a value is tested, a limit id that is neither text
// nor empty, a repeated key, an integer beyond 64 bits) gives up, and the
// caller reads the object through codex_limits instead.

struct GiveUp {};

// Holds one field's value as the parser gave it. Missing means the key never appeared. Other means
// an array or object, which as_number treats as absent but empty_like and truthy cannot judge.
struct Scalar {
  enum Kind : uint8_t { Missing, Null, Number, Bool, String, Other } kind = Missing;
  double num = 0;
  bool b = false;
  std::string str;
};

void read_scalar(od::value v, Scalar& s) {
  if (s.kind != Scalar::Missing) throw GiveUp{};  // a repeated key: the last one would count
  od::json_type t;
  if (v.type().get(t)) throw GiveUp{};
  switch (t) {
    case od::json_type::number: {
      od::number_type nt;
      if (v.get_number_type().get(nt)) throw GiveUp{};
      // Integers that fit in 64 bits, signed or unsigned, become doubles. Any other number type
      // lands in the final else and gives up.
      if (nt == od::number_type::signed_integer) {
        int64_t i;
        if (v.get_int64().get(i)) throw GiveUp{};
        s.num = static_cast<double>(i);  // "-0" is the integer 0
      } else if (nt == od::number_type::unsigned_integer) {
        uint64_t u;
        if (v.get_uint64().get(u)) throw GiveUp{};
        s.num = static_cast<double>(u);
      } else if (nt == od::number_type::floating_point_number) {
        std::string_view tok = v.raw_json_token();
        // A floating-point token with no '.', 'e' or 'E' was written as an integer, which falls
        // under the rule that integers beyond 64 bits give up.
        if (tok.find_first_of(".eE") == std::string_view::npos) throw GiveUp{};
        if (v.get_double().get(s.num)) throw GiveUp{};
      } else {
        throw GiveUp{};
      }
      s.kind = Scalar::Number;
      return;
    }
    case od::json_type::string: {
      std::string_view sv;
      if (v.get_string().get(sv)) throw GiveUp{};
      s.str.assign(sv);
      s.kind = Scalar::String;
      return;
    }
    case od::json_type::boolean:
      if (v.get_bool().get(s.b)) throw GiveUp{};
      s.kind = Scalar::Bool;
      return;
    case od::json_type::null:
      s.kind = Scalar::Null;
      return;
    // Arrays and objects are only marked Other; their contents are never read.
    default:
      s.kind = Scalar::Other;
      return;
  }
}

// Mirrors the Json empty_like, with Missing counting as null. Other gives up because an empty and
// a non-empty array would differ.
bool empty_like(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Missing:
    case Scalar::Null:
      return true;
    case Scalar::Number:
      return s.num == 0;
    case Scalar::String:
      return s.str.empty();
    case Scalar::Bool:
      return false;
    default:
      throw GiveUp{};
  }
}

// Decides the 1/0 credit flags: non-zero numbers and non-empty text are true, while Missing and
// Null are false. Other gives up.
bool truthy(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Missing:
    case Scalar::Null:
      return false;
    case Scalar::Number:
      return s.num != 0;
    case Scalar::String:
      return !s.str.empty();
    case Scalar::Bool:
      return s.b;
    default:
      throw GiveUp{};
  }
}

// Any key that was seen wins, even with a null value, as in the Json by_key.
const Scalar& by_key(const Scalar& a, const Scalar& b) { return a.kind != Scalar::Missing ? a : b; }
const Scalar& by_value(const Scalar& a, const Scalar& b) { return empty_like(a) ? b : a; }

std::optional<double> as_number(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Number:
      return s.num;
    case Scalar::Bool:
      return s.b ? 1.0 : 0.0;
    case Scalar::String:
      return number_text(s.str);
    default:
      return std::nullopt;
  }
}

// seen catches a repeated "primary" or "secondary" key. object stays false for a non-object value,
// so the window is skipped. The _c fields hold the camelCase spellings.
struct WindowFields {
  bool seen = false, object = false;
  Scalar used, used_c, minutes, minutes_c, resets, resets_c;
};

struct CreditFields {
  bool seen = false, object = false;
  Scalar balance, has, has_c, unlimited;
};

// Calls f for each key in the order it appears in the text. A key or value the parser cannot
// deliver gives up.
template <typename F>
void each_field(od::object o, F&& f) {
  for (auto field : o) {
    std::string_view k;
    if (field.unescaped_key().get(k)) throw GiveUp{};
    od::value v;
    if (field.value().get(v)) throw GiveUp{};
    f(k, v);
  }
}

template <typename Fields, typename F>
void read_object(od::value v, Fields& into, F&& f) {
  // A second occurrence of the same object key gives up, as a repeated scalar key does.
  if (into.seen) throw GiveUp{};
  into.seen = true;
  od::json_type t;
  if (v.type().get(t)) throw GiveUp{};
  // A non-object value leaves object false, matching the is_object checks in codex_limits.
  if (t != od::json_type::object) return;
  od::object o;
  if (v.get_object().get(o)) throw GiveUp{};
  into.object = true;
  each_field(o, f);
}

void read_window(od::value v, WindowFields& w) {
  read_object(v, w, [&](std::string_view k, od::value x) {
    if (k == "used_percent")
      read_scalar(x, w.used);
    else if (k == "usedPercent")
      read_scalar(x, w.used_c);
    else if (k == "window_minutes")
      read_scalar(x, w.minutes);
    else if (k == "windowDurationMins")
      read_scalar(x, w.minutes_c);
    else if (k == "resets_at")
      read_scalar(x, w.resets);
    else if (k == "resetsAt")
      read_scalar(x, w.resets_c);
  });
}

// Absent: give up and read the object through codex_limits.
std::optional<CodexLimits> codex_limits_fast(od::parser& parser, const char* p, size_t n,
                                             size_t cap) {
  // The text is iterated in place; the padded view relies on cap covering the parser's padding. An
  // iterate error or non-object text returns nullopt, and read then falls back.
  try {
    od::document doc;
    if (parser.iterate(simdjson::padded_string_view(p, n, cap)).get(doc)) return std::nullopt;
    od::object rl;
    if (doc.get_object().get(rl)) return std::nullopt;
    Scalar lid, lid_c, reached, reached_c;
    WindowFields win[2];
    CreditFields cr;
    each_field(rl, [&](std::string_view k, od::value v) {
      if (k == "limit_id")
        read_scalar(v, lid);
      else if (k == "limitId")
        read_scalar(v, lid_c);
      else if (k == "primary")
        read_window(v, win[0]);
      else if (k == "secondary")
        read_window(v, win[1]);
      else if (k == "rate_limit_reached_type")
        read_scalar(v, reached);
      else if (k == "rateLimitReachedType")
        read_scalar(v, reached_c);
      else if (k == "credits") {
        read_object(v, cr, [&](std::string_view k2, od::value x) {
          if (k2 == "balance")
            read_scalar(x, cr.balance);
          else if (k2 == "has_credits")
            read_scalar(x, cr.has);
          else if (k2 == "hasCredits")
            read_scalar(x, cr.has_c);
          else if (k2 == "unlimited")
            read_scalar(x, cr.unlimited);
        });
      }
    });
    CodexLimits out;
    // The scope follows the same rules as codex_limits, except that a non-text, non-empty id gives
    // up.
    const Scalar& id = by_value(lid, lid_c);
    std::string scope;
    if (id.kind == Scalar::String && !id.str.empty())
      scope = id.str;
    else if (empty_like(id))
      scope = "codex";
    else
      throw GiveUp{};  // written out as JSON text: left to codex_limits
    std::string prefix = scope == "codex" ? "" : scope + "/";
    for (const WindowFields& w : win) {
      if (!w.object) continue;
      auto pct = as_number(by_key(w.used, w.used_c));
      if (!pct) continue;
      auto minutes = as_number(by_value(w.minutes, w.minutes_c));
      if (!minutes || *minutes == 0) continue;
      out.windows.push_back(
          {prefix + window_label(*minutes), *pct, as_number(by_value(w.resets, w.resets_c))});
    }
    // As in codex_limits, credit readings come only from the main scope, and only when credits was
    // an object.
    if (scope != "codex" || !cr.object) return out;
    out.credits = true;
    if (cr.balance.kind != Scalar::Bool) out.balance = as_number(cr.balance);
    out.has_credits = truthy(by_key(cr.has, cr.has_c)) ? 1.0 : 0.0;
    out.unlimited = truthy(cr.unlimited) ? 1.0 : 0.0;
    out.reached = truthy(by_key(reached, reached_c)) ? 1.0 : 0.0;
    return out;
  } catch (const GiveUp&) {
    return std::nullopt;
  }
}

}  // namespace

// Wraps the parser so the header need not name it. The same parser serves every read call.
struct LimitsTextReader::Parser {
  od::parser parser;
};

LimitsTextReader::LimitsTextReader() : parser_(std::make_unique<Parser>()) {}
LimitsTextReader::~LimitsTextReader() = default;

std::optional<CodexLimits> LimitsTextReader::read(const char* p, size_t n, size_t cap) {
  // On the fallback path, text that json::parse rejects gives nullopt.
  if (auto fast = codex_limits_fast(parser_->parser, p, n, cap)) return fast;
  auto j = json::parse(std::string_view(p, n));
  if (!j) return std::nullopt;
  return codex_limits(*j);
}

std::optional<CodexLimits> codex_limits_text(std::string_view text) {
  // Text that one_object rejects returns before any copy is made. The padded copy supplies the
  // padding that read requires, so cap is the copy's size plus SIMDJSON_PADDING.
  if (!one_object(text.data(), text.size())) return std::nullopt;
  simdjson::padded_string padded_text(text);
  LimitsTextReader reader;
  return reader.read(padded_text.data(), padded_text.size(),
                     padded_text.size() + simdjson::SIMDJSON_PADDING);
}

// Rows are appended in a fixed order: balance (only when numeric), has_credits, unlimited,
// reached. For example, a numeric balance gives four rows and a missing one gives three.
void append_credit_readings(double ts, const CodexLimits& l,
                            std::vector<store::CreditRow>& credits) {
  if (!l.credits) return;
  if (l.balance) credits.push_back({"balance", ts, *l.balance});
  credits.push_back({"has_credits", ts, l.has_credits});
  credits.push_back({"unlimited", ts, l.unlimited});
  credits.push_back({"reached", ts, l.reached});
}

void record_codex_rate_limits(store::Store& st, double ts, const Json& rl,
                              const std::string& source, std::vector<DeferredReading>* deferred) {
  // A non-object argument stores nothing, not even an empty credits call.
  if (!rl.is_object()) return;
  CodexLimits l = codex_limits(rl);
  for (const CodexLimits::Window& w : l.windows) {
    // With a deferral list, only the quota readings wait there. The credit readings below are
    // still stored at once.
    if (deferred)
      deferred->push_back({w.win, ts, w.used_pct, w.resets_at, source});
    else
      st.add_limit_sample("codex", w.win, ts, w.used_pct, w.resets_at, source);
  }
  std::vector<store::CreditRow> credits;
  append_credit_readings(ts, l, credits);
  st.add_credits("codex", source, credits);
}

}  // namespace quelm::collect
