#include "quelm/collect/claude_api.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "quelm/base/files.hpp"
#include "quelm/base/http_client.hpp"
#include "quelm/base/process.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/platforms/platforms.hpp"
#include "quelm/store/collect_queries.hpp"

namespace quelm::collect::claude_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* PREFIX = "claude api: ";

std::optional<std::string> env_token() {
  auto t = util::env("CLAUDE_CODE_OAUTH_TOKEN");
  if (t && !t->empty()) return t;
  return std::nullopt;
}

// Claude Code's credential record as text: the OS credential store, else the
// credentials file when it exists (an unreadable file counts as none).
std::optional<std::string> credential_record() {
  if (auto blob = platforms::credential_blob(); blob && !blob->empty()) return blob;
  fs::path file = util::user_home() / ".claude" / ".credentials.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return files::read(file);
}

// The record's "claudeAiOauth" object.
Json oauth_of(const std::string& record) {
  auto doc = json::parse(record);
  if (!doc || !doc->is_object() || !json::get(*doc, "claudeAiOauth").is_object())
    throw ApiError("unrecognised Claude credential format", true);
  return json::get(*doc, "claudeAiOauth");
}

// A finite number, or a text holding one ("42.5"); booleans are not numbers.
std::optional<double> as_number(const Json& v) {
  std::optional<double> n;
  if (v.is_number())
    n = v.get<double>();
  else if (v.is_string())
    n = text::parse_float(v.get_ref<const std::string&>());
  if (n && std::isfinite(*n)) return n;
  return std::nullopt;
}

std::optional<double> kv_number(store::Store& st, const std::string& key) {
  auto v = st.kv_get(key);
  if (!v) return std::nullopt;
  auto n = json::number(*v);
  if (n && std::isfinite(*n)) return n;
  return std::nullopt;
}

// Retry-After in seconds when it consists only of digits and points, else 0
// (the date form is not used by this endpoint).
double retry_after_of(const http::Response& r) {
  auto it = r.headers.find("retry-after");
  if (it == r.headers.end() || it->second.empty()) return 0;
  if (it->second.find_first_not_of("0123456789.") != std::string::npos) return 0;
  auto n = text::parse_float(it->second);
  return n && *n >= 0 ? *n : 0;
}

std::optional<double> newest_reading(store::Store& st, bool api_only) {
  if (api_only) return store::newest_claude_api_reading(st.conn());
  // The newest reading of each Claude window, each found through the primary
  // key: a MAX over the provider alone would read every reading of the year.
  std::optional<double> newest;
  for (const auto& [provider, win] : st.windows()) {
    if (provider != "claude") continue;
    if (auto t = store::newest_window_reading(st.conn(), provider, win))
      newest = std::max(newest.value_or(*t), *t);
  }
  return newest;
}

void store_failure(store::Store& st, double t, const ApiError& e) {
  st.kv_set("claude_api_error", Json{{"ts", t}, {"msg", e.what()}, {"auth", e.auth}});
}

std::string poll_once(store::Store& st, double t, bool force) {
  // 1. The token; a credentials failure may be cured by letting Claude Code renew.
  std::string token;
  try {
    token = get_token(t);
  } catch (const ApiError& first) {
    ApiError err = first;
    bool got = false;
    if (first.auth && refresh_with_claude(st, t)) {
      try {
        token = get_token(t);
        got = true;
      } catch (const ApiError& again) {
        err = again;
      }
    }
    if (!got) {
      store_failure(st, t, err);
      st.commit();
      return PREFIX + std::string(err.what());
    }
  }

  // 2. The throttle.
  if (!force) {
    double next = kv_number(st, "claude_api_next_ok").value_or(0);
    if (t < next)
      return PREFIX + std::string("throttled, next in ") +
             std::to_string(static_cast<long long>(next - t)) + "s";
  }

  // 3. The request; a rejected token gets one renewal and one more try.
  Json usage;
  try {
    usage = fetch(token);
  } catch (const ApiError& first) {
    ApiError err = first;
    bool got = false;
    if (first.auth && refresh_with_claude(st, t, token)) {
      try {
        usage = fetch(get_token(t));
        got = true;
      } catch (const ApiError& again) {
        err = again;
      }
    }
    if (!got) {
      store_failure(st, t, err);
      if (err.code == 429) {
        double prev = kv_number(st, "claude_api_backoff").value_or(MIN_INTERVAL);
        if (prev < MIN_INTERVAL) prev = MIN_INTERVAL;
        double backoff = std::min(std::max(2 * prev, err.retry_after), MAX_BACKOFF);
        st.kv_set("claude_api_backoff", backoff);
        st.kv_set("claude_api_next_ok", t + backoff);
        st.commit();
        return PREFIX + std::string("429, backing off ") +
               std::to_string(static_cast<long long>(backoff)) + "s";
      }
      st.kv_set("claude_api_next_ok", t + MIN_INTERVAL);
      st.commit();
      return PREFIX + std::string(err.what());
    }
  }

  // 4. Success.
  st.kv_set("claude_api_backoff", MIN_INTERVAL);
  st.kv_set("claude_api_next_ok", t + MIN_INTERVAL);
  st.kv_set("claude_api_ok", t);
  record(st, usage, t);
  return PREFIX + std::string("ok");
}

}  // namespace

