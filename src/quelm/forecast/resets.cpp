/*
 * Builds the text of the resets report. For each recorded window in store order (optionally one
 * provider's only), it reads all readings, finds the drops and skips windows with none. Each
 * remaining window gets a header, one row per drop with its gap and announced reset, then the
 * interval spread between drops and the median announced-vs-actual error. When no window has a
 * drop, a single hint line replaces the report.
 */
#include "quelm/forecast/resets.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/forecast/forecast.hpp"

namespace quelm::forecast::resets {

using util::local_minute;

using pyfmt::fixed;
using pyfmt::ljust;

namespace {

// The middle value; for an even count the mean of the two middle values.
double median(std::vector<double> v) {
  // Works on its own copy; callers pass non-empty vectors only. For {3, 1, 2, 4} the sorted middle
  // pair 2 and 3 gives 2.5.
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

std::string report(store::Store& st, const std::optional<std::string>& provider, double min_drop) {
  std::string out;
  auto line = [&out](const std::string& l) { out += l + "\n"; };
  bool printed = false;
  for (const auto& [prov, win] : st.windows(0)) {
    if (provider && *provider != prov) continue;
    const std::vector<Reading> readings = st.limit_samples(prov, win);
    const std::vector<Drop> drops = find_drops(readings, min_drop);
    if (drops.empty()) continue;
    printed = true;
    std::string head = prov + "/" + win + ": " + std::to_string(readings.size()) + " samples, " +
                       std::to_string(drops.size()) + " drops >= " + pyfmt::g(min_drop) + " pts";
    if (auto hours = nominal_hours(win)) head += " (nominal " + pyfmt::g(*hours) + "h)";
    line("");
    line(head);
    line("  " + ljust("drop at", 17) + ljust("from→to", 12) + ljust("±gap", 8) +
         ljust("reported reset", 17) + ljust("error", 8));
    std::vector<double> errors;
    for (const Drop& d : drops) {
      std::optional<double> error;
      // The error counts only when the previous reading announced a reset and the readings around
      // the drop are close enough to date the refill. A reset announced for 12:00 with the drop
      // seen at 13:30 gives +1.5 h.
      if (d.reported_resets_at && d.t - d.t_lo < ERROR_MAX_GAP_S) {
        error = (d.t - *d.reported_resets_at) / 3600;
        errors.push_back(*error);
      }
      std::string row =
          ljust("  " + ljust(local_minute(d.t), 17) + fixed(d.from, 0) + "→" + fixed(d.to, 0), 31);
      row += ljust(util::fmt_dur(d.t - d.t_lo), 8);
      row += ljust(d.reported_resets_at ? local_minute(*d.reported_resets_at) : "-", 17);
      row += ljust(error ? fixed(*error, 1, false, true) + "h" : "-", 8);
      line(row);
    }
    std::vector<double> intervals;
    // The intervals between consecutive drops are in hours, so they need at least two drops.
    for (size_t i = 1; i < drops.size(); ++i)
      intervals.push_back((drops[i].t - drops[i - 1].t) / 3600);
    if (!intervals.empty()) {
      auto [lo, hi] = std::minmax_element(intervals.begin(), intervals.end());
      line("  intervals between drops: median " + fixed(median(intervals), 1) + "h, min " +
           fixed(*lo, 1) + "h, max " + fixed(*hi, 1) + "h");
    }
    if (!errors.empty())
      line("  reported-vs-actual reset error (drops with <3h sample gap): median " +
           fixed(median(errors), 1, false, true) + "h over " + std::to_string(errors.size()));
  }
  if (!printed) line("no utilisation drops recorded yet; let the logger collect more history.");
  return out;
}

}  // namespace quelm::forecast::resets
