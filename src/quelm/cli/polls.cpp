/*
 * Implements the poll-claude, poll-codex and redeem-codex commands on top of the two provider poll
 * modules, plus a lookup of the current Codex usage per window. redeem-codex forces a poll first
 * so that the credit list it loads is fresh, picks a credit, shows the current usage, asks for
 * confirmation on a terminal, redeems, and forces another poll after a success so that the store
 * holds the new limits.
 */
#include "quelm/cli/polls.hpp"

#include <unistd.h>

#include <iostream>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/store/cli_queries.hpp"

namespace quelm::cli {

namespace {

constexpr double DAY = 86400;

int stop(const std::string& msg) {
  std::cerr << msg << "\n";
  return 1;
}

void print_reading(const collect::codex_api::Reading& r) {
  std::cout << "limit resets available: " << r.count << "\n";
  for (const auto& c : r.credits)
    std::cout << "  " << c.title << ": expires " << collect::codex_api::fmt_expiry(c.expires_at)
              << "\n";
}

}  // namespace

std::vector<std::pair<std::string, double>> codex_usage_now(store::Store& st, double now) {
  std::vector<std::pair<std::string, double>> out;
  // Only windows recorded in the last 14 days are looked at, which is also the longest reach used
  // below.
  for (const auto& [provider, win] : st.windows(now - 14 * DAY)) {
    if (provider != "codex") continue;
    // Twice the nominal length, at least a week; windows without a nominal
    // length count as weekly.
    double reach = win == "5h" ? 7 * DAY : 14 * DAY;
    // For example, for "5h" a reading older than 7 days is ignored, and so is a newer one whose
    // reported reset is already at or before now.
    auto reading = store::newest_codex_reading(st, win, now - reach);
    if (!reading) continue;
    if (reading->resets_at && *reading->resets_at <= now)
      continue;  // rolled over: that window has ended
    out.emplace_back(win, reading->used_pct);
  }
  return out;
}

int cmd_poll_claude(const PollCommandOpts& o) {
  store::Store st;
  std::cout << collect::claude_api::poll(st, util::now(), o.force) << std::endl;
  return 0;
}

int cmd_poll_codex(const PollCommandOpts& o) {
  store::Store st;
  std::cout << collect::codex_api::poll(st, util::now(), o.force) << std::endl;
  if (auto r = collect::codex_api::load(st, util::now())) print_reading(*r);
  return 0;
}

int cmd_redeem_codex(const RedeemCodexOpts& o) {
  store::Store st;
  std::cout << collect::codex_api::poll(st, util::now(), true) << std::endl;
  double now = util::now();
  auto reading = collect::codex_api::load(st, now);
  if (!reading) return stop(collect::codex_api::NOT_READABLE);
  if (reading->credits.empty()) return stop(collect::codex_api::NONE_TO_REDEEM);

  // Without --credit the first credit of the loaded reading is taken; with it, only an exact id
  // match is accepted and no match stops with status 1.
  const collect::codex_api::Credit* credit = &reading->credits.front();
  if (o.credit) {
    credit = nullptr;
    for (const auto& c : reading->credits)
      if (c.id == *o.credit) {
        credit = &c;
        break;
      }
    if (!credit) return stop("no available reset with id " + *o.credit);
  }

  std::cout << "will redeem: " << credit->title << " (expires "
            << collect::codex_api::fmt_expiry(credit->expires_at) << ")\n";
  auto usage = codex_usage_now(st, now);
  std::string list;
  // The note needs usage data and every window under 20% used: 5h at 12% and 7d at 19% shows it,
  // while 7d at 20% does not.
  bool little = !usage.empty();
  for (const auto& [win, used] : usage) {
    if (!list.empty()) list += ", ";
    list += win + " " + pyfmt::fixed(used, 0) + "% used";
    if (used >= 20) little = false;
  }
  std::cout << "codex now:   " << (list.empty() ? "no usage data" : list) << "\n";
  if (little)
    std::cout
        << "note:        little is used, so a reset now restores little; a reset that is about to "
           "expire is the exception\n";
  std::cout << std::flush;

  if (!o.yes) {
    // A prompt needs a terminal on standard input; piped or redirected input must pass --yes.
    if (!isatty(STDIN_FILENO)) return stop("not a terminal: pass --yes to redeem without a prompt");
    std::cout << "Redeem it now? This cannot be undone. Type 'yes': " << std::flush;
    std::string answer;
    // "yes" is accepted in any letter case and with surrounding spaces; end of input or any other
    // answer cancels with status 1.
    if (!std::getline(std::cin, answer) || text::lower(text::trim(answer)) != "yes")
      return stop("cancelled, nothing redeemed");
  }

  std::string outcome;
  try {
    // The credit pointer still points into reading, which lives until the function returns.
    outcome = collect::codex_api::redeem(st, credit->id, util::now());
  } catch (const CodexError& e) {
    return stop(
        std::string("redeem failed: ") + e.what() +
        "\nIt may or may not have gone through; running this again within an hour is safe (same "
        "attempt).");
  }
  std::cout << *collect::codex_api::outcome_text(outcome) << std::endl;
  // Only these two outcomes count as success and trigger a forced re-poll; every other outcome
  // returns 1 after its text is printed.
  if (outcome == "reset" || outcome == "alreadyRedeemed") {
    std::cout << collect::codex_api::poll(st, util::now(), true) << std::endl;
    return 0;
  }
  return 1;
}

}  // namespace quelm::cli
