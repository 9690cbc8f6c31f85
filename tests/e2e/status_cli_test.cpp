// The status-line hook and the status, tokens and install-hint commands, run
// through the built program against a store the test fills.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "quelm/base/json.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
constexpr double H = 3600;

// Each test gets a fresh sandbox; helpers open their own store handles, so assertions read what
// the child committed.
class StatusCli : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  const double now = util::now();

  // Returns a new handle each call; callers scope it in a block so it closes before the child
  // runs.
  store::Store open() { return store::Store(sb.db()); }

  // The hook input goes to the child's standard input; extra flags follow the subcommand.
  process::Result statusline(const std::string& input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"statusline"};
    args.insert(args.end(), extra.begin(), extra.end());
    return sb.run(args, input);
  }

  // Claude Code's status-line input with the two windows.
  std::string hook_input(double five, double seven, double cost = 1.5) {
    Json in = {{"session_id", "s1-secret-session"},
               {"transcript_path", "/home/someone/.claude/projects/p/s1.jsonl"},
               {"cwd", "/home/someone/private-project"},
               {"model", {{"id", "claude-x"}, {"display_name", "X"}}},
               {"cost", {{"total_cost_usd", cost}, {"total_duration_ms", 1000}}},
               {"rate_limits",
                {{"five_hour", {{"used_percentage", five}, {"resets_at", now + 2 * H + 60}}},
                 {"seven_day", {{"used_percentage", seven}, {"resets_at", now + 96 * H + 60}}}}}};
    return json::dump(in);
  }

  // Runs a one-value query on a fresh handle; -1 means the query returned no row.
  int64_t count(const std::string& sql) {
    store::Store st = open();
    auto s = st.conn().prepare(sql);
    return s.step() ? s.col_int(0) : -1;
  }
};

// Exactly one line on standard output and status 0.
void expect_one_line(const process::Result& r, const std::string& what) {
  ASSERT_TRUE(r.started) << what;
  EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
  ASSERT_FALSE(r.out.empty()) << what;
  EXPECT_EQ(r.out.back(), '\n') << what;
  // The first newline is the final character, so the output is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << what << ": " << r.out;
}

