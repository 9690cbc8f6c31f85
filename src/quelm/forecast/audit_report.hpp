// The self-audit as text: the score table of summary rows, the one-line
// verdict against the two simple predictors, the confidence table of "will
// hit" calls, and the whole report of the `audit` command. Scoring itself is
// in forecast/audit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/forecast/audit.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"

namespace quelm::forecast::audit {

// The summary rows (summarize) as a table under `title`: per row the
// window, the checkpoint ("all" for combined rows), records and hits, the
// three mean errors, the model's bias, and the precision and recall of the
// three predictors' "will hit" calls. No rows: "{title}: nothing to score yet".
// Lines joined by newlines, no newline at the end.
std::string render(const std::vector<Json>& rows, const std::string& title);

// How often the model's mean error is at most each baseline's, over the rows
// whose model and average errors are known; empty text without such rows.
std::string verdict(const std::vector<Json>& rows);

// Per confidence label ("high", "medium", "low"), how many raw "will hit"
// calls (model >= 100) there were and the share that came true; empty text
// without any call.
std::string confidence_table(const std::vector<Record>& records);

struct ReportOptions {
  std::optional<std::string> provider;  // only this provider's windows
  ResetMode reset_mode = ResetMode::Reported;
  bool details = false;  // add the worst misses of the backtest
};

// The `audit` command's report as of `now`: the backtest per checkpoint and
// combined, the verdict, the confidence table, the calibration (recomputed
// and stored, which commits), then the live log's score or how many
// projections wait for their window to end. Every line ends with a newline.
std::string report(store::Store& st, double now, const ReportOptions& o);

}  // namespace quelm::forecast::audit
