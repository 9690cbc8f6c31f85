// Regular expressions (PCRE2 with JIT). std::regex is not used: it recurses
// on long input and has no dot-matches-newline mode.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

class Regex {
 public:
  enum Flags { NONE = 0, DOTALL = 1, CASELESS = 2 };
  // Throws std::invalid_argument for a pattern that does not compile.
  explicit Regex(const std::string& pattern, int flags = NONE);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Groups of the first match (group 0 is the whole match); a group that did
  // not take part is absent. Absent when there is no match.
  using Groups = std::vector<std::optional<std::string>>;
  std::optional<Groups> search(std::string_view subject) const;
  // Like search, but the match must span the whole subject.
  std::optional<Groups> full_match(std::string_view subject) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Impl> anchored_;
};

}  // namespace quelm
