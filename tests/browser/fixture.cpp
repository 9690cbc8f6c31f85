// Fills the data folder named by QUELM_HOME with what the dashboard test
// looks at: rising readings for four windows (Claude and Codex, 5-hour and
// weekly), token events whose project and model names are hostile markup, a
// Codex limit-reset credit, a fresh collector heartbeat, a lapsed Claude
// sign-in, and a collector.log
// whose alert and error lines carry hostile text. For the savings view, two
// ended Claude 5-hour windows with their logged forecasts (one warned and
// stayed under the limit, one reached it); for the expensive prompts, a cold
// Codex prompt with a small answer and an idle thread, both in a project
// whose name is hostile markup.
// For the forecast audit: two ended Codex 5-hour windows (12 %/h to 60 %,
// 18 %/h to 90 %), two logged Codex projections (one of them scored), and
// a stored calibration with a hostile window key.
// For the threads: a Claude Code transcript of a desktop thread whose prompt
// holds a web link and whose reply is hostile markup, and a Codex rollout of
// a terminal thread in another project.
//
// usage: quelm_page_fixture   (QUELM_HOME must be set)
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "quelm/base/files.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "quelm/store/forecast_queries.hpp"
#include "quota_history.hpp"
#include "thread_logs.hpp"

namespace {

using quelm::store::Store;

// Readings every `step` seconds from `from` seconds ago until now, climbing
// linearly from `lo` to `hi`, all reporting the same reset.
void rising(Store& st, const std::string& provider, const std::string& win, double now, double from,
            double step, double lo, double hi, double resets_at) {
  int n = static_cast<int>(from / step);
  for (int i = 0; i <= n; ++i) {
    double ts = now - from + i * step;
    double used = lo + (hi - lo) * i / n;
    st.add_limit_sample(provider, win, ts, used, resets_at, "statusline");
  }
}

std::string stamp(double ts) {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The agents' logs under HOME that the Threads part of the page reads.
void thread_logs(double now) {
  namespace logs = quelm::testing::logs;
  const std::string claude_id = "5d1c2a3b-1111-4222-8333-444455556666";
  const std::string codex_id = "6e2d3b4c-2222-4333-8444-555566667777";
  const std::string cwd = "/home/dev/quelm";
  const quelm::Json desktop = {{"entrypoint", "claude-desktop"}};
  auto put = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    quelm::files::atomic_write(p, text);
  };
  std::string transcript;
  for (const std::string& line :
       {logs::claude_prompt(claude_id, cwd, now - 400,
                            "Why does the build fail? The log is at "
                            "https://ci.example.com/build/42?tab=log.",
                            desktop),
        logs::claude_reply(claude_id, cwd, now - 390,
                           logs::tool_use("Bash", {{"command", "make test 2>&1 | tail"}}),
                           "claude-opus-4-5", nullptr, desktop),
        logs::claude_reply(claude_id, cwd, now - 380,
                           "<img src=z onerror=alert(4)> <b>fixed</b> <script>alert(5)</script>",
                           "claude-opus-4-5",
                           {{"input_tokens", 1000},
                            {"cache_read_input_tokens", 40000},
                            {"cache_creation_input_tokens", 9000}},
                           desktop)})
    transcript += line + "\n";
  put(quelm::util::user_home() / ".claude" / "projects" / "-home-dev-quelm" /
          (claude_id + ".jsonl"),
      transcript);
  std::string rollout;
  for (const std::string& line :
       {logs::codex_meta(codex_id, "/home/dev/api", now - 9000),
        logs::codex_message("user", "add rate limiting to the login route", now - 8990),
        logs::codex_event("task_complete", now - 8800,
                          {{"last_agent_message", "Added a limiter of 5 attempts a minute."}})})
    rollout += line + "\n";
  put(quelm::util::user_home() / ".codex" / "sessions" / "2026" / "12" /
          ("rollout-2026-12-17T05-00-00-" + codex_id + ".jsonl"),
      rollout);
}

}  // namespace

