// Codex rollouts: the token events and rate limits in the lines a rollout
// appended since an offset. A line is parsed only when its raw bytes contain
// "token_count" or "turn_context". Token counts are running totals: a record
// makes an event only when its total grew, with the model, project and turn
// of the turn_context before it. The model, the last total, the project and
// the turn are carried from one pass to the next in the file's stored state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/collect/codex_limits.hpp"
#include "quelm/store/db.hpp"

namespace quelm::collect {

// What the lines a rollout appended from an offset give.
struct RolloutRead {  // NOLINT(bugprone-exception-escape): moved, never thrown through
  // Just past the last whole line; absent when the file vanished or could
  // not be read.
  std::optional<int64_t> end;
  std::vector<store::TokenRow> rows;
  store::MetaMap projects, turns;  // event id -> project folder, turn id
  // The rate limits of each token_count record, in file order; consecutive
  // records with the same object share one reading of it.
  std::vector<std::pair<double, std::shared_ptr<const CodexLimits>>> limits;
  Json state;  // to be stored with `end`: what the next pass starts from
};

// Reads rollouts one file at a time, keeping its parsers and line buffer
// from file to file. One per thread.
class RolloutReader {
 public:
  // Without `limits`, rate limits are not read.
  explicit RolloutReader(bool limits);
  ~RolloutReader();
  RolloutReader(const RolloutReader&) = delete;
  RolloutReader& operator=(const RolloutReader&) = delete;

  // `state` is what the previous pass stored with `offset`.
  RolloutRead read(const std::string& path, int64_t offset, const Json& state);

 private:
  struct Tools;
  std::unique_ptr<Tools> tools_;
};

}  // namespace quelm::collect
