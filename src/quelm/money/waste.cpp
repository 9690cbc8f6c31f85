/*
 * Groups Codex model calls into prompts by (session, turn), measures each prompt's rise on the
 * 5-hour meter and flags prompts whose total tokens are large but whose output is small. turns()
 * is the single source for both overview() and alerts(); cold_start_cost() works on its result and
 * feeds the typical cost into idle_threads(). overview() builds a JSON object, and report_lines()
 * turns that object back into text without touching the store. A failing store query in turns()
 * gives no prompts.
 */
#include "quelm/money/waste.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <map>
#include <unordered_map>
#include <utility>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/money_queries.hpp"

namespace quelm::money::waste {

using pyfmt::fixed;
using util::fmt_tokens;

namespace {

constexpr double DAY = 86400;
// overview() looks back max(days, 30) days, so the cold-cost median uses a month of history even
// for a 7-day report.
constexpr double COLD_STAT_DAYS = 30;  // least history for the cold-start statistic
// overview() lists only this many idle threads, taken after sorting, so the largest contexts.
constexpr size_t MAX_IDLE = 5;

// An absent value becomes JSON null rather than being left out.
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The 5-hour points the meter rose across [start, end]: from the reading just
// before the start to the last one at or before the end, both of the same
// window. `r` is in time order.
std::optional<double> window_pct(const std::vector<store::LimitRow>& r, double start, double end) {
  // lower_bound finds the first reading at or after start; if that is the first reading, no
  // baseline exists before the prompt and the rise is absent.
  auto by_ts = [](const store::LimitRow& row, double t) { return row.ts < t; };
  auto first_at_start = std::lower_bound(r.begin(), r.end(), start, by_ts);
  if (first_at_start == r.begin()) return std::nullopt;
  const auto& base = *(first_at_start - 1);
  // upper_bound finds the first reading strictly after end, so the one before it is the last
  // reading at or before end.
  auto after_end = std::upper_bound(r.begin(), r.end(), end,
                                    [](double t, const auto& row) { return t < row.ts; });
  if (after_end == first_at_start) return std::nullopt;  // nothing read during the prompt
  const auto& final = *(after_end - 1);
  // A reading without a reset moment cannot be matched to a window, so the rise is not measured.
  if (!base.resets_at || !final.resets_at) return std::nullopt;
  // A different reset moment: the window rolled over in between.
  if (std::fabs(*base.resets_at - *final.resets_at) > store::RESET_TOL) return std::nullopt;
  // Clamped at 0. For example, base 12 and final 19 give 7 points, while base 19 and final 12 give
  // 0.
  return std::max(final.used_pct - base.used_pct, 0.0);
}

// Trailing slashes are stripped first, so "/a/b/" gives "b". A path without a slash is returned
// whole, and a path of only slashes gives "".
std::string last_component(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string capitalized(std::string s) {
  // Only the first byte is uppercased; the cast to unsigned char keeps toupper defined for bytes
  // above 127.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// The flagged prompts with their headline, advice and tips.
Json flagged_item(const Prompt& p) {
  Json j = p.to_json();
  j["headline"] = headline(p);
  j["advice"] = ADVICE;
  j["tips"] = tips(p);
  return j;
}

// A missing or non-numeric field reads as 0, so report_lines() tolerates partial objects.
double num(const Json& v, const char* key) { return json::number(json::get(v, key)).value_or(0); }

// A missing or non-string field reads as "".
std::string text(const Json& v, const char* key) {
  const Json& t = json::get(v, key);
  return t.is_string() ? t.get<std::string>() : std::string();
}

}  // namespace

Json Prompt::to_json() const {
  return Json{{"turn", turn},
              {"session", session},
              {"project", project},
              {"start", start},
              {"end", end},
              {"calls", calls},
              {"uncached", uncached},
              {"cached", cached},
              {"output", output},
              {"ctx", ctx},
              {"idle_before", opt(idle_before)},
              {"cold", cold},
              {"first_uncached", first_uncached},
              {"total", total},
              {"parallel", parallel},
              {"pct", opt(pct)},
              {"flagged", flagged},
              {"causes", causes}};
}

Json IdleThread::to_json() const {
  return Json{{"session", session}, {"project", project}, {"last", last},
              {"idle", idle},       {"ctx", ctx},         {"typical_pct", opt(typical_pct)}};
}

// Meter readings are loaded from ALERT_REACH_S before start, so a prompt near start can still find
// a baseline reading before it; readings after now are dropped.
std::vector<Prompt> turns(store::Store& st, double start, double now) {
  std::vector<store::CodexCall> calls;
  std::vector<store::LimitRow> meter;
  try {
    calls = store::codex_turn_calls(st, start, now);
    // With no calls the meter query is skipped.
    if (calls.empty()) return {};
    for (const auto& r : st.limit_samples(PROVIDER, "5h", start - ALERT_REACH_S))
      if (r.ts <= now) meter.push_back(r);
  } catch (const std::exception&) {
    return {};
  }

  std::vector<Prompt> out;
  // Maps (session, turn) to the prompt's position in out. Prompts therefore appear in order of
  // their first call, and later passes assume calls are in time order.
  std::map<std::pair<std::string, std::string>, size_t> index;
  // The time of each session's latest call so far, whatever its turn. idle_before is therefore the
  // gap since that session's previous call.
  std::unordered_map<std::string, double> last_call;
  for (const auto& c : calls) {
    // try_emplace inserts only on the first call of a turn; later calls reuse the stored index.
    auto [it, fresh] = index.try_emplace({c.session, c.turn}, out.size());
    if (fresh) {
      Prompt p;
      p.turn = c.turn;
      p.session = c.session;
      p.project = c.project;
      // The first prompt of a session within the range has no idle_before.
      if (auto prev = last_call.find(c.session); prev != last_call.end())
        p.idle_before = c.ts - prev->second;
      // Cold when the first call's fresh input is at least COLD_UNCACHED and its cached read is
      // under COLD_CACHED_SHARE of its whole input. For example, input 80000 and cache_read 20000
      // give 20000 < 0.5 * 100000, so the prompt is cold.
      p.cold =
          c.input >= COLD_UNCACHED &&
          static_cast<double>(c.cache_read) <
              COLD_CACHED_SHARE * static_cast<double>(std::max<int64_t>(c.input + c.cache_read, 1));
      p.first_uncached = c.input;
      p.start = c.ts;
      out.push_back(std::move(p));
    }
    // Runs for every call, including the first, so the totals count all calls of the turn.
    Prompt& p = out[it->second];
    p.end = c.ts;
    p.calls += 1;
    p.uncached += c.input;
    p.cached += c.cache_read;
    p.output += c.output;
    p.ctx = std::max(p.ctx, c.input + c.cache_read);
    // Updated only after the idle_before check above, so that check saw the previous call.
    last_call[c.session] = c.ts;
  }

  // A second pass, since the totals, the end and the span are known only once every call has been
  // seen.
  for (auto& p : out) {
    p.total = p.uncached + p.cached + p.output;
    // Scans the calls from the prompt's start to its end; any call from another session in that
    // span marks the prompt parallel.
    auto from = std::lower_bound(calls.begin(), calls.end(), p.start,
                                 [](const store::CodexCall& c, double t) { return c.ts < t; });
    for (auto c = from; c != calls.end() && c->ts <= p.end; ++c)
      if (c->session != p.session) {
        p.parallel = true;
        break;
      }
    p.pct = window_pct(meter, p.start, p.end);
    // For example, total 300000 with output 1200 is flagged, while output 3000 or total 200000 is
    // not.
    p.flagged = p.output < SMALL_ANSWER && p.total >= MIN_TOTAL;
    if (p.flagged) p.causes = causes(p);
  }
  return out;
}

// A cold cause comes first, then either the long-history cause or, only without it, the many-calls
// cause. The list therefore holds at most two causes, and the fallback applies when there is
// neither.
std::vector<std::string> causes(const Prompt& p) {
  std::vector<std::string> out;
  if (p.cold) {
    // The idle gap is mentioned only when it is known and nonzero.
    const std::string gap = p.idle_before && *p.idle_before != 0
                                ? " after " + util::fmt_dur(*p.idle_before) + " idle"
                                : std::string();
    out.push_back("the cache had expired" + gap + ", so " +
                  fmt_tokens(static_cast<double>(p.first_uncached)) +
                  " tokens of history were read at full price");
  }
  if (p.ctx >= BIG_CONTEXT)
    out.push_back("the thread carries " + fmt_tokens(static_cast<double>(p.ctx)) +
                  " tokens of history, re-sent on each of its " + std::to_string(p.calls) +
                  " model call" + (p.calls == 1 ? "" : "s"));
  else if (p.calls >= 10)
    out.push_back("it took " + std::to_string(p.calls) + " model calls");
  if (out.empty()) out.emplace_back("the whole conversation is re-sent on every model call");
  return out;
}

// Unlike causes(), both the long-thread tip and the many-calls tip can appear. The quick-question
// tip always closes the list, so it is never empty.
std::vector<std::string> tips(const Prompt& p) {
  std::vector<std::string> out;
  if (p.cold)
    out.emplace_back(
        "The cache had expired. After a break of an hour or more, start a fresh thread (paste a "
        "short summary of where you were) instead of replying in the old one.");
  if (p.ctx >= BIG_CONTEXT)
    out.push_back("This thread is long (" + fmt_tokens(static_cast<double>(p.ctx)) +
                  " tokens). Compact it (/compact) or start a new thread once a task is done; "
                  "every later prompt re-sends all of it.");
  if (p.calls >= 10)
    out.push_back("One prompt made " + std::to_string(p.calls) +
                  " model calls. Ask for a narrower step, or point at the exact file or command "
                  "so the agent does not explore.");
  out.emplace_back(
      "For a quick question, start a new thread, or run the command yourself (e.g. git status).");
  return out;
}

std::string headline(const Prompt& p) {
  std::string h = fmt_tokens(static_cast<double>(p.total)) + " tokens for a " +
                  fmt_tokens(static_cast<double>(p.output)) + "-token answer";
  // The 5-hour points are added only when measured and at least NOTE_PCT, rounded to whole points.
  if (p.pct && *p.pct >= NOTE_PCT) h += ", about " + fixed(*p.pct, 0) + " points of the 5h limit";
  return h;
}

std::optional<ColdCost> cold_start_cost(const std::vector<Prompt>& prompts) {
  std::vector<double> v;
  // Parallel prompts are excluded because their rise may include other sessions' use.
  for (const auto& p : prompts)
    if (p.cold && p.pct && !p.parallel) v.push_back(*p.pct);
  if (v.size() < static_cast<size_t>(MIN_COLD_SAMPLES)) return std::nullopt;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // For example, {2,4,9,11} gives (4+9)/2 = 6.5, while an odd count takes the middle value.
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return ColdCost{median, static_cast<int>(n)};
}

std::vector<IdleThread> idle_threads(store::Store& st, double now, double days,
                                     const std::optional<ColdCost>& cost) {
  std::vector<IdleThread> out;
  for (const auto& c : store::codex_last_calls(st, now - days * DAY, now)) {
    IdleThread t;
    t.session = c.session;
    t.project = c.project;
    t.last = c.ts;
    t.idle = now - c.ts;
    t.ctx = c.input + c.cache_read;
    // For example, idle 5400 s with 120000 tokens is kept; idle 1800 s, or 80000 tokens, is
    // dropped.
    if (t.idle < CACHE_TTL_S || t.ctx < BIG_CONTEXT) continue;
    // Every thread gets the same history-wide median, not a cost of its own.
    if (cost) t.typical_pct = cost->median_pct;
    out.push_back(std::move(t));
  }
  // The stable sort keeps the query's order among equal contexts.
  std::stable_sort(out.begin(), out.end(),
                   [](const IdleThread& a, const IdleThread& b) { return a.ctx > b.ctx; });
  return out;
}

Json overview(store::Store& st, double now, double days, int limit) {
  const auto all = turns(st, now - std::max(days, COLD_STAT_DAYS) * DAY, now);
  const auto cost = cold_start_cost(all);
  const double since = now - days * DAY;
  int prompts = 0;
  int64_t flagged_tokens = 0, total_tokens = 0;
  std::vector<const Prompt*> flagged;
  for (const auto& p : all) {
    // A prompt counts when its end falls in the window, even if it started earlier.
    if (p.end < since) continue;
    ++prompts;
    total_tokens += p.total;
    if (!p.flagged) continue;
    flagged.push_back(&p);
    flagged_tokens += p.total;
  }
  std::stable_sort(flagged.begin(), flagged.end(),
                   [](const Prompt* a, const Prompt* b) { return a->end > b->end; });
  Json items = Json::array();
  // A negative limit is treated as 0.
  for (size_t i = 0; i < flagged.size() && i < static_cast<size_t>(std::max(limit, 0)); ++i)
    items.push_back(flagged_item(*flagged[i]));
  Json idle = Json::array();
  for (const auto& t : idle_threads(st, now, days, cost)) {
    if (idle.size() >= MAX_IDLE) break;
    idle.push_back(t.to_json());
  }
  Json out = Json::object();
  out["days"] = days;
  out["prompts"] = prompts;
  out["flagged"] = static_cast<int>(flagged.size());
  out["flagged_tokens"] = flagged_tokens;
  out["total_tokens"] = total_tokens;
  out["items"] = items;
  out["idle"] = idle;
  // null when there are fewer than MIN_COLD_SAMPLES measured cold prompts.
  out["cold_cost"] = cost ? Json{{"median_pct", cost->median_pct}, {"n", cost->n}} : Json(nullptr);
  out["cache_ttl_s"] = static_cast<int64_t>(CACHE_TTL_S);
  out["big_context"] = BIG_CONTEXT;
  out["advice"] = ADVICE;
  return out;
}

std::vector<AlertItem> alerts(store::Store& st, double now) {
  std::vector<AlertItem> out;
  for (const auto& p : turns(st, now - ALERT_REACH_S, now)) {
    // An absent pct counts as 0, so an unmeasured prompt qualifies only when cold.
    if (!p.flagged || !(p.cold || p.pct.value_or(0) >= NOTE_PCT)) continue;
    const double ago = now - p.end;
    // For example, a prompt that ended 90 s ago alerts, one that ended 30 s ago waits, and one
    // that ended 2000 s ago is past its window.
    if (ago < SETTLE_S || ago > ALERT_WINDOW_S) continue;
    std::string body;
    // Up to the first two causes are joined with "; ".
    for (size_t i = 0; i < p.causes.size() && i < 2; ++i) body += (i ? "; " : "") + p.causes[i];
    out.push_back(
        {p.turn, "Expensive small answer: " + headline(p), capitalized(body) + ". " + ADVICE});
  }
  return out;
}

std::vector<std::string> report_lines(const Json& o) {
  std::vector<std::string> out;
  const Json& items = json::get(o, "items");
  const Json& idle = json::get(o, "idle");
  out.push_back("Codex, last " + pyfmt::g(num(o, "days")) + " days: " +
                fixed(num(o, "prompts"), 0) + " prompts, " + fixed(num(o, "flagged"), 0) +
                " expensive for a small answer (" + fmt_tokens(num(o, "flagged_tokens")) + " of " +
                fmt_tokens(num(o, "total_tokens")) + " tokens).");
  // Shows the last path component of the project, or "?" when it is unknown.
  auto project_of = [](const Json& row) {
    std::string name = last_component(text(row, "project"));
    return name.empty() ? std::string("?") : name;
  };
  for (const Json& it : items) {
    out.emplace_back();
    out.push_back("  " + util::fmt_clock(num(it, "end")) + "  " + project_of(it) + " [" +
                  text(it, "session").substr(0, 8) + "]  " + text(it, "headline"));
    for (const Json& c : json::get(it, "causes"))
      if (c.is_string()) out.push_back("      - " + c.get<std::string>());
    // Three cases: not measured, an upper bound when other sessions overlapped, or an exact rise.
    auto pct = json::number(json::get(it, "pct"));
    if (!pct)
      out.emplace_back(
          "      - 5h points: not measurable (no reading from the same window just before it)");
    else if (json::truthy(json::get(it, "parallel")))
      out.push_back("      - 5h points: up to " + fixed(*pct, 0) +
                    " (other sessions ran at the same time)");
    else
      out.push_back("      - 5h points: " + fixed(*pct, 0));
  }
  // The advice and idle sections appear only when their arrays are non-empty.
  if (items.is_array() && !items.empty()) {
    out.emplace_back();
    out.push_back("  " + text(o, "advice"));
  }
  if (idle.is_array() && !idle.empty()) {
    out.emplace_back();
    std::string head = "Idle threads (cache probably expired after " +
                       util::fmt_dur(num(o, "cache_ttl_s")) +
                       "); the next prompt in them re-reads the whole history at full price";
    const Json& cost = json::get(o, "cold_cost");
    if (cost.is_object()) {
      const double median = num(cost, "median_pct");
      // The singular "point" is used only when the median is exactly 1.
      head += "; prompts that started cold cost a median of " + fixed(median, 0) + " 5h point" +
              (median == 1 ? "" : "s") + " in your history (" + fixed(num(cost, "n"), 0) +
              " measured).";
    } else {
      head += ".";
    }
    out.push_back(head);
    for (const Json& t : idle)
      out.push_back("  " + project_of(t) + " [" + text(t, "session").substr(0, 8) + "]  " +
                    fmt_tokens(num(t, "ctx")) + " tokens of history, idle " +
                    util::fmt_dur(num(t, "idle")));
  }
  return out;
}

}  // namespace quelm::money::waste
