// Whole window instances of quota readings, for tests of what is scored over
// ended windows (the self-audit, its dashboard answer, the page's audit view).
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "quelm/store/db.hpp"

namespace quelm::testing {

// Readings of the window of `length_s` seconds that resets at `reset`: one
// every 10 minutes from `from_s` seconds into the window until `until_s`
// (the reset moment when absent), filling from 0 at `per_h` points an hour
// and staying at 100 once there. Stored as poller readings (never refused as
// stale echoes); the caller commits.
inline void fill_window(store::Store& st, const std::string& provider, const std::string& win,
                        double reset, double length_s, double per_h, double from_s = 0,
                        std::optional<double> until_s = std::nullopt) {
  const double start = reset - length_s;
  for (double t = from_s; t <= until_s.value_or(length_s); t += 600)
    st.add_limit_sample(provider, win, start + t, std::min(100.0, per_h * (t - from_s) / 3600),
                        reset, "api");
}

}  // namespace quelm::testing
