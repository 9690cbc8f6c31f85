#include "quelm/collect/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__AVX2__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "quelm/base/util.hpp"
#include "quelm/collect/pipeline.hpp"

namespace quelm::ingest {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

fs::path claude_root() { return util::user_home() / ".claude" / "projects"; }

std::vector<fs::path> codex_roots() {
  fs::path h = util::user_home() / ".codex";
  return {h / "sessions", h / "archived_sessions"};
}

std::vector<ListedFile> list_files(const fs::path& root, const std::string& prefix,
                                   std::optional<double> since_days, double now) {
  std::vector<ListedFile> out;
  double cutoff = (since_days && *since_days != 0) ? now - *since_days * 86400.0 : 0.0;
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  if (ec || !fs::is_directory(real, ec)) return out;
  fs::recursive_directory_iterator it(real, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      // An entry that vanished or cannot be listed: go on with the rest.
      ec.clear();
      continue;
    }
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    if (!prefix.empty() && name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    double mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (mtime < cutoff) continue;
    out.push_back({p.string(), static_cast<int64_t>(st.st_size)});
  }
  return out;
}

std::optional<std::string> project_of(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  const std::string& c = *cwd;
  for (const char* marker : {"/.claude/worktrees/", "/.codex/worktrees/"}) {
    auto pos = c.find(marker);
    if (pos != std::string::npos) return c.substr(0, pos);
  }
  size_t end = c.find_last_not_of('/');
  if (end == std::string::npos) return std::string("/");
  return c.substr(0, end + 1);
}

namespace {

// ---- reading appended lines ------------------------------------------------

constexpr size_t CHUNK = 1 << 20;
constexpr size_t PAD = simdjson::SIMDJSON_PADDING;

// Reads complete lines of a file from an offset to its current end. Each line
// handed to the callback is followed by at least PAD readable bytes, as
// simdjson requires. A line longer than the buffer grows it for that line
// only.
class LineReader {
 public:
  LineReader() : buf_(CHUNK + PAD) {}

  // Returns the offset just past the last complete line, or absent when the
  // file could not be opened.
  template <typename F>
  std::optional<int64_t> read(const std::string& path, int64_t start, F&& on_line) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int64_t consumed = start;  // file offset of buf_[0]
    size_t len = 0;
    int64_t pos = start;
    for (;;) {
      if (len + PAD >= buf_.size()) buf_.resize(buf_.size() * 2);
      size_t room = buf_.size() - PAD - len;
      ssize_t r = ::pread(fd, buf_.data() + len, std::min(room, CHUNK * 4), pos);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // a read error ends the pass over this file at the last whole line
      }
      if (r == 0) break;
      pos += r;
      len += static_cast<size_t>(r);
      const char* base = buf_.data();
      size_t ls = 0;
      while (ls < len) {
        const void* nl = std::memchr(base + ls, '\n', len - ls);
        if (!nl) break;
        size_t le = static_cast<size_t>(static_cast<const char*>(nl) - base);
        on_line(base + ls, le - ls, consumed + static_cast<int64_t>(ls), buf_.size() - ls);
        ls = le + 1;
      }
      if (ls > 0) {
        std::memmove(buf_.data(), buf_.data() + ls, len - ls);
        len -= ls;
        consumed += static_cast<int64_t>(ls);
      }
    }
    ::close(fd);
    if (buf_.size() > 8 * (CHUNK + PAD)) {
      buf_.assign(CHUNK + PAD, 0);
      buf_.shrink_to_fit();
    }
    return consumed;
  }

 private:
  std::vector<char> buf_;
};

// Whether `needle` occurs in p[0, n). The keywords begin and end with a
// double quote, the most common byte of a JSON line, so a search that stops at
// every occurrence of the first byte (string_view::find) makes a call per
// quote. Here the first two bytes and the last byte of the needle are tested
// at a whole vector of positions at once, and only positions where all three
// match are compared in full.
bool contains(const char* p, size_t n, std::string_view needle) {
  const size_t m = needle.size();
  size_t i = 0;
#if defined(__AVX2__) || defined(__SSE2__)
  if (m >= 3) {
#if defined(__AVX2__)
    using Vec = __m256i;
    constexpr size_t W = 32;
    auto splat = [](char c) { return _mm256_set1_epi8(c); };
    auto hits = [](const char* at, Vec v) {
      Vec d = _mm256_loadu_si256(reinterpret_cast<const Vec*>(at));
      return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(d, v)));
    };
