/*
 * Builds the money text from results computed elsewhere. horizon_lines condenses a Horizon into
 * one line, codex_lines reads the Codex credit floor and burn, and all_lines_with joins these with
 * a Claude extra-usage spending rate taken from the last three hours of readings. all_lines first
 * computes the horizon, reusing kept values, and then hands it on, so both entry points give the
 * same lines. runway_report is the longer form: a calibration line from the cached kappa, the
 * horizon's scenario table, and the Codex line without its indent.
 */
#include "quelm/money/runway.hpp"

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/money/kappa_cache.hpp"
#include "quelm/money/ledger.hpp"
#include "quelm/store/money_queries.hpp"
#include "quelm/store/settings.hpp"

namespace quelm::money {

namespace {

using pyfmt::fixed;

// Extra usage spent per hour over the last three hours, in major units.
std::optional<double> claude_spend_burn(store::Store& st, double now, double divisor) {
  // The readings are (time, counter) pairs from the last 10800 seconds.
  const auto readings = store::claude_extra_used_readings(st, now - 10800, now);
  if (readings.empty()) return std::nullopt;
  const auto& first = readings.front();
  const auto& last = readings.back();
  // Gives no rate when the first and last readings share a time, which would divide by zero, or
  // when the counter did not rise; a falling counter also yields none instead of a negative rate.
  if (first.first == last.first || last.second <= first.second) return std::nullopt;
  // Example: a rise of 600 with a divisor of 100 over 7200 seconds gives 6 / 2 = 3.0 per hour.
  return (last.second - first.second) / divisor / ((last.first - first.first) / 3600);
}

// Money in whole units, as the lines below show every amount.
std::string money0(double v) { return fixed(v, 0, true); }

}  // namespace

std::vector<std::string> horizon_lines(const std::optional<Horizon>& horizon) {
  if (!horizon) return {};
  const Horizon& h = *horizon;
  // The line quotes the typical scenario with the lighter and heavier scenarios as its range.
  const WeekResult& lo = h.lighter().week;
  const WeekResult& ty = h.typical().week;
  const WeekResult& hi = h.heavier().week;
  const std::string& cur = h.currency;
  std::string line = "  $ claude until the weekly reset (" + util::fmt_clock(h.reset) + "): ";
  if (h.enabled) {
    line += "expected extra usage ≈ " + cur + " " + money0(ty.credit) + " (lighter " +
            money0(lo.credit) + " – heavier " + money0(hi.credit) + ")";
    // The credit start time is shown only when the typical week actually spends credits.
    if (ty.credit > 0 && ty.first_credit)
      line += "; credits start ≈ " + util::fmt_clock(ty.first_credit);
    // Without a known cap nothing is said about it. When the typical week stays inside the cap,
    // the heavier week's cap-out time is added if it has one.
    if (h.cap_left) {
      if (ty.cap_hit) {
        line += "; the " + fixed(*h.cap_left, 0, true) + " cap runs out ≈ " +
                util::fmt_clock(ty.cap_hit);
      } else {
        line += "; stays inside the " + fixed(*h.cap_left, 0, true) + " cap left";
        if (hi.cap_hit) line += " (heavier week: cap out ≈ " + util::fmt_clock(hi.cap_hit) + ")";
      }
    }
  } else {
    // With extra usage off nothing is billed, so the typical scenario's refused demand is shown
    // instead.
    line += "extra usage OFF/blocked, so about " + cur + " " + money0(ty.blocked) +
            " of typical demand would be refused once a limit is hit";
  }
  if (ty.windows_5h_capped != 0)
    line +=
        "; about " + pyfmt::g(ty.windows_5h_capped) + " future five-hour window(s) hit their cap";
  // Only a part of the current window above 0.5 is mentioned.
  if (h.typical().now_window_credit > 0.5)
    line += "; " + cur + " " + money0(h.typical().now_window_credit) +
            " of it is the current 5-hour window running out";
  if (h.month_rolls) line += "; the monthly cap resets at the month boundary inside this period";
  return {line};
}

std::vector<std::string> codex_lines(store::Store& st, double now) {
  auto floor = credit_floor(st, "codex", now);
  if (!floor) return {};
  auto burn = credit_burn(st, "codex", now);
  // A missing burn reading counts as a rate of 0 and prints as not spending.
  const double rate = burn ? burn->per_hour : 0;
  std::string line = "  $ codex credits: " + fixed(*floor, 1, true) + " left, ";
  // Rates of 0.05 per hour or less count as not spending. Otherwise the time left is floor / rate
  // hours, e.g. 12.0 credits at 3.0/h give 4 h, which is turned into seconds for fmt_dur.
  if (rate > 0.05)
    line += "spending ≈ " + fixed(rate, 1) + "/h over the last hour → about " +
            util::fmt_dur(*floor / rate * 3600) + " at this rate";
  else
    line += "not spending right now";
  return {line};
}

std::vector<std::string> all_lines(store::Store& st,
                                   const std::vector<forecast::WindowForecast>& forecasts,
                                   double now) {
  // Passes no kappa and asks for the kept values to be reused, which is the horizon all_lines_with
  // expects.
  return all_lines_with(st, now, claude_horizon(st, forecasts, now, nullptr, true));
}

std::vector<std::string> all_lines_with(store::Store& st, double now,
                                        const std::optional<Horizon>& horizon) {
  std::vector<std::string> out = horizon_lines(horizon);
  const store::ClaudeMoney m = store::claude_money(st);
  // The divisor turns the counter readings into major units of m.currency.
  if (auto rate = claude_spend_burn(st, now, m.divisor()))
    out.push_back("  $ claude extra usage is being spent right now: ≈ " + m.currency + " " +
                  fixed(*rate, 2, true) + "/h over the last 3 h");
  for (auto& l : codex_lines(st, now)) out.push_back(std::move(l));
  return out;
}

namespace {

// The simulated week of the runway report: quota, demand, extra usage, one
// row per scenario, the assumptions.
std::vector<std::string> horizon_report(const Horizon& h) {
  std::vector<std::string> out;
  const std::string& c = h.currency;
  out.push_back("CLAUDE until the weekly reset (" + util::fmt_clock(h.reset) +
                "), simulated hour by hour:");
  // per7 is the money worth of 1% of the weekly quota, and per5 that of 1% of the 5-hour quota
  // when known.
  std::string quota = "  quota: " + fixed(h.per7, 2) + " per 1% weekly";
  if (h.per5) quota += ", " + fixed(*h.per5, 2) + " per 1% of the 5-hour quota";
  quota += "; weekly quota left ≈ " + c + " " + money0(h.quota7_left_usd);
  out.push_back(quota);
  out.push_back("  demand: your own hour-of-week profile (" + fixed(h.weeks_of_history, 1) +
                " weeks of history); this week runs x" + fixed(h.adapt_raw, 2) +
                " of typical, calibrated to x" + fixed(h.adapt, 2) +
                " (half persists, as the audit measured)");
  std::string extra = "  extra usage: ";
  extra += h.enabled ? "ON" : "OFF/blocked";
  if (h.cap_left)
    extra += ", cap left " + fixed(*h.cap_left, 2, true) + " of " +
             fixed(h.cap_full.value_or(0), 2, true);
  if (h.month_rolls) extra += "; the monthly cap resets inside this period";
  out.push_back(extra);
  // The header widths (9, 13, 16, 19, 15, 19) match the row widths below; both must change
  // together to keep the columns aligned.
  out.push_back("  " + pyfmt::ljust("scenario", 9) + pyfmt::rjust("extra usage", 13) +
                pyfmt::rjust("credits start", 16) + pyfmt::rjust("weekly quota out", 19) +
                pyfmt::rjust("cap runs out", 15) + pyfmt::rjust("5h windows capped", 19));
  // Rows follow SCENARIOS order, and h.scenarios is read with the same index.
  for (size_t i = 0; i < SCENARIOS.size(); ++i) {
    const WeekResult& r = h.scenarios[i].week;
    out.push_back("  " + pyfmt::ljust(SCENARIOS[i].name, 9) +
                  pyfmt::rjust(c + " " + money0(r.credit), 13) +
                  pyfmt::rjust(util::fmt_clock(r.first_credit), 16) +
                  pyfmt::rjust(util::fmt_clock(r.weekly_out), 19) +
                  pyfmt::rjust(util::fmt_clock(r.cap_hit), 15) +
                  pyfmt::rjust(pyfmt::g(r.windows_5h_capped), 19));
  }
  out.push_back(
      "  assumptions: credit-funded usage does not advance the quota counters (measured on "
      "Codex 09-27); extra usage bills at API");
  out.push_back(
      "  list-price equivalents; demand follows your usual hour-of-week pattern; scenarios "
      "scale demand x0.7 / x1.0 / x1.3.");
  return out;
}

}  // namespace

std::vector<std::string> runway_report(store::Store& st,
                                       const std::vector<forecast::WindowForecast>& forecasts,
                                       double now) {
  std::vector<std::string> out;
  // The cached kappa serves the calibration line and is also handed to claude_horizon, so the line
  // and the simulation use the same factor.
  const Kappa k = cached_kappa(st, now);
  // calibrated() needs enough sessions and a factor other than 1.0; otherwise the line shows the
  // count and dollars gathered so far.
  if (k.calibrated())
    out.push_back("price calibration: x" + fixed(k.kappa, 2) + " vs list-price assumption, from " +
                  std::to_string(k.sessions) + " sessions with Claude Code cost ($" +
                  fixed(k.reported, 2, true) + " reported)");
  else
    out.push_back("price calibration: none yet (" + std::to_string(k.sessions) + " session(s), $" +
                  fixed(k.reported, 2, true) +
                  " reported); using list-price family defaults (sonnet $3/$15, opus $5/$25, "
                  "haiku $1/$5 per M in/out) - the statusline hook will calibrate this as you "
                  "work in terminal sessions");
  out.emplace_back();
  if (auto h = claude_horizon(st, forecasts, now, &k)) {
    for (auto& l : horizon_report(*h)) out.push_back(std::move(l));
  } else {
    out.push_back(
        "no Claude weekly window with >=5% used and enough token history to simulate yet");
  }
  auto codex = codex_lines(st, now);
  if (!codex.empty()) {
    out.emplace_back();
    // substr(2) drops the two-blank indent that codex_lines gives the line for the status table.
    out.push_back(codex.front().substr(2));
  }
  return out;
}

}  // namespace quelm::money
