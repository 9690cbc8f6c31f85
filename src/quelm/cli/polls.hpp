// Commands of the two usage polls: poll-claude, poll-codex and redeem-codex.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quelm/cli/options.hpp"
#include "quelm/store/db.hpp"

namespace quelm::cli {

int cmd_poll_claude(const PollCommandOpts& o);
int cmd_poll_codex(const PollCommandOpts& o);
int cmd_redeem_codex(const RedeemCodexOpts& o);

// The used percent of every Codex window whose newest reading is current at
// `now`: read within the window's reach (7 days for "5h", else 14 days) and
// not past its reported reset. In window order.
std::vector<std::pair<std::string, double>> codex_usage_now(store::Store& st, double now);

}  // namespace quelm::cli
