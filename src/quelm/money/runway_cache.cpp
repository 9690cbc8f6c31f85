#include "quelm/money/runway_cache.hpp"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <tuple>

#include "quelm/base/files.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/money_queries.hpp"

namespace quelm::money {

namespace {

// Identifies the local time rules that the profile's slots were computed in.
std::string tz_signature(double week_start) {
  std::string sig = util::env("TZ").value_or("");
  for (int w = 0; w <= static_cast<int>(HISTORY_WEEKS); ++w) {
    time_t t = static_cast<time_t>(week_start - w * WEEK_S);
    std::tm tm{};
    localtime_r(&t, &tm);
    sig += " " + std::to_string(tm.tm_gmtoff);
  }
  return sig;
}

int64_t history_events(store::Store& st, double week_start) {
  return store::claude_token_event_count(st, week_start - HISTORY_WEEKS * WEEK_S, week_start);
}

// Changes whenever what the file keeps is computed differently (kappa over
// every reporting session from 2 on), so that a file of another version is
// never taken.
constexpr int PAST_FORMAT = 2;

std::filesystem::path past_file(store::Store& st) {
  return std::filesystem::path(st.path()).parent_path() / PAST_FILE;
}

}  // namespace

Past past_of(store::Store& st, const PricedEvents& ev, double week_start, double now,
             const Kappa* k, const KappaInputs* inputs) {
  Past p;
  p.week_start = week_start;
  p.tz = tz_signature(week_start);
  p.at = now;
  if (k) {
    p.kappa = *k;
  } else {
    double until = 0;
    p.kappa = kappa(st, now, &until);
    if (inputs) write_kappa(st, *inputs, p.kappa, now, until);
  }
  if (inputs) p.tokens_rev = inputs->tokens;
  const double from = week_start - HISTORY_WEEKS * WEEK_S;
  for (const auto& r : ev.rows)
    if (r.ts >= from && r.ts < week_start) ++p.events;
  std::tie(p.profile, p.weeks) = profile_of(ev, week_start, HISTORY_WEEKS, 1.0);
  return p;
}

std::optional<Past> read_past(store::Store& st, double week_start, double now) {
  auto text = files::read(past_file(st));
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto n = [&](const char* key) { return json::number(json::get(*j, key)); };
  const Json& tz = json::get(*j, "tz");
  const Json& prof = json::get(*j, "profile");
  auto at = n("at");
  auto kappa = n("kappa");
  auto sessions = n("sessions");
  auto reported = n("reported");
  auto weeks = n("weeks");
  auto events = n("events");
  if (n("format") != PAST_FORMAT || n("week_start") != week_start || !tz.is_string() ||
      tz.get<std::string>() != tz_signature(week_start) || !at || *at > now ||
      now - *at >= PAST_TTL_S || !kappa || !sessions || !reported || !weeks || !events ||
      !(prof.is_null() || (prof.is_array() && prof.size() == 168)))
    return std::nullopt;
  Past p;
  p.week_start = week_start;
  p.at = *at;
  p.kappa = {*kappa, static_cast<int>(*sessions), *reported};
  p.weeks = *weeks;
  p.events = static_cast<int64_t>(*events);
  if (prof.is_array()) {
    Profile v{};
    for (size_t i = 0; i < v.size(); ++i) {
      auto x = json::number(prof[i]);
      if (!x) return std::nullopt;
      v[i] = *x;
    }
    p.profile = v;
  }
  // Events written into the history weeks since (a late log, an import)
  // change the profile. Unchanged Claude events need no count; otherwise the
  // count tells whether the history weeks got any of the changes.
  const Json& rev = json::get(*j, "tokens_rev");
  if (rev.is_string()) {
    const std::string& t = rev.get_ref<const std::string&>();
    int64_t r = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), r);
    if (ec == std::errc() && end == t.data() + t.size()) p.tokens_rev = r;
  }
  const auto now_rev = kappa_inputs(st);
  const bool unchanged = p.tokens_rev && now_rev && now_rev->tokens == p.tokens_rev;
  if (!unchanged && p.events != history_events(st, week_start)) return std::nullopt;
  return p;
}

void write_past(store::Store& st, const Past& p) {
  Json j = Json::object();
  j["format"] = PAST_FORMAT;
  j["week_start"] = p.week_start;
  j["tz"] = p.tz;
  j["events"] = p.events;
  // As text: revisions use all 64 bits, more than a JSON number keeps exactly.
  j["tokens_rev"] = p.tokens_rev ? Json(std::to_string(*p.tokens_rev)) : Json(nullptr);
  j["at"] = p.at;
  j["kappa"] = p.kappa.kappa;
  j["sessions"] = p.kappa.sessions;
  j["reported"] = p.kappa.reported;
  j["weeks"] = p.weeks;
  j["profile"] = p.profile ? Json(*p.profile) : Json(nullptr);
  try {
    files::write_private(past_file(st), json::dump(j), false);
  } catch (const std::exception&) {
  }
}

}  // namespace quelm::money