std::string usage_url() {
  auto u = util::env("QUELM_CLAUDE_USAGE_URL");
  return u && !u->empty() ? *u : DEFAULT_URL;
}

std::string get_token(double now) {
  if (auto t = env_token()) return *t;
  auto record = credential_record();
  if (!record)
    throw ApiError(
        "no Claude OAuth credentials found (OS credential store, ~/.claude/.credentials.json, or "
        "CLAUDE_CODE_OAUTH_TOKEN)",
        true);
  Json oauth = oauth_of(*record);
  const Json& access = json::get(oauth, "accessToken");
  if (!access.is_string() || access.get_ref<const std::string&>().empty())
    throw ApiError("signed out of Claude", true);
  if (auto expires_ms = as_number(json::get(oauth, "expiresAt"));
      expires_ms && *expires_ms / 1000 < now)
    throw ApiError("Claude sign-in expired", true);
  return access.get<std::string>();
}

Json fetch(const std::string& token, double timeout) {
  http::Request rq;
  rq.url = usage_url();
  rq.timeout = timeout;
  rq.headers = {
      {"Authorization", "Bearer " + token},
      {"anthropic-beta", "oauth-2025-04-20"},
      {"User-Agent", "claude-code/" + agents::claude_version().value_or(FALLBACK_VERSION)},
      {"Content-Type", "application/json"}};
  http::Response r;
  try {
    r = http::request(rq);
  } catch (const http::TransportError& e) {
    throw ApiError(std::string("network/parse error: ") + e.what());
  }
  // Redirects are not followed, so a 3xx is a failure like any other non-2xx.
  if (r.status < 200 || r.status >= 300)
    throw ApiError("HTTP " + std::to_string(r.status), r.status == 401 || r.status == 403, r.status,
                   retry_after_of(r));
  auto body = json::parse(r.body);
  if (!body) throw ApiError("network/parse error: the answer is not JSON");
  if (!body->is_object()) throw ApiError("network/parse error: the answer is not a JSON object");
  return std::move(*body);
}

void record(store::Store& st, const Json& usage, double t) {
  static const std::pair<const char*, const char*> WINDOWS[] = {{"five_hour", "5h"},
                                                                {"seven_day", "7d"},
                                                                {"seven_day_opus", "7d_opus"},
                                                                {"seven_day_sonnet", "7d_sonnet"}};
  for (const auto& [field, win] : WINDOWS) {
    const Json& w = json::get(usage, field);
    if (!w.is_object()) continue;
    auto pct = as_number(json::get(w, "utilization"));
    if (!pct) continue;
    st.add_limit_sample("claude", win, t, *pct, util::parse_iso(json::get(w, "resets_at")), "api");
  }

  const Json& extra = json::get(usage, "extra_usage");
  if (extra.is_object()) {
    auto flag = [](bool b) { return b ? 1.0 : 0.0; };
    st.add_credit("claude", "extra_enabled", t, flag(json::truthy(json::get(extra, "is_enabled"))),
                  "api");
    static const std::pair<const char*, const char*> AMOUNTS[] = {{"monthly_limit", "extra_limit"},
                                                                  {"used_credits", "extra_used"},
                                                                  {"utilization", "extra_util"}};
    for (const auto& [field, key] : AMOUNTS)
      if (auto v = as_number(json::get(extra, field))) st.add_credit("claude", key, t, *v, "api");
    bool blocked = json::truthy(json::get(extra, "spend_limit_reached")) ||
                   json::truthy(json::get(extra, "user_disabled")) ||
                   json::truthy(json::get(extra, "disabled_reason"));
    st.add_credit("claude", "extra_blocked", t, flag(blocked), "api");

    const Json& spent = json::get(json::get(usage, "spend"), "used");
    std::string currency = "USD";
    for (const Json* c : {&json::get(extra, "currency"), &json::get(spent, "currency")})
      if (c->is_string() && !c->get_ref<const std::string&>().empty()) {
        currency = c->get<std::string>();
        break;
      }
    // Zero decimal places is a real currency (JPY), so a 0 is taken, not skipped.
    int64_t exp = 2;
    for (const Json* e : {&json::get(extra, "decimal_places"), &json::get(spent, "exponent")})
      if (auto n = as_number(*e); n && *n >= 0 && *n <= 18) {
        exp = static_cast<int64_t>(*n);
        break;
      }
    st.kv_set("claude_money", Json{{"currency", currency}, {"exp", exp}});
  }

  const Json& started = json::get(json::get(usage, "seven_day_breakdown"), "window_started_at");
  if (json::truthy(started))
    if (auto ts = util::parse_iso(started)) st.kv_set("claude_7d_window_start", *ts);
  st.commit();
}

