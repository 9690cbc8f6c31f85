// The guard's thresholds, its levels and decisions, and the status record it
// answers with (GuardStatus). Shared by the decision (guard.hpp) and the hook
// installation (hooks.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/forecast/forecast.hpp"

namespace quelm::guard {

inline constexpr double WARN_AT = 85.0;
inline constexpr double BLOCK_AT = 95.0;

// How full one window is against the thresholds ("ok", "warn", "block").
enum class Level { Ok, Warn, Block };
// Whether a new step may start ("allow", "warn", "block").
enum class Decision { Allow, Warn, Block };

const char* text(Level level);
const char* text(Decision decision);

// One live window as the guard judged it.
struct WindowStatus {
  std::string win;
  double used = 0;
  std::optional<double> resets_at;
  double age = 0;        // seconds since the reading
  bool allowed = false;  // Allow anyway granted for this window until its reset
  Level level = Level::Ok;

  // {"win", "used", "resets_at", "age", "allowed", "level"}
  Json to_json() const;
};

// The decision for one provider.
struct GuardStatus {
  std::string provider;
  std::vector<WindowStatus> windows;
  double warn_at = WARN_AT;
  double block_at = BLOCK_AT;
  bool stop = false;  // a human Stop is in force
  forecast::Overage overage;
  std::optional<double> stop_until;
  Decision decision = Decision::Allow;
  std::optional<std::string> reason;
  std::optional<std::string> win;  // the window the decision is about
  // The hook let a threshold decision pass because the session is not billed
  // to the subscription quota.
  bool not_quota = false;

  // The window named `name`, or null.
  const WindowStatus* window(const std::string& name) const;

  // {"provider", "windows", "warn_at", "block_at", "stop", "overage",
  // "stop_until", "decision", "reason", "win"}, then "billing": "not-quota"
  // when not_quota is set.
  Json to_json() const;
};

}  // namespace quelm::guard
