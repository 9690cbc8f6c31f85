/*
 * Wraps PCRE2 for Regex. Each pattern is compiled twice: once as given for search(), and once
 * wrapped in a non-capturing group, anchored at the start and ended with \z for full_match(). Impl
 * owns each compiled form and frees it on destruction. Every match call builds its own match data
 * and turns the offset vector into optional strings.
 */
#include "quelm/base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace quelm {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

// A failed compile throws invalid_argument with PCRE2's message, and the unique_ptr frees the
// empty Impl. The JIT result is not checked; pcre2_match runs interpreted when JIT code is absent.
std::unique_ptr<Regex::Impl> compile(const std::string& pattern, uint32_t options) {
  int err = 0;
  PCRE2_SIZE off = 0;
  auto impl = std::make_unique<Regex::Impl>();
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                             &err, &off, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::invalid_argument("bad pattern: " + std::string(reinterpret_cast<char*>(msg)));
  }
  pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
  return impl;
}

std::optional<Regex::Groups> run(const Regex::Impl& impl, std::string_view subject) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl.code, nullptr);
  int rc = pcre2_match(impl.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       0, md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  uint32_t n = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Regex::Groups g;
  uint32_t groups = 0;
  pcre2_pattern_info(impl.code, PCRE2_INFO_CAPTURECOUNT, &groups);
  // Gives capture count plus one entries, group 0 first; an unset group, such as the unused side
  // of an alternation, becomes nullopt rather than an empty string.
  for (uint32_t i = 0; i <= groups && i < n; ++i) {
    if (ov[2 * size_t{i}] == PCRE2_UNSET)
      g.emplace_back(std::nullopt);
    else
      g.emplace_back(std::string(
          subject.substr(ov[2 * size_t{i}], ov[2 * size_t{i} + 1] - ov[2 * size_t{i}])));
  }
  pcre2_match_data_free(md);
  return g;
}

uint32_t options_of(int flags) {
  // UTF mode is always on; MATCH_INVALID_UTF lets subjects with bad UTF-8 be searched instead of
  // making pcre2_match fail.
  uint32_t o = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (flags & Regex::DOTALL) o |= PCRE2_DOTALL;
  if (flags & Regex::CASELESS) o |= PCRE2_CASELESS;
  return o;
}

}  // namespace

Regex::Regex(const std::string& pattern, int flags)
    : impl_(compile(pattern, options_of(flags))),
      anchored_(compile("(?:" + pattern + ")\\z", options_of(flags) | PCRE2_ANCHORED)) {}

Regex::~Regex() = default;

std::optional<Regex::Groups> Regex::search(std::string_view subject) const {
  return run(*impl_, subject);
}

std::optional<Regex::Groups> Regex::full_match(std::string_view subject) const {
  return run(*anchored_, subject);
}

}  // namespace quelm