#else
    using Vec = __m128i;
    constexpr size_t W = 16;
    auto splat = [](char c) { return _mm_set1_epi8(c); };
    auto hits = [](const char* at, Vec v) {
      Vec d = _mm_loadu_si128(reinterpret_cast<const Vec*>(at));
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(d, v)));
    };
#endif
    const Vec first = splat(needle[0]), second = splat(needle[1]), last = splat(needle[m - 1]);
    // Each step tests the W positions starting at i; all three loads stay
    // within the line.
    for (; i + m - 1 + W <= n; i += W) {
      uint32_t mask = hits(p + i, first) & hits(p + i + 1, second) & hits(p + i + m - 1, last);
      while (mask) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        if (std::memcmp(p + i + k + 2, needle.data() + 2, m - 3) == 0) return true;
        mask &= mask - 1;
      }
    }
  }
#endif
  return std::string_view(p + i, n - i).find(needle) != std::string_view::npos;
}

// ---- small value readers over simdjson -------------------------------------

// A whole count: numbers truncated toward zero, anything else 0.
int64_t count_of(od::value v) {
  od::json_type t;
  if (v.type().get(t) || t != od::json_type::number) return 0;
  od::number_type nt;
  if (v.get_number_type().get(nt)) return 0;
  if (nt == od::number_type::signed_integer) {
    int64_t i;
    return v.get_int64().get(i) ? 0 : i;
  }
  double d;
  if (v.get_double().get(d) || !std::isfinite(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::optional<std::string> text_of(od::value v) {
  std::string_view s;
  if (v.get_string().get(s)) return std::nullopt;
  return std::string(s);
}

std::optional<double> time_of(od::value v) {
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

simdjson::padded_string_view padded(const char* p, size_t n, size_t cap) {
  return simdjson::padded_string_view(p, n, cap);
}

// The on-demand parser stops reading at the end of the top-level object, so
// text after it would go unnoticed: a line is only taken when, apart from
// white space, it is one object from its first byte to its last.
bool one_object(const char* p, size_t n) {
  size_t b = 0, e = n;
  while (b < e && (p[b] == ' ' || p[b] == '\t' || p[b] == '\r')) ++b;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t' || p[e - 1] == '\r')) --e;
  return e - b >= 2 && p[b] == '{' && p[e - 1] == '}';
}

// Parser for ordinary lines; lines above this size get a parser of their own
// that is freed right after, so one huge line does not pin its memory.
constexpr size_t BIG_LINE = 1 << 20;

// ---- Claude transcripts ----------------------------------------------------

struct ClaudeLine {
  std::optional<double> ts;
  std::optional<std::string> session, cwd, request_id, msg_id;
  std::string model;
  bool message_obj = false, usage_obj = false;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, thinking = 0;
};

bool parse_usage(od::object usage, ClaudeLine& L) {
  for (auto f : usage) {
    std::string_view k;
    if (f.unescaped_key().get(k)) return false;
    od::value v;
    if (f.value().get(v)) return false;
    if (k == "input_tokens")
      L.input = count_of(v);
    else if (k == "output_tokens")
      L.output = count_of(v);
    else if (k == "cache_read_input_tokens")
      L.cache_read = count_of(v);
    else if (k == "cache_creation_input_tokens")
      L.cache_write = count_of(v);
    else if (k == "output_tokens_details") {
      L.thinking = 0;
      od::object d;
      if (v.get_object().get(d)) continue;
      for (auto g : d) {
        std::string_view k2;
        if (g.unescaped_key().get(k2)) return false;
        od::value v2;
        if (g.value().get(v2)) return false;
        if (k2 == "thinking_tokens") L.thinking = count_of(v2);
      }
    }
  }
  return true;
}

bool parse_claude(od::parser& parser, const char* p, size_t n, size_t cap, ClaudeLine& L) {
  od::document doc;
  if (parser.iterate(padded(p, n, cap)).get(doc)) return false;
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto f : obj) {
    std::string_view k;
    if (f.unescaped_key().get(k)) return false;
    od::value v;
    if (f.value().get(v)) return false;
    if (k == "timestamp") {
      L.ts = time_of(v);
    } else if (k == "sessionId") {
      L.session = text_of(v);
    } else if (k == "cwd") {
      L.cwd = text_of(v);
    } else if (k == "requestId") {
      L.request_id = text_of(v);
    } else if (k == "message") {
      L.message_obj = false;
      L.usage_obj = false;
      L.msg_id.reset();
      L.model.clear();
      od::object m;
      if (v.get_object().get(m)) continue;
      L.message_obj = true;
      for (auto g : m) {
        std::string_view k2;
        if (g.unescaped_key().get(k2)) return false;
        od::value v2;
        if (g.value().get(v2)) return false;
        if (k2 == "id") {
          L.msg_id = text_of(v2);
        } else if (k2 == "model") {
          L.model = text_of(v2).value_or("");
        } else if (k2 == "usage") {
          L.input = L.output = L.cache_read = L.cache_write = L.thinking = 0;
          od::object u;
          L.usage_obj = !v2.get_object().get(u);
          if (L.usage_obj && !parse_usage(u, L)) return false;
        }
      }
    }
  }
  return true;
}

// ---- Codex rollouts --------------------------------------------------------

struct CodexLine {
  std::optional<std::string> type;
  std::optional<double> ts;
  std::optional<std::string> p_type, model, cwd, turn_id;
  bool info_obj = false;
  int64_t total = 0;
  int64_t input = 0, cached = 0, output = 0, reasoning = 0, cache_write = 0;
  std::optional<std::string_view> rate_limits;  // raw JSON of an object, within the line
};

bool parse_codex_info(od::object info, CodexLine& L) {
  for (auto f : info) {
    std::string_view k;
    if (f.unescaped_key().get(k)) return false;
    od::value v;
    if (f.value().get(v)) return false;
    if (k == "total_token_usage") {
      L.total = 0;
      od::object o;
      if (v.get_object().get(o)) continue;
      for (auto g : o) {
        std::string_view k2;
        if (g.unescaped_key().get(k2)) return false;
        od::value v2;
        if (g.value().get(v2)) return false;
        if (k2 == "total_tokens") L.total = count_of(v2);
      }
    } else if (k == "last_token_usage") {
      L.input = L.cached = L.output = L.reasoning = L.cache_write = 0;
      od::object o;
      if (v.get_object().get(o)) continue;
      for (auto g : o) {
        std::string_view k2;
        if (g.unescaped_key().get(k2)) return false;
        od::value v2;
        if (g.value().get(v2)) return false;
        if (k2 == "input_tokens")
          L.input = count_of(v2);
        else if (k2 == "cached_input_tokens")
          L.cached = count_of(v2);
        else if (k2 == "output_tokens")
          L.output = count_of(v2);
        else if (k2 == "reasoning_output_tokens")
          L.reasoning = count_of(v2);
        else if (k2 == "cache_write_input_tokens")
          L.cache_write = count_of(v2);
      }
    }
  }
  return true;
}

bool parse_codex(od::parser& parser, const char* p, size_t n, size_t cap, CodexLine& L) {
  od::document doc;
  if (parser.iterate(padded(p, n, cap)).get(doc)) return false;
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto f : obj) {
    std::string_view k;
    if (f.unescaped_key().get(k)) return false;
    od::value v;
    if (f.value().get(v)) return false;
    if (k == "type") {
      L.type = text_of(v);
    } else if (k == "timestamp") {
      L.ts = time_of(v);
    } else if (k == "payload") {
      L.p_type.reset();
      L.model.reset();
      L.cwd.reset();
      L.turn_id.reset();
      L.info_obj = false;
      L.rate_limits.reset();
      od::object pl;
      if (v.get_object().get(pl)) continue;
      for (auto g : pl) {
        std::string_view k2;
        if (g.unescaped_key().get(k2)) return false;
        od::value v2;
        if (g.value().get(v2)) return false;
        if (k2 == "type")
          L.p_type = text_of(v2);
        else if (k2 == "model")
          L.model = text_of(v2);
        else if (k2 == "cwd")
          L.cwd = text_of(v2);
        else if (k2 == "turn_id")
          L.turn_id = text_of(v2);
        else if (k2 == "info") {
          od::object info;
          L.info_obj = !v2.get_object().get(info);
          L.total = 0;
          L.input = L.cached = L.output = L.reasoning = L.cache_write = 0;
          if (L.info_obj && !parse_codex_info(info, L)) return false;
        } else if (k2 == "rate_limits") {
          od::json_type t;
          if (v2.type().get(t)) return false;
          if (t == od::json_type::object) {
            od::object rl;
            std::string_view raw;
            if (v2.get_object().get(rl) || rl.raw_json().get(raw)) return false;
            L.rate_limits = raw;
          } else {
            L.rate_limits.reset();
          }
        }
      }
    }
  }
  return true;
}

std::string codex_session_of(const std::string& path) {
  std::string stem = fs::path(path).filename().string();
  if (stem.size() >= 6 && stem.compare(stem.size() - 6, 6, ".jsonl") == 0)
    stem.resize(stem.size() - 6);
  size_t pos = 0;
  for (int k = 0; k < 6; ++k) {
    pos = stem.find('-', pos);
    if (pos == std::string::npos) return stem;
    ++pos;
  }
  return stem.substr(pos);
}

// ---- rate limits -----------------------------------------------------------

// First spelling whenever its key exists (even when null).
const Json& by_key(const Json& o, const char* a, const char* b) {
  if (o.is_object() && o.contains(a)) return o[a];
  return json::get(o, b);
}

bool empty_like(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// First spelling unless missing, null, zero or empty.
const Json& by_value(const Json& o, const char* a, const char* b) {
  const Json& first = json::get(o, a);
  if (!empty_like(first)) return first;
  return json::get(o, b);
}

// Numeric text: the whole text, apart from surrounding white space, is a number.
std::optional<double> number_text(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  size_t e = s.find_last_not_of(" \t\r\n");
  std::string t = s.substr(b, e - b + 1);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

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

CodexLimits codex_limits(const Json& rl) {
  CodexLimits out;
  if (!rl.is_object()) return out;
  const Json& lid = by_value(rl, "limit_id", "limitId");
  std::string scope = (lid.is_string() && !lid.get_ref<const std::string&>().empty())
                          ? lid.get<std::string>()
                          : (lid.is_null() || empty_like(lid) ? "codex" : json::dump(lid));
  std::string prefix = scope == "codex" ? "" : scope + "/";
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
  if (!balance.is_boolean()) out.balance = as_number(balance);
  auto flag = [](const Json& v) { return json::truthy(v) ? 1.0 : 0.0; };
  out.has_credits = flag(by_key(credits, "has_credits", "hasCredits"));
  out.unlimited = flag(json::get(credits, "unlimited"));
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
    default:
      s.kind = Scalar::Other;
      return;
  }
}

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

struct WindowFields {
  bool seen = false, object = false;
  Scalar used, used_c, minutes, minutes_c, resets, resets_c;
};

struct CreditFields {
  bool seen = false, object = false;
  Scalar balance, has, has_c, unlimited;
};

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
  if (into.seen) throw GiveUp{};
  into.seen = true;
  od::json_type t;
  if (v.type().get(t)) throw GiveUp{};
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

// The rate limits of a record from the raw text of its object, which lies
// in a buffer with `cap` readable bytes from p.
std::optional<CodexLimits> limits_of_raw(od::parser& parser, const char* p, size_t n, size_t cap) {
  if (auto fast = codex_limits_fast(parser, p, n, cap)) return fast;
  auto j = json::parse(std::string_view(p, n));
  if (!j) return std::nullopt;
  return codex_limits(*j);
}

// What a rate-limits object says at `ts`: quota readings to `defer`, credit
// readings appended to `credits` in the order they are recorded.
template <typename Defer>
void readings_of(double ts, const CodexLimits& l, Defer&& defer,
                 std::vector<store::CreditRow>& credits) {
  for (const CodexLimits::Window& w : l.windows) defer(w);
  if (!l.credits) return;
  if (l.balance) credits.push_back({"balance", ts, *l.balance});
  credits.push_back({"has_credits", ts, l.has_credits});
  credits.push_back({"unlimited", ts, l.unlimited});
  credits.push_back({"reached", ts, l.reached});
}

}  // namespace

std::optional<CodexLimits> codex_limits_text(std::string_view text) {
  if (!one_object(text.data(), text.size())) return std::nullopt;
  simdjson::padded_string padded_text(text);
  od::parser parser;
  return limits_of_raw(parser, padded_text.data(), padded_text.size(),
                       padded_text.size() + simdjson::SIMDJSON_PADDING);
}

void record_codex_rate_limits(store::Store& st, double ts, const Json& rl,
                              const std::string& source, std::vector<DeferredReading>* deferred) {
  if (!rl.is_object()) return;
  std::vector<store::CreditRow> credits;
  readings_of(
      ts, codex_limits(rl),
      [&](const CodexLimits::Window& w) {
        if (deferred)
          deferred->push_back({w.win, ts, w.used_pct, w.resets_at, source});
        else
          st.add_limit_sample("codex", w.win, ts, w.used_pct, w.resets_at, source);
      },
      credits);
  st.add_credits("codex", source, credits);
}

namespace {

// Where reading a file starts, or absent when there is nothing new.
struct Start {
  int64_t offset = 0;
  Json state = Json::object();
};

std::optional<Start> start_of(store::Store& st, const ListedFile& f, const Options& opts) {
  if (opts.rescan) {
    if (opts.rescan_skip_unread && st.get_offset(f.path).offset == 0) return std::nullopt;
    return Start{};
  }
  store::FileOffset fo = st.get_offset(f.path);
  if (fo.offset > f.size) return Start{};
  if (fo.offset == f.size) return std::nullopt;
  return Start{fo.offset, std::move(fo.state)};
}

double now_of(const Options& o) { return o.now > 0 ? o.now : util::now(); }

// Commits the write transaction when it has been held for a while, so that
// hooks waiting for the lock are not held up by a long pass.
class CommitPacer {
 public:
  explicit CommitPacer(store::Store& st) : st_(st), since_(util::now()) {}
  void maybe() {
    double t = util::now();
    if (t - since_ >= 0.25) {
      st_.commit();
      since_ = t;
    }
  }

 private:
  store::Store& st_;
  double since_;
};

// Settings of the connection for the length of a pass. A first pass over
// months of logs writes far more pages than SQLite's default cache of 2 MB
// holds, and event ids land on random pages of their indexes: with the small
// cache, pages are written out to the log and read back again and again.
// Every commit after the log has reached 1000 pages copies it back into the
// database with two fsyncs, which the pass's frequent commits would do many
// times over. Both are raised for the pass and restored after it, so that the
// collector keeps SQLite's defaults between passes.
class PassSettings {
 public:
  static constexpr int64_t CACHE_KIB = 16 * 1024;
  static constexpr int64_t CHECKPOINT_PAGES = 16 * 1024;

  explicit PassSettings(store::Store& st) : st_(st) {
    cache_ = pragma("cache_size");
    checkpoint_ = pragma("wal_autocheckpoint");
    if (cache_ && checkpoint_) {
      st_.conn().exec("PRAGMA cache_size=-" + std::to_string(CACHE_KIB));
      st_.conn().exec("PRAGMA wal_autocheckpoint=" + std::to_string(CHECKPOINT_PAGES));
    }
  }
  // Restores the settings; the next commit checkpoints as usual.
  void restore() {
    if (!cache_ || !checkpoint_) return;
    st_.conn().exec("PRAGMA cache_size=" + std::to_string(*cache_));
    st_.conn().exec("PRAGMA wal_autocheckpoint=" + std::to_string(*checkpoint_));
    cache_.reset();
  }
  ~PassSettings() {
    try {
      restore();
    } catch (...) {
      // Leaving after an error: the connection keeps the larger settings.
    }
  }
  PassSettings(const PassSettings&) = delete;
  PassSettings& operator=(const PassSettings&) = delete;

 private:
  std::optional<int64_t> pragma(const char* name) {
    store::Stmt s = st_.conn().prepare(std::string("PRAGMA ") + name);
    if (!s.step()) return std::nullopt;
    return s.col_int(0);
  }

  store::Store& st_;
  std::optional<int64_t> cache_, checkpoint_;
};

// Quota readings of a Codex pass, held until every file is read and then
// stored in window-then-time order. A pass over all logs holds an entry per
// window of every token_count record, so entries are kept small: the window
// is an index into the list of names seen, and the source is the pass's own.
class DeferredList {
 public:
  explicit DeferredList(std::string source) : source_(std::move(source)) {}

  void add(const std::string& win, double ts, double used_pct, std::optional<double> resets_at) {
    auto [it, fresh] = index_.try_emplace(win, static_cast<uint32_t>(wins_.size()));
    if (fresh) wins_.push_back(win);
    entries_.push_back({ts, used_pct, resets_at.value_or(0.0),
                        static_cast<uint32_t>(entries_.size()), it->second, resets_at.has_value()});
  }

  // Feeds the readings to the stale-echo filter sorted by window id, then by
  // time, readings with equal keys in the order they were added.
  void store(store::Store& st) {
    std::vector<uint32_t> rank(wins_.size());
    {
      std::vector<uint32_t> order(wins_.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint32_t>(k);
      std::sort(order.begin(), order.end(),
                [&](uint32_t a, uint32_t b) { return wins_[a] < wins_[b]; });
      for (size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<uint32_t>(k);
    }
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
      if (a.win != b.win) return rank[a.win] < rank[b.win];
      if (a.ts != b.ts) return a.ts < b.ts;
      return a.seq < b.seq;
    });
    for (const Entry& e : entries_) {
      st.add_limit_sample("codex", wins_[e.win], e.ts, e.used_pct,
                          e.has_resets ? std::optional<double>(e.resets_at) : std::nullopt,
                          source_);
    }
    entries_.clear();
    entries_.shrink_to_fit();
  }

 private:
  struct Entry {
    double ts, used_pct, resets_at;
    uint32_t seq, win;
    bool has_resets;
  };

  std::string source_;
  std::vector<Entry> entries_;
  std::vector<std::string> wins_;
  std::unordered_map<std::string, uint32_t> index_;
};

template <typename Line, typename ParseFn>
bool parse_line(od::parser& parser, ParseFn parse, const char* p, size_t n, size_t cap, Line& L) {
  if (!one_object(p, n)) return false;
  if (n > BIG_LINE) {
    od::parser big;
    return parse(big, p, n, cap, L);
  }
  return parse(parser, p, n, cap, L);
}

}  // namespace

namespace {

// A file of a pass with the point where reading it starts.
struct Job {
  ListedFile file;
  Start start;
};

// Batches waiting between the reading thread and the writer. Each holds the
// rows of one file, so memory stays within a few files' worth of rows.
constexpr size_t QUEUE_FILES = 4;

// Runs a pass's writes; on an error, what the pass wrote since its last
// commit is rolled back, so that no file's offset is stored without the rows
// and readings read up to it. The caller's own earlier writes are committed
// first, as the pass's first commit would have done.
template <typename F>
void guarded_pass(store::Store& st, F&& body) {
  st.commit();
  try {
    body();
  } catch (...) {
    try {
      st.conn().rollback();
    } catch (...) {
      // The connection is unusable; SQLite drops the transaction with it.
    }
    throw;
  }
}

// What one file of a pass gives: its rows and metadata, written together
// with its end offset.
struct ClaudeBatch {
  const Job* job = nullptr;
  std::optional<int64_t> end;  // absent: the file vanished or could not be read
  std::vector<store::TokenRow> rows;
  store::MetaMap projects;
  int64_t lines = 0;
};

ClaudeBatch read_claude(const Job& job, od::parser& parser, LineReader& reader) {
  ClaudeBatch b;
  b.job = &job;
  const std::string& path = job.file.path;
  std::unordered_map<std::string, size_t> row_of;  // event id -> its row in `rows`
  b.end =
      reader.read(path, job.start.offset, [&](const char* p, size_t n, int64_t off, size_t cap) {
        if (!contains(p, n, "\"usage\"")) return;
        ClaudeLine L;
        if (!parse_line(parser, parse_claude, p, n, cap, L)) return;
        if (!L.message_obj || !L.usage_obj) return;
        if (!L.model.empty() && L.model[0] == '<') return;
        if (!L.ts) return;
        std::string id = L.msg_id && !L.msg_id->empty()
                             ? "claude:" + *L.msg_id + ":" + L.request_id.value_or("None")
                             : "claude:" + path + ":" + std::to_string(off);
        if (auto proj = project_of(L.cwd)) b.projects[id] = *proj;
        ++b.lines;
        // The lines of one streamed response share an id: they are merged here
        // as the store would merge them (first row's time, session and model;
        // the largest of each count), so each event is written once per file.
        auto [it, fresh] = row_of.try_emplace(id, b.rows.size());
        if (!fresh) {
          store::TokenRow& r = b.rows[it->second];
          r.input = std::max(r.input, L.input);
          r.output = std::max(r.output, L.output);
          r.cache_read = std::max(r.cache_read, L.cache_read);
          r.cache_write = std::max(r.cache_write, L.cache_write);
          r.reasoning = std::max(r.reasoning, L.thinking);
          return;
        }
        store::TokenRow r;
        r.id = std::move(id);
        r.ts = *L.ts;
        r.provider = "claude";
        r.session = L.session;
        r.model = L.model;
        r.input = L.input;
        r.output = L.output;
        r.cache_read = L.cache_read;
        r.cache_write = L.cache_write;
        r.reasoning = L.thinking;
        b.rows.push_back(std::move(r));
      });
  return b;
}

struct CodexBatch {
  const Job* job = nullptr;
  std::optional<int64_t> end;
  std::vector<store::TokenRow> rows;
  store::MetaMap projects, turns;
  // The rate limits of each token_count record, in file order; consecutive
  // records with the same object share one reading of it.
  std::vector<std::pair<double, std::shared_ptr<const CodexLimits>>> limits;
  Json state;
};

CodexBatch read_codex(const Job& job, bool limits, od::parser& parser, od::parser& limits_parser,
                      LineReader& reader) {
  CodexBatch b;
  b.job = &job;
  const std::string& path = job.file.path;
  const Json& s = job.start.state;
  std::string model =
      json::get(s, "model").is_string() ? json::get(s, "model").get<std::string>() : "";
  int64_t last_total = -1;
  if (auto lt = json::number(json::get(s, "last_total"))) last_total = static_cast<int64_t>(*lt);
  std::optional<std::string> cwd, turn;
  if (json::get(s, "cwd").is_string()) cwd = json::get(s, "cwd").get<std::string>();
  if (json::get(s, "turn").is_string()) turn = json::get(s, "turn").get<std::string>();
  const std::string session = codex_session_of(path);
  // Consecutive records often carry the same rate limits: the last text and
  // what it said are kept so that a repeat is not read again.
  std::string last_text;
  std::shared_ptr<const CodexLimits> last;
  b.end =
      reader.read(path, job.start.offset, [&](const char* p, size_t n, int64_t off, size_t cap) {
        if (!contains(p, n, "\"token_count\"") && !contains(p, n, "\"turn_context\"")) return;
        CodexLine L;
        if (!parse_line(parser, parse_codex, p, n, cap, L)) return;
        if (L.type && *L.type == "turn_context") {
          if (L.model && !L.model->empty()) model = *L.model;
          if (auto proj = project_of(L.cwd)) cwd = *proj;
          if (L.turn_id && !L.turn_id->empty()) turn = *L.turn_id;
          return;
        }
        if (!L.p_type || *L.p_type != "token_count") return;
        if (!L.ts) return;
        if (limits && L.rate_limits) {
          if (*L.rate_limits != last_text) {
            last_text = *L.rate_limits;
            // The object's text lies within the line, whose buffer has room after it.
            const char* at = L.rate_limits->data();
            auto read = limits_of_raw(limits_parser, at, L.rate_limits->size(),
                                      cap - static_cast<size_t>(at - p));
            last = read ? std::make_shared<const CodexLimits>(std::move(*read)) : nullptr;
          }
          if (last) b.limits.emplace_back(*L.ts, last);
        }
        if (!L.info_obj) return;
        if (L.total <= last_total) return;
        last_total = L.total;
        store::TokenRow r;
        r.id = "codex:" + path + ":" + std::to_string(off);
        r.ts = *L.ts;
        r.provider = "codex";
        r.session = session;
        r.model = model;
        r.input = std::max<int64_t>(L.input - L.cached, 0);
        r.output = L.output;
        r.cache_read = L.cached;
        r.cache_write = L.cache_write;
        r.reasoning = L.reasoning;
        if (cwd) b.projects[r.id] = *cwd;
        if (turn) b.turns[r.id] = *turn;
        b.rows.push_back(std::move(r));
      });
  b.state = Json::object();
  b.state["model"] = model;
  b.state["last_total"] = last_total;
  b.state["cwd"] = cwd ? Json(*cwd) : Json(nullptr);
  b.state["turn"] = turn ? Json(*turn) : Json(nullptr);
  return b;
}

}  // namespace

int64_t ingest_claude(store::Store& st, const fs::path& root, const Options& opts) {
  PassSettings settings(st);
  int64_t produced = 0;
  std::vector<Job> jobs;
  for (ListedFile& f : list_files(root, "", opts.since_days, now_of(opts))) {
    if (auto start = start_of(st, f, opts)) jobs.push_back({std::move(f), std::move(*start)});
  }
  guarded_pass(st, [&] {
    CommitPacer pacer(st);
    run_pipelined<ClaudeBatch>(
        QUEUE_FILES,
        [&](auto&& emit) {
          od::parser parser;
          LineReader reader;
          for (const Job& job : jobs) {
            if (!emit(read_claude(job, parser, reader))) return;
          }
        },
        [&](ClaudeBatch& b) {
          if (!b.end) return;  // vanished or unreadable: left for a later pass
          produced += b.lines;
          st.upsert_tokens(b.rows, &b.projects, nullptr);
          if (!opts.rescan) st.set_offset(b.job->file.path, *b.end);
          pacer.maybe();
        });
    settings.restore();
    st.commit();
  });
  return produced;
}

int64_t ingest_codex(store::Store& st, const std::vector<fs::path>& roots, const Options& opts) {
  PassSettings settings(st);
  int64_t produced = 0;
  const bool limits = opts.record_limits && !opts.rescan;
  const double now = now_of(opts);
  std::vector<Job> jobs;
  for (const fs::path& root : roots) {
    auto listed = list_files(root, "rollout-", opts.since_days, now);
    std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.path < b.path; });
    for (ListedFile& f : listed) {
      if (auto start = start_of(st, f, opts)) jobs.push_back({std::move(f), std::move(*start)});
    }
  }
  guarded_pass(st, [&] {
    DeferredList deferred("rollout");
    const std::string source = "rollout";
    std::vector<store::CreditRow> credits;  // of one file, reused
    run_pipelined<CodexBatch>(
        QUEUE_FILES,
        [&](auto&& emit) {
          od::parser parser, limits_parser;
          LineReader reader;
          for (const Job& job : jobs) {
            if (!emit(read_codex(job, limits, parser, limits_parser, reader))) return;
          }
        },
        [&](CodexBatch& b) {
          if (!b.end) return;
          credits.clear();
          for (const auto& [ts, l] : b.limits) {
            readings_of(
                ts, *l,
                [&](const CodexLimits::Window& w) {
                  deferred.add(w.win, ts, w.used_pct, w.resets_at);
                },
                credits);
          }
          st.add_credits("codex", source, credits);
          produced += static_cast<int64_t>(b.rows.size());
          st.upsert_tokens(b.rows, &b.projects, &b.turns);
          if (!opts.rescan) st.set_offset(b.job->file.path, *b.end, b.state);
        });
    deferred.store(st);
    settings.restore();
    st.commit();
  });
  return produced;
}

}  // namespace quelm::ingest
