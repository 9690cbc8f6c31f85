/*
 * Turns the guard's levels, decisions and status records into text and JSON; GuardStatus::to_json
 * nests each window's record and the overage's own record, and writes null for every unset
 * optional.
 */
#include "quelm/guard/status.hpp"

namespace quelm::guard {

const char* text(Level level) {
  switch (level) {
    case Level::Ok:
      return "ok";
    case Level::Warn:
      return "warn";
    case Level::Block:
      return "block";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast; it then reads as
  // the mildest level.
  return "ok";
}

const char* text(Decision decision) {
  switch (decision) {
    case Decision::Allow:
      return "allow";
    case Decision::Warn:
      return "warn";
    case Decision::Block:
      return "block";
  }
  return "allow";
}

namespace {

// Unset optionals become JSON null rather than being left out, so every record has the same keys.
Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json WindowStatus::to_json() const {
  return Json{{"win", win}, {"used", used},       {"resets_at", or_null(resets_at)},
              {"age", age}, {"allowed", allowed}, {"level", text(level)}};
}

const WindowStatus* GuardStatus::window(const std::string& name) const {
  for (const auto& w : windows)
    if (w.win == name) return &w;
  return nullptr;
}

Json GuardStatus::to_json() const {
  Json ws = Json::array();
  for (const auto& w : windows) ws.push_back(w.to_json());
  Json j = Json{{"provider", provider},
                {"windows", ws},
                {"warn_at", warn_at},
                {"block_at", block_at},
                {"stop", stop},
                {"overage", overage.to_json()},
                {"stop_until", or_null(stop_until)},
                {"decision", text(decision)},
                {"reason", or_null(reason)},
                {"win", or_null(win)}};
  // Added only when set, so the record for a quota-billed session has no billing key at all.
  if (not_quota) j["billing"] = "not-quota";
  return j;
}

}  // namespace quelm::guard