int main() {
  if (!std::getenv("QUELM_HOME")) {
    std::cerr << "quelm_page_fixture: set QUELM_HOME to the data folder to fill\n";
    return 2;
  }
  const std::string hostile_project = "<img src=x onerror=alert(1)>";
  const std::string hostile_model = "</script><b>opus</b>";
  double now = quelm::util::now();

  Store st;
  // Ended windows first: the store refuses readings of a window older than
  // one it already holds.
  const double saved_reset = now - 86400, stopped_reset = now - 18 * 3600;
  st.add_limit_sample("claude", "5h", saved_reset - 4.5 * 3600, 10, saved_reset, "statusline");
  st.add_limit_sample("claude", "5h", saved_reset - 3 * 3600, 60, saved_reset, "statusline");
  st.add_limit_sample("claude", "5h", saved_reset - 3600, 75, saved_reset, "statusline");
  rising(st, "claude", "5h", stopped_reset - 2 * 3600, 3600, 300, 60, 100, stopped_reset);
  st.begin();
  quelm::store::insert_forecast_log(
      st, {saved_reset - 3 * 3600, "claude", "5h", saved_reset, 60, 200, 20, "high", "warn"});
  quelm::store::insert_forecast_log(
      st, {stopped_reset - 4 * 3600, "claude", "5h", stopped_reset, 30, 70, 10, "low", "ok"});
  st.commit();
  // The audit's ended Codex windows lie before everything else of Codex and
  // stay under the limit, so they bring the savings no stop.
  const double h5 = 5 * 3600;
  quelm::testing::fill_window(st, "codex", "5h", now - 40 * 3600, h5, 12);
  quelm::testing::fill_window(st, "codex", "5h", now - 30 * 3600, h5, 18);
  st.begin();
  quelm::store::insert_forecast_log(st, {now - 40 * 3600 - h5 + 0.375 * h5, "codex", "5h",
                                         now - 40 * 3600, 20, 70, 12, "medium", "ok"});
  quelm::store::insert_forecast_log(
      st, {now - 600, "codex", "5h", now + 3600, 85, 95, 12, "high", "ok"});
  st.kv_set(
      "calibration",
      quelm::Json{
          {"claude:5h", {{"n_raw", 2}, {"p_raw", 1.0}, {"n_shr", 2}, {"p_shr", 1.0}}},
          {"codex:5h", {{"n_raw", 0}, {"p_raw", nullptr}, {"n_shr", 0}, {"p_shr", nullptr}}},
          {hostile_project, {{"n_raw", 1}, {"p_raw", 0.5}, {"n_shr", 0}, {"p_shr", nullptr}}}});
  st.commit();
  rising(st, "claude", "5h", now, 4 * 3600, 300, 8, 62, now + 5400);
  rising(st, "claude", "7d", now, 3 * 86400, 1800, 20, 71, now + 2 * 86400);
  rising(st, "codex", "5h", now, 3 * 3600, 300, 30, 88, now + 3600);
  rising(st, "codex", "7d", now, 2 * 86400, 1800, 40, 55, now + 4 * 86400);

  std::vector<quelm::store::TokenRow> rows;
  quelm::store::MetaMap projects;
  for (int i = 0; i < 24; ++i) {
    quelm::store::TokenRow r;
    r.id = "fixture-claude-" + std::to_string(i);
    r.ts = now - i * 1800 - 60;
    r.provider = "claude";
    r.session = "sess-" + std::to_string(i % 3);
    r.model = i % 2 ? hostile_model : "claude-sonnet-4";
    r.input = 1200 + 50 * i;
    r.output = 800 + 20 * i;
    r.cache_read = 40000;
    r.cache_write = 2000;
    projects[r.id] = i % 2 ? hostile_project : "/home/dev/quelm";
    rows.push_back(r);
    quelm::store::TokenRow c = r;
    c.id = "fixture-codex-" + std::to_string(i);
    c.provider = "codex";
    c.model = hostile_model;
    projects[c.id] = hostile_project;
    rows.push_back(c);
  }
  st.upsert_tokens(rows, &projects);

  // The Claude work of the two ended windows, and two Codex threads: a cold
  // prompt with a 600-token answer a quarter of an hour ago, and a long
  // thread idle for two hours.
  std::vector<quelm::store::TokenRow> more;
  quelm::store::MetaMap turns;
  auto add = [&](const char* id, double ts, const char* provider, const char* session, int64_t in,
                 int64_t cached, int64_t out, const char* turn) {
    quelm::store::TokenRow r;
    r.id = id;
    r.ts = ts;
    r.provider = provider;
    r.session = session;
    r.model = std::string(provider) == "claude" ? "claude-sonnet-4" : "gpt-5-codex";
    r.input = in;
    r.cache_read = cached;
    r.output = out;
    projects[r.id] = hostile_project;
    if (turn) turns[r.id] = turn;
    more.push_back(r);
  };
  add("fixture-saved", saved_reset - 2 * 3600, "claude", "sess-old", 1000000, 0, 0, nullptr);
  add("fixture-stopped", stopped_reset - 2.5 * 3600, "claude", "sess-old", 1000000, 0, 0, nullptr);
  add("fixture-cold-1", now - 900, "codex", "0a1b2c3d-aaaa-4bbb-8ccc-000000000001", 150000, 0, 300,
      "turn-cold");
  add("fixture-cold-2", now - 880, "codex", "0a1b2c3d-aaaa-4bbb-8ccc-000000000001", 1000, 149000,
      300, "turn-cold");
  add("fixture-idle", now - 7200, "codex", "9f8e7d6c-aaaa-4bbb-8ccc-000000000002", 1000, 200000,
      100, "turn-idle");
  st.upsert_tokens(more, &projects, &turns);

  quelm::Json credit = quelm::Json::object();
  credit["id"] = "credit-1";
  credit["title"] = "Limit reset";
  credit["granted_at"] = now - 86400;
  credit["expires_at"] = now + 3 * 86400;
  st.kv_set("codex_reset_credits",
            quelm::Json{{"count", 1}, {"credits", quelm::Json::array({credit})}, {"ts", now}});
  st.kv_set("collector_heartbeat", now - 20);
  // The usage endpoint refused the stored sign-in and never answered since.
  st.kv_set("claude_api_error", quelm::Json{{"ts", now - 60}, {"msg", "HTTP 401"}, {"auth", true}});
  st.commit();
  st.close();

  std::string log;
  log += stamp(now - 900) + " INFO cycle done\n";
  log += stamp(now - 600) +
         " ALERT [warn] claude 5h: 58% used, resets in 1h40m: " + hostile_project +
         "; </script><script>alert(2)</script>\n";
  log += stamp(now - 300) +
         " ALERT [warn] claude 5h: 61% used, resets in 1h35m: " + hostile_project +
         "; </script><script>alert(2)</script>\n";
  log += stamp(now - 120) + " codex api: failed <img src=y onerror=alert(3)>\n";
  quelm::files::atomic_write(quelm::util::home() / "collector.log", log);
  thread_logs(now);
  return 0;
}