TEST_F(StatusCli, StatuslineRecordsReadingsCostAndSample) {
  // A sample file left with wider permissions is narrowed.
  testing::write_file(sb.data() / "last_statusline.json", "{}");
  // Starts the sample file at 0644 so the check below shows the hook narrows it to 0600.
  fs::permissions(sb.data() / "last_statusline.json", fs::perms(0644));

  auto r = statusline(hook_input(42, 18));
  expect_one_line(r, "first run");
  EXPECT_EQ(r.out, "5h 42%→70% 2h00m · 7d 18%→42% 4d00h\n");
  // One sample per window: 5h and 7d.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM limit_samples WHERE provider = 'claude' AND source = 'statusline'"),
      2);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM cost_samples WHERE session = 's1-secret-session' AND cost = 1.5"),
      1);

  const fs::path sample = sb.data() / "last_statusline.json";
  struct stat info {};
  ASSERT_EQ(::stat(sample.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text = testing::read_file(sample);
  auto j = json::parse(text);
  ASSERT_TRUE(j);
  std::vector<std::string> members;
  for (const auto& item : j->items()) members.push_back(item.key());
  // The saved sample keeps only these members in this order; keys lists the input's top-level key
  // names, not their values.
  EXPECT_EQ(members, (std::vector<std::string>{"saved_at", "keys", "rate_limits", "cost"}));
  EXPECT_EQ((*j)["keys"],
            Json({"cost", "cwd", "model", "rate_limits", "session_id", "transcript_path"}));
  // Only total_cost_usd survives; total_duration_ms is dropped.
  EXPECT_EQ((*j)["cost"], Json({{"total_cost_usd", 1.5}}));
  EXPECT_EQ((*j)["rate_limits"]["five_hour"]["used_percentage"], 42);
  // No identifying value from the input reaches the file.
  for (const char* secret : {"s1-secret-session", "private-project", "s1.jsonl", "claude-x"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(StatusCli, StatuslineStaleEchoQuietAndEmptyInput) {
  expect_one_line(statusline(hook_input(42, 18)), "first");
  // An idle session reports an older, lower value for the same window: refused.
  auto quiet = statusline(hook_input(30, 18, 2.0), {"--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  // One cost row from the first run, one from the quiet run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cost_samples"), 2) << "--quiet still records the cost";
  // A minimum of 42 shows the 30 % reading never reached the table.
  EXPECT_EQ(count("SELECT MIN(used_pct) FROM limit_samples WHERE win = '5h'"), 42);
  // Nothing recorded without readings; the line shows what is stored.
  auto r = statusline("");
  expect_one_line(r, "empty input");
  EXPECT_EQ(r.out.rfind("5h 42%", 0), 0u) << r.out;
}

// Every input, however malformed, gives status 0 and one line: unparsable or missing readings give
// an empty line, a readable top level or window of the wrong type gives quelm: InputError.
TEST_F(StatusCli, StatuslineAnyInputGivesOneLine) {
  struct Case {
    std::string name, input, line;
  } cases[] = {
      {"empty", "", ""},
      {"not JSON", "{\"rate_limits\": ", ""},
      {"an array", "[1, 2, 3]", "quelm: InputError"},
      {"a string", "\"hello\"", "quelm: InputError"},
      {"null rate limits",
       R"({"rate_limits": null, "session_id": "x", "cost": {"total_cost_usd": 0}})", ""},
      {"rate limits as text", R"({"rate_limits": "soon"})", "quelm: InputError"},
      {"percentage as text", R"({"rate_limits": {"five_hour": {"used_percentage": "42"}}})",
       "quelm: InputError"},
      {"null percentage", R"({"rate_limits": {"five_hour": {"used_percentage": null}}})", ""},
      {"window as a list", R"({"rate_limits": {"five_hour": [42]}})", ""},
      {"cost as text, session as a number", R"({"session_id": 5, "cost": {"total_cost_usd": "3"}})",
       ""},
      {"huge", "{\"pad\": \"" + std::string(20 << 20, 'x') + "\"}", ""},
      {"deeply nested", std::string(200000, '[') + std::string(200000, ']'), ""},
      // Readings past the input bound are not taken: such input is not read.
      {"over the bound", hook_input(42, 18) + std::string(1 << 20, ' '), ""},
  };
  // Each case runs against the same store; the counts below confirm no case recorded anything,
  // including the one with a session and a cost.
  for (const auto& c : cases) {
    auto r = statusline(c.input);
    expect_one_line(r, c.name);
    EXPECT_EQ(r.out, c.line + "\n") << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM limit_samples"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cost_samples"), 0);
}

TEST_F(StatusCli, StatuslineWithCodexCapAndMarks) {
  {
    store::Store st = open();
    // 10 % to 95 % within 20 minutes projects past the display cap, so the line shows 999% and the
    // ⚠ mark.
    st.add_limit_sample("claude", "5h", now - 1200, 10, now + 4 * H + 60, "api");
    st.add_limit_sample("claude", "5h", now, 95, now + 4 * H + 60, "api");
    st.commit();
  }
  // With --with-codex but no Codex readings, the line matches the plain one.
  expect_one_line(statusline("{}", {"--with-codex"}), "no codex readings");
  EXPECT_EQ(statusline("{}", {"--with-codex"}).out, "5h 95%→999% 4h00m ⚠\n");
  {
    store::Store st = open();
    st.add_limit_sample("codex", "5h", now, 12, now + 3 * H, "rollout");
    st.add_limit_sample("codex", "7d", now, 30, now + 100 * H, "rollout");
    st.commit();
  }
  // cx shows the Codex 5h and 7d readings as 12%/30%.
  EXPECT_EQ(statusline("{}", {"--with-codex"}).out, "5h 95%→999% 4h00m · cx 12%/30% ⚠\n");
  // Without the flag Codex readings are left out.
  EXPECT_EQ(statusline("{}").out, "5h 95%→999% 4h00m ⚠\n");
  {
    // A full Codex window that bills credits is critical.
    store::Store st = open();
    // Timestamped one second after the 12 % reading so it is the newest Codex 5h sample.
    st.add_limit_sample("codex", "5h", now + 1, 100, now + 3 * H, "rollout");
    st.add_credit("codex", "has_credits", now, 1, "rollout");
    st.add_credit("codex", "balance", now, 20, "rollout");
    st.commit();
  }
  // 100 % with credits in use raises the mark from ⚠ to ‼.
  EXPECT_EQ(statusline("{}", {"--with-codex"}).out, "5h 95%→999% 4h00m · cx 100%/30% ‼\n");
}

TEST_F(StatusCli, StatuslineNamesDatabaseErrors) {
  {
    store::Store st = open();
    // Marks the database as one schema version newer than the program supports.
    st.conn().exec("PRAGMA user_version = 2");
  }
  // The hook still exits 0 with one line naming the error, while status fails with exit code 1 and
  // a full message.
  auto r = statusline(hook_input(42, 18));
  expect_one_line(r, "newer database");
  EXPECT_EQ(r.out, "quelm: SchemaTooNew\n");
  auto status = sb.run({"status", "--no-ingest"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_NE(status.err.find("has schema version 2; this quelm understands up to 1"),
            std::string::npos)
      << status.err;
}

// Another process holding the write lock neither holds the hook up nor
// loses its readings: the line comes from what the store holds, and the
// readings wait in the spool for the next writer.
TEST_F(StatusCli, StatuslineSpoolsItsReadingsWhileTheDatabaseIsLocked) {
  {
    store::Store st = open();
    st.add_limit_sample("claude", "5h", now - 600, 40, now + 2 * H + 60, "api");
  }
  {
    store::Store holder = open();
    // Writing without commit holds the write lock for the rest of this block.
    holder.kv_set("held", true);  // keeps the write lock until the end of this block
    auto t0 = std::chrono::steady_clock::now();
    auto r = statusline(hook_input(42, 18));
    // The hook must not wait out the lock; 5 s bounds the time it may take.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    expect_one_line(r, "locked database");
    // The line comes from the 40 % reading already stored, not from the 42 % input.
    EXPECT_EQ(r.out.rfind("5h 40%", 0), 0u) << r.out;
    EXPECT_TRUE(fs::exists(sb.data() / "quelm.db-spool"));
    // Only the earlier sample is in the table; the hook's readings went to the spool file.
    EXPECT_EQ(count("SELECT COUNT(*) FROM limit_samples"), 1);
  }
  // The next writer takes the spool in (its own readings repeat the spooled
  // ones within two minutes and are thinned).
  expect_one_line(statusline(hook_input(42, 18)), "after the lock");
  // Two statusline samples, 5h and 7d: the spooled pair merged and the repeated pair thinned away;
  // one 1.5 cost row likewise.
  EXPECT_EQ(count("SELECT COUNT(*) FROM limit_samples WHERE source = 'statusline'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cost_samples WHERE cost = 1.5"), 1);
}

TEST_F(StatusCli, StatusTableAndJson) {
  {
    store::Store st = open();
    // Thirteen Claude samples every 5 minutes over the last hour, rising from 86 % (m = 60, 92 -
    // 6) to 92 % now.
    for (int m = 60; m >= 0; m -= 5)
      st.add_limit_sample("claude", "5h", now - m * 60, 92 - m / 10.0, now + 2 * H, "api");
    // Codex goes from 90 % to 100 % in 30 minutes and has a credit balance, so its window is
    // critical with usage billed to credits.
    st.add_limit_sample("codex", "5h", now - 1800, 90, now + H, "rollout");
    st.add_limit_sample("codex", "5h", now, 100, now + H, "rollout");
    st.add_credit("codex", "has_credits", now, 1, "rollout");
    st.add_credit("codex", "balance", now, 12.5, "rollout");
    // 400 s ago reads as 6m ago and counts as the collector not running.
    st.kv_set("collector_heartbeat", now - 400);
    st.commit();
  }
  auto r = sb.run({"status", "--no-ingest"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = [&] {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(r.out.substr(start, nl - start));
    return out;
  }();
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0].rfind("window        used", 0), 0u);
  EXPECT_EQ(lines[1].rfind("claude/5h     ", 0), 0u);
  EXPECT_NE(lines[1].find(" 92%"), std::string::npos);
  EXPECT_EQ(lines[2].rfind("codex/5h      ", 0), 0u);
  // A full window has no time-to-limit, shown as a dash, followed by the critical flag.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 17), "     -  critical!");
  EXPECT_EQ(
      lines[3].rfind("  codex/5h [critical] limit reached: further usage is funded by credits", 0),
      0u)
      << lines[3];
  EXPECT_EQ(lines[4].rfind("  claude/5h [warn] ", 0), 0u) << lines[4];
  EXPECT_EQ(
      lines.back(),
      "  collector: NOT running (last heartbeat 6m ago): data has a gap -> `quelm daemon status`");
  // The child's output is a pipe, so no ANSI escape may appear.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour when output is not a terminal";

  auto j = sb.run({"status", "--no-ingest", "--json", "--poll-claude"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto arr = json::parse(j.out);
  ASSERT_TRUE(arr && arr->is_array()) << j.out;
  ASSERT_EQ(arr->size(), 2u);
  // Pretty-printed with two-space indentation, one object per window.
  EXPECT_EQ(j.out.substr(0, 6), "[\n  {\n");
  const Json& cx = (*arr)[1];
  EXPECT_EQ(cx["provider"], "codex");
  EXPECT_EQ(cx["level"], "critical");
  // At 100 % the pace is infinite, written as null because JSON has no infinity.
  EXPECT_TRUE(cx["pace"].is_null()) << "an infinite pace is written as null";
  EXPECT_GT(cx["rate"].get<double>(), 0);
  EXPECT_EQ(cx["overage"], Json({{"available", true}, {"detail", "credits balance 12.50"}}));
  // Members keep insertion order, provider first.
  EXPECT_EQ(cx.begin().key(), "provider");
}

TEST_F(StatusCli, StatusWithoutDataAndWithIngestion) {
  // Runs with ingestion on an empty sandbox: no samples, and the collector has never run.
  auto r = sb.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "no quota samples yet — run `quelm ingest`, install the statusline hook, or `quelm "
            "poll-claude`.\n  collector: never run (samples only accrue while `watch`/statusline "
            "run) -> `quelm daemon install`\n");
  auto j = sb.run({"status", "--json"});
  // With no windows, JSON output is an empty array.
  EXPECT_EQ(j.out, "[]\n");
}

TEST_F(StatusCli, TokensByModelProjectAndSession) {
  const std::string proj = (sb.home() / "code" / "proj-a").string();
  {
    store::Store st = open();
    auto row = [&](const char* id, double ago, const char* provider,
                   std::optional<std::string> session, const char* model, int64_t in, int64_t out) {
      store::TokenRow r;
      r.id = id;
      r.ts = now - ago;
      r.provider = provider;
      r.session = session;
      r.model = model;
      r.input = in;
      r.output = out;
      // Every row carries 1000 cache-read tokens, so the cache_r column counts rows: two Opus rows
      // show 2.0k.
      r.cache_read = 1000;
      return r;
    };
    // Project paths by row id; d's path shares proj's prefix but is a different project.
    store::MetaMap projects{
        {"a", proj}, {"b", proj}, {"c", "/srv/shared/tool"}, {"d", proj + "-old"}};
    st.upsert_tokens({row("a", 2400, "claude", "0123456789abcdef", "opus", 5000, 100),
                      row("b", 2 * H, "claude", std::nullopt, "opus", 70000, 100),
                      row("c", 60, "codex", "fedcba9876543210", "gpt-5", 300, 7),
                      row("d", 10 * H, "claude", std::nullopt, "old", 1, 1)},
                     &projects);
    st.commit();
  }
  auto model = sb.run({"tokens", "--no-ingest"});
  ASSERT_EQ(model.exit_code, 0) << model.err;
  // The default 5h window drops row d (10 h old): Opus is 5000 + 70000 = 75.0k input, 200 output,
  // 77.2k total; Codex is 300 + 1000 + 7 = 1307, shown as 1.3k.
  EXPECT_EQ(model.out,
            "tokens by model, last 5h\n"
            "provider model                           input  cache_r  cache_w   output    total\n"
            "claude   opus                            75.0k     2.0k        0      200    77.2k\n"
            "codex    gpt-5                             300     1.0k        0        7     1.3k\n");

  auto project = sb.run({"tokens", "--no-ingest", "--by", "project", "--top", "1"});
  // Paths under the sandbox home are shown with ~.
  EXPECT_NE(project.out.find("\nclaude   ~/code/proj-a      "), std::string::npos) << project.out;
  EXPECT_EQ(project.out.find("/srv/shared/tool"), std::string::npos) << "--top 1 keeps one row";

  auto session = sb.run({"tokens", "--no-ingest", "--by", "session", "--hours", "24"});
  EXPECT_EQ(session.out.rfind("tokens by session, last 24h\n", 0), 0u) << session.out;
  // A row without a session shows ?, followed by the project's last path component.
  EXPECT_NE(session.out.find("\nclaude   ? proj-a-old "), std::string::npos) << session.out;
  // Session ids are cut to their first 8 characters.
  EXPECT_NE(session.out.find("\nclaude   01234567 proj-a "), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("\ncodex    fedcba98 tool "), std::string::npos) << session.out;

  auto half = sb.run({"tokens", "--no-ingest", "--hours", "0.5", "--by", "project"});
  EXPECT_EQ(half.out.rfind("tokens by project, last 0.5h\n", 0), 0u) << half.out;
  // 0.5 h keeps only row c (60 s old); row a at 40 minutes is outside.
  EXPECT_EQ(half.out.find("proj-a"), std::string::npos) << "only the last 30 minutes";

  // 0.001 h is 3.6 s, too short for any row, even after ingestion.
  auto none = sb.run({"tokens", "--hours", "0.001"});
  EXPECT_EQ(none.out, "tokens by model, last 0.001h: no token events\n");
}

TEST_F(StatusCli, InstallHintNamesThisProgram) {
  auto r = sb.run({"install-hint", "--with-codex"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The suggested command names the resolved path of the binary under test.
  const std::string exe = fs::canonical(testing::quelm_bin()).string();
  EXPECT_EQ(r.out,
            "Add to ~/.claude/settings.json (merge with existing keys):\n\n"
            "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"" +
                exe +
                " statusline --with-codex\",\n    \"refreshInterval\": 60\n  }\n}\n\n"
                "DB location: " +
                sb.db().string() + "\n");
}

}  // namespace
}  // namespace quelm
