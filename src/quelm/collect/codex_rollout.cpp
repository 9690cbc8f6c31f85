#include "quelm/collect/codex_rollout.hpp"

#include <algorithm>
#include <filesystem>

#include "quelm/collect/line_reader.hpp"
#include "quelm/collect/log_files.hpp"
#include "quelm/collect/log_line.hpp"

namespace quelm::collect {

namespace {

// The fields of a rollout line that make a token event, set the context of
// the next ones, or carry rate limits.
struct CodexLine {
  std::optional<std::string> type;
  std::optional<double> ts;
  std::optional<std::string> p_type, model, cwd, turn_id;
  bool info_obj = false;
  int64_t total = 0;
  int64_t input = 0, cached = 0, output = 0, reasoning = 0, cache_write = 0;
  std::optional<std::string_view> rate_limits;  // raw JSON of an object, within the line
};

// The running total and the last turn's counts of a token_count's "info".
bool parse_codex_info(od::object info, CodexLine& L) {
  return for_each_field(info, [&](std::string_view k, od::value v) {
    if (k == "total_token_usage") {
      L.total = 0;
      od::object o;
      if (v.get_object().get(o)) return true;
      return for_each_field(o, [&](std::string_view k2, od::value v2) {
        if (k2 == "total_tokens") L.total = count_of(v2);
        return true;
      });
    }
    if (k == "last_token_usage") {
      L.input = L.cached = L.output = L.reasoning = L.cache_write = 0;
      od::object o;
      if (v.get_object().get(o)) return true;
      return for_each_field(o, [&](std::string_view k2, od::value v2) {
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
        return true;
      });
    }
    return true;
  });
}

// The fields of a rollout line's "payload" object.
bool parse_payload(od::object payload, CodexLine& L) {
  return for_each_field(payload, [&](std::string_view k, od::value v) {
    if (k == "type") {
      L.p_type = text_of(v);
    } else if (k == "model") {
      L.model = text_of(v);
    } else if (k == "cwd") {
      L.cwd = text_of(v);
    } else if (k == "turn_id") {
      L.turn_id = text_of(v);
    } else if (k == "info") {
      od::object info;
      L.info_obj = !v.get_object().get(info);
      L.total = 0;
      L.input = L.cached = L.output = L.reasoning = L.cache_write = 0;
      return !L.info_obj || parse_codex_info(info, L);
    } else if (k == "rate_limits") {
      od::json_type t;
      if (v.type().get(t)) return false;
      if (t == od::json_type::object) {
        od::object rl;
        std::string_view raw;
        if (v.get_object().get(rl) || rl.raw_json().get(raw)) return false;
        L.rate_limits = raw;
      } else {
        L.rate_limits.reset();
      }
    }
    return true;
  });
}

// Reads the line p[0, n), with `cap` readable bytes from p, into L; false when
// it is not well-formed JSON.
bool parse_codex(od::parser& parser, const char* p, size_t n, size_t cap, CodexLine& L) {
  return for_each_line_field(parser, p, n, cap, [&](std::string_view k, od::value v) {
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
      if (v.get_object().get(pl)) return true;
      return parse_payload(pl, L);
    }
    return true;
  });
}

// The session id in a rollout's file name: what follows the date and time
// ("rollout-2025-06-01T12-00-00-<id>.jsonl").
std::string codex_session_of(const std::string& path) {
  std::string stem = std::filesystem::path(path).filename().string();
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

}  // namespace

struct RolloutReader::Tools {
  bool limits;
  od::parser parser;
  LimitsTextReader limits_reader;
  LineReader lines;
  simdjson::padded_string repaired;  // a line with its broken UTF-8 replaced
};

RolloutReader::RolloutReader(bool limits) : tools_(std::make_unique<Tools>()) {
  tools_->limits = limits;
}
RolloutReader::~RolloutReader() = default;

RolloutRead RolloutReader::read(const std::string& path, int64_t offset, const Json& state) {
  const bool limits = tools_->limits;
  od::parser& parser = tools_->parser;
  RolloutRead out;
  std::string model =
      json::get(state, "model").is_string() ? json::get(state, "model").get<std::string>() : "";
  int64_t last_total = -1;
  if (auto lt = json::number(json::get(state, "last_total")))
    last_total = static_cast<int64_t>(*lt);
  std::optional<std::string> cwd, turn;
  if (json::get(state, "cwd").is_string()) cwd = json::get(state, "cwd").get<std::string>();
  if (json::get(state, "turn").is_string()) turn = json::get(state, "turn").get<std::string>();
  const std::string session = codex_session_of(path);
  // Consecutive records often carry the same rate limits: the last text and
  // what it said are kept so that a repeat is not read again.
  std::string last_text;
  std::shared_ptr<const CodexLimits> last;
  out.end = tools_->lines.read(path, offset, [&](const char* p, size_t n, int64_t off, size_t cap) {
    if (!contains(p, n, "\"token_count\"") && !contains(p, n, "\"turn_context\"")) return;
    CodexLine L;
    // The bytes read: the line, or its repaired copy, into which the raw
    // rate limits point.
    const auto bytes = parse_line(parser, parse_codex, {p, n, cap}, L, tools_->repaired);
    if (!bytes) return;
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
        // The object's text lies within the bytes read, whose buffer has room after it.
        const char* at = L.rate_limits->data();
        auto read = tools_->limits_reader.read(at, L.rate_limits->size(),
                                               bytes->cap - static_cast<size_t>(at - bytes->p));
        last = read ? std::make_shared<const CodexLimits>(std::move(*read)) : nullptr;
      }
      if (last) out.limits.emplace_back(*L.ts, last);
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
    if (cwd) out.projects[r.id] = *cwd;
    if (turn) out.turns[r.id] = *turn;
    out.rows.push_back(std::move(r));
  });
  out.state = Json::object();
  out.state["model"] = model;
  out.state["last_total"] = last_total;
  out.state["cwd"] = cwd ? Json(*cwd) : Json(nullptr);
  out.state["turn"] = turn ? Json(*turn) : Json(nullptr);
  return out;
}

}  // namespace quelm::collect
