// The reset cadence report: for every window, each drop in its readings (a
// refill, or a rolling window decaying) beside the reset moment the provider
// announced before it and the error between the two, then the real cadence
// (intervals between drops) and the median error of the announced moments.
// It is the manual companion of the "auto" and "observed" reset modes, which
// learn the cadence from the same drops.
#pragma once

#include <optional>
#include <string>

#include "quelm/store/db.hpp"

namespace quelm::forecast::resets {

// A drop's error counts only when the readings around it lie closer together
// than this; a wider gap hides when the refill happened.
inline constexpr double ERROR_MAX_GAP_S = 10800;

// The `resets` command's report over every window ever recorded (only
// `provider`'s when given), counting falls of at least `min_drop` points.
// Times are local. Every line ends with a newline.
std::string report(store::Store& st, const std::optional<std::string>& provider,
                   double min_drop = 3.0);

}  // namespace quelm::forecast::resets
