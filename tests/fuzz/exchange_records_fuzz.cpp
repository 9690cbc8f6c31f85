// The checks of an imported export, line by line: the first line as a header
// (accepted, or refused with the import's own error), every line as a
// record. A record that passes holds only what the checks promise (finite
// numbers, a time no later than the allowed slack, texts of valid UTF-8
// within their length, counts that are not negative, a known provider), and
// written out again it is plain ASCII and reads back as the same record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quelm/base/error.hpp"
#include "quelm/base/text.hpp"
#include "quelm/exchange/exchange.hpp"
#include "quelm/exchange/records.hpp"

namespace {

namespace ex = quelm::exchange;
constexpr double NOW = 1'800'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void check_text(const std::string& s, bool required) {
  check(quelm::text::valid_utf8(s) == s);
  check(code_points(s) <= ex::MAX_STR);
  check(!required || !s.empty());
}

void check_time(double ts) { check(std::isfinite(ts) && ts >= 0 && ts <= NOW + ex::FUTURE_SLACK); }

void check_provider(const std::string& p) { check(p == "claude" || p == "codex"); }

void check_fields(const ex::Record& rec) {
  if (const auto* l = std::get_if<ex::LimitRecord>(&rec)) {
    check_provider(l->provider);
    check_text(l->win, true);
    check_time(l->ts);
    check(std::isfinite(l->used_pct) && l->used_pct >= 0);
    check(!l->resets_at || std::isfinite(*l->resets_at));
    check(l->source == ex::SOURCE);
  } else if (const auto* c = std::get_if<ex::CreditRecord>(&rec)) {
    check_provider(c->provider);
    check_text(c->key, true);
    check_time(c->ts);
    check(!c->value || std::isfinite(*c->value));
    check(c->source == ex::SOURCE);
  } else if (const auto* k = std::get_if<ex::CostRecord>(&rec)) {
    check_text(k->session, true);
    check_time(k->ts);
    check(std::isfinite(k->cost) && k->cost >= 0);
  } else {
    const auto& t = std::get<ex::TokenRecord>(rec);
    check_text(t.id, true);
    check_provider(t.provider);
    check_time(t.ts);
    for (const auto* o : {&t.session, &t.model, &t.project})
      if (*o) check_text(**o, false);
    check(!t.project || !t.project->empty());
    for (int64_t n : {t.input, t.output, t.cache_read, t.cache_write, t.reasoning}) check(n >= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ex::LineReader lines{std::string_view(reinterpret_cast<const char*>(data), size)};
  std::string line;
  bool first = true;
  for (;;) {
    const auto next = lines.next(line);
    if (next == ex::LineReader::Next::End) break;
    if (next == ex::LineReader::Next::TooLong) continue;
    check(line.size() <= ex::MAX_LINE && quelm::text::valid_utf8(line) == line);
    if (first) {
      first = false;
      try {
        (void)ex::check_header(line, 1);
      } catch (const quelm::ExchangeError&) {
      }
    }
    auto rec = ex::check_record(line, NOW);
    if (!rec) continue;
    check_fields(*rec);
    const std::string written = ex::record_line(*rec);
    check(ex::ascii(written));
    auto back = ex::check_record(written, NOW);
    check(back && *back == *rec);
  }
  return 0;
}
