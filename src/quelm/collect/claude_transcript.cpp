#include "quelm/collect/claude_transcript.hpp"

#include <algorithm>
#include <unordered_map>

#include "quelm/collect/line_reader.hpp"
#include "quelm/collect/log_files.hpp"
#include "quelm/collect/log_line.hpp"

namespace quelm::collect {

namespace {

// The fields of a transcript line that make a token event. A repeated key
// counts as its last occurrence, as in a JSON object read whole.
struct ClaudeLine {
  std::optional<double> ts;
  std::optional<std::string> session, cwd, request_id, msg_id;
  std::string model;
  bool message_obj = false, usage_obj = false;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, thinking = 0;
};

// The counts of a message's "usage" object.
bool parse_usage(od::object usage, ClaudeLine& L) {
  return for_each_field(usage, [&](std::string_view k, od::value v) {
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
      if (v.get_object().get(d)) return true;
      return for_each_field(d, [&](std::string_view k2, od::value v2) {
        if (k2 == "thinking_tokens") L.thinking = count_of(v2);
        return true;
      });
    }
    return true;
  });
}

// The fields of a transcript's "message" object.
bool parse_message(od::object message, ClaudeLine& L) {
  return for_each_field(message, [&](std::string_view k, od::value v) {
    if (k == "id") {
      L.msg_id = text_of(v);
    } else if (k == "model") {
      L.model = text_of(v).value_or("");
    } else if (k == "usage") {
      L.input = L.output = L.cache_read = L.cache_write = L.thinking = 0;
      od::object u;
      L.usage_obj = !v.get_object().get(u);
      return !L.usage_obj || parse_usage(u, L);
    }
    return true;
  });
}

// Reads the line p[0, n), with `cap` readable bytes from p, into L; false when
// it is not well-formed JSON.
bool parse_claude(od::parser& parser, const char* p, size_t n, size_t cap, ClaudeLine& L) {
  return for_each_line_field(parser, p, n, cap, [&](std::string_view k, od::value v) {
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
      if (v.get_object().get(m)) return true;
      L.message_obj = true;
      return parse_message(m, L);
    }
    return true;
  });
}

}  // namespace

struct TranscriptReader::Tools {
  od::parser parser;
  LineReader lines;
  simdjson::padded_string repaired;  // a line with its broken UTF-8 replaced
};

TranscriptReader::TranscriptReader() : tools_(std::make_unique<Tools>()) {}
TranscriptReader::~TranscriptReader() = default;

TranscriptRead TranscriptReader::read(const std::string& path, int64_t offset) {
  od::parser& parser = tools_->parser;
  TranscriptRead out;
  std::unordered_map<std::string, size_t> row_of;  // event id -> its row in `rows`
  out.end = tools_->lines.read(path, offset, [&](const char* p, size_t n, int64_t off, size_t cap) {
    if (!contains(p, n, "\"usage\"")) return;
    ClaudeLine L;
    if (!parse_line(parser, parse_claude, {p, n, cap}, L, tools_->repaired)) return;
    if (!L.message_obj || !L.usage_obj) return;
    if (!L.model.empty() && L.model[0] == '<') return;
    if (!L.ts) return;
    std::string id = L.msg_id && !L.msg_id->empty()
                         ? "claude:" + *L.msg_id + ":" + L.request_id.value_or("None")
                         : "claude:" + path + ":" + std::to_string(off);
    if (auto proj = project_of(L.cwd)) out.projects[id] = *proj;
    ++out.lines;
    // The lines of one streamed response share an id: they are merged here
    // as the store would merge them (first row's time, session and model;
    // the largest of each count), so each event is written once per file.
    auto [it, fresh] = row_of.try_emplace(id, out.rows.size());
    if (!fresh) {
      store::TokenRow& r = out.rows[it->second];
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
    out.rows.push_back(std::move(r));
  });
  return out;
}

}  // namespace quelm::collect