std::string poll(store::Store& st, double now, bool force) {
  try {
    return poll_once(st, now, force);
  } catch (const std::exception& e) {
    // A store failure or anything unforeseen: still one line, never raised.
    return PREFIX + std::string(e.what());
  }
}

bool refresh_with_claude(store::Store& st, double t, const std::optional<std::string>& rejected,
                         double timeout) {
  if (env_token()) return false;
  if (t < kv_number(st, "claude_refresh_next_ok").value_or(0)) return false;
  try {
    auto record = credential_record();
    if (!record) return false;
    Json oauth = oauth_of(*record);
    const Json& refresh = json::get(oauth, "refreshToken");
    if (!refresh.is_string() || refresh.get_ref<const std::string&>().empty()) return false;
  } catch (const std::exception&) {
    return false;
  }
  auto tool = agents::find_claude();
  if (!tool) return false;

  process::Options o;
  o.timeout = timeout;
  o.cwd = util::home();
  // Without an API key in its environment Claude Code uses (and renews) the
  // subscription sign-in rather than billing the key.
  o.env["ANTHROPIC_API_KEY"] = std::nullopt;
  o.max_output = size_t{1024} * 1024;
  process::Result r = process::run(agents::claude_renewal_argv(*tool), o);
  bool ok = false;
  if (r.ok()) {
    auto out = json::parse(text::trim(r.out));
    ok = out && out->is_object() && !json::truthy(json::get(*out, "is_error"));
  }
  if (ok) {
    try {
      std::string fresh = get_token(t);
      ok = !rejected || fresh != *rejected;
    } catch (const ApiError&) {
      ok = false;
    }
  }
  st.kv_set("claude_refresh", Json{{"ts", t}, {"ok", ok}});
  st.kv_set("claude_refresh_next_ok", t + (ok ? MIN_INTERVAL : REFRESH_RETRY));
  st.commit();
  return ok;
}

std::optional<double> last_ok(store::Store& st) {
  if (auto v = kv_number(st, "claude_api_ok")) return v;
  return newest_reading(st, true);
}

std::optional<std::string> summary_line(store::Store& st, double now) {
  auto last = last_ok(st);
  auto err = st.kv_get("claude_api_error");
  bool has_err = err && err->is_object();
  if (!last && !has_err) return std::nullopt;
  double newest = std::max(last.value_or(0), newest_reading(st, false).value_or(0));
  if (newest > 0 && now - newest < STALE_AFTER) return std::nullopt;

  std::string reason = "the collector is not polling Claude (`--poll-claude`)";
  if (has_err) {
    auto ts = json::number(json::get(*err, "ts"));
    const Json& msg = json::get(*err, "msg");
    if (ts && (!last || *ts >= *last))
      reason = msg.is_string() ? msg.get<std::string>() : json::dump(msg);
  }
  // Without any reading there is no age to tell.
  if (newest <= 0) return "claude: usage numbers are STALE (no reading yet): " + reason;
  return "claude: usage numbers are STALE (last reading " + util::fmt_dur(now - newest) +
         " ago): " + reason;
}

bool needs_login(store::Store& st) {
  auto err = st.kv_get("claude_api_error");
  if (!err || !err->is_object() || !json::truthy(json::get(*err, "auth"))) return false;
  auto last = last_ok(st);
  if (!last) return true;
  auto ts = json::number(json::get(*err, "ts"));
  return ts && *ts >= *last;
}

std::optional<bool> consent(store::Store& st) {
  auto v = st.kv_get("claude_poll_consent");
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

void set_consent(store::Store& st, bool allowed) {
  st.kv_set("claude_poll_consent", allowed);
  st.commit();
}

agents::Login LOGIN([] {
  store::Store st;
  poll(st, util::now(), true);
  return !needs_login(st);
});

}  // namespace quelm::collect::claude_api
