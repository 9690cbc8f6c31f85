/*
 * Exercises the thread listing over temporary transcript folders. locate summarises one session,
 * overview groups recent sessions into projects, and conversation returns a session's messages.
 * Helpers read file tails, clip text, build resume commands and app links, and probe writer locks.
 * ThreadsTest points HOME, CODEX_HOME and the Roots at a temporary folder and writes JSON-lines
 * files with the thread_logs helpers, so every case is built from files alone. Summaries take
 * their state from the age and kind of the newest lines, from live registry entries and from
 * lifecycle events. overview reuses cached parses until a file changes.
 */
#include "quelm/threads/threads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "quelm/base/files.hpp"
#include "quelm/base/util.hpp"
#include "quelm/threads/links.hpp"
#include "quelm/threads/tails.hpp"
#include "testing.hpp"
#include "thread_logs.hpp"

namespace quelm::threads {
namespace {

namespace fs = std::filesystem;
using namespace testing::logs;

// Three valid lower-case UUIDs used as session ids; some tests derive bad ids from them.
const std::string A = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string C = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

class ThreadsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // HOME and CODEX_HOME point into the temporary folder, so anything that reads them, such as the
  // writer-lock probe below, only sees test files.
  testing::EnvGuard env{{"HOME", (dir / "home").string()},
                        {"CODEX_HOME", (dir / "codex-home").string()}};
  // The transcript folder, the two rollout folders in search order, and the registry folder, all
  // under dir, which is declared first.
  Roots roots{dir / "claude", {dir / "sessions", dir / "archived"}, dir / "registry"};
  // Whole seconds, so every expected value such as now - 40 is an integer.
  const double now = std::floor(util::now());

  fs::path transcript(const std::string& id, const std::vector<std::string>& lines,
                      const std::string& folder = "proj") {
    // Transcripts go under roots.claude/<folder>/<id>.jsonl. The folder argument lets a test put
    // one under a subagents path.
    fs::path p = roots.claude / folder / (id + ".jsonl");
    write(p, lines);
    return p;
  }
  fs::path rollout(const std::string& id, const std::vector<std::string>& lines) {
    // Rollouts are written only under the first rollout root, two folders deep, with the id ending
    // the file name.
    fs::path p = roots.codex[0] / "2026" / "12" / ("rollout-2026-12-17T07-00-00-" + id + ".jsonl");
    write(p, lines);
    return p;
  }
  static void write(const fs::path& p, const std::vector<std::string>& lines) {
    fs::create_directories(p.parent_path());
    std::string text;
    // Every line gets its own "\n", so files always end with a line break.
    for (const auto& l : lines) text += l + "\n";
    testing::write_file(p, text);
  }
  Json summary(const std::string& provider, const std::string& id) {
    return locate(provider, id, now, roots);
  }
  Json quiet_overview(OverviewOptions o = {}) {
    // Git info is turned off for every overview, so results depend on the transcript files alone.
    o.git = false;
    return overview(now, roots, o);
  }
};

TEST_F(ThreadsTest, StateFollowsTheAgeOfTheNewestLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* state;
  };
  const std::string cwd = "/work/app";
  const Json bash = tool_use("Bash", {{"command", "make"}});
  // These cases pin the boundaries. A tool call 500 s old is working, but at 601 s it is waiting.
  // A plain reply stays waiting at 21600 s and goes idle at 21601. A prompt newer than the reply
  // is idle at 700 s.
  std::vector<Case> cases = {
      {"activity 60 s ago",
       {claude_prompt(A, cwd, now - 100, "build it"), claude_reply(A, cwd, now - 60, "done")},
       "working"},
      {"a tool call 500 s ago",
       {claude_prompt(A, cwd, now - 900, "build it"), claude_reply(A, cwd, now - 700, "ok"),
        claude_reply(A, cwd, now - 500, bash)},
       "working"},
      {"a tool call 601 s ago, reply newer than the prompt",
       {claude_prompt(A, cwd, now - 900, "build it"), claude_reply(A, cwd, now - 700, "ok"),
        claude_reply(A, cwd, now - 601, bash)},
       "waiting"},
      {"a prompt newer than the reply, 700 s ago",
       {claude_reply(A, cwd, now - 900, "ok"), claude_prompt(A, cwd, now - 700, "and now?")},
       "idle"},
      {"a reply 21601 s ago",
       {claude_prompt(A, cwd, now - 30000, "build it"), claude_reply(A, cwd, now - 21601, "ok")},
       "idle"},
      {"a reply 21600 s ago",
       {claude_prompt(A, cwd, now - 30000, "build it"), claude_reply(A, cwd, now - 21600, "ok")},
       "waiting"},
  };
  for (const auto& c : cases) {
    // Cleared each round, so A has exactly one transcript per case.
    fs::remove_all(roots.claude);
    transcript(A, c.lines);
    Json s = summary("claude", A);
    ASSERT_TRUE(s.is_object()) << c.name;
    EXPECT_EQ(s["state"], c.state) << c.name;
  }
}

TEST_F(ThreadsTest, ALiveBusyProcessMakesAThreadWorkingAndADeadOneIsIgnored) {
  const std::string cwd = "/work/app";
  transcript(A, {claude_prompt(A, cwd, now - 4000, "go"), claude_reply(A, cwd, now - 3600, "ok")});
  transcript(B, {claude_prompt(B, cwd, now - 4000, "go"), claude_reply(B, cwd, now - 3600, "ok")});
  transcript(C, {claude_prompt(C, cwd, now - 4000, "go"), claude_reply(C, cwd, now - 3600, "ok")});
  // A process that has ended: its pid is reaped and free.
  pid_t gone = fork();
  // The child exits at once and waitpid reaps it, so gone is the pid of a process that no longer
  // runs.
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  fs::create_directories(roots.claude_sessions);
  auto reg = [&](const std::string& name, const Json& v) {
    testing::write_file(roots.claude_sessions / name, v.dump());
  };
  // The test process itself serves as a live, busy owner, so getpid() is alive for the whole test.
  reg("1.json", {{"pid", getpid()}, {"sessionId", A}, {"status", "busy"}, {"kind", "interactive"}});
  reg("2.json", {{"pid", gone}, {"sessionId", B}, {"status", "busy"}, {"kind", "interactive"}});
  // Numbers that would name process groups, and broken files, are skipped.
  reg("3.json", {{"pid", 0}, {"sessionId", C}, {"status", "busy"}});
  reg("4.json", {{"pid", -1}, {"sessionId", C}, {"status", "busy"}});
  reg("5.json", {{"pid", 1.5}, {"sessionId", C}, {"status", "busy"}});
  testing::write_file(roots.claude_sessions / "6.json", "{not json");
  // 7.json has a live pid but no sessionId, so it cannot be keyed and is dropped.
  reg("7.json", {{"pid", getpid()}, {"status", "busy"}});

  // live_sessions keys each accepted entry by its sessionId, keeping pid, status and kind. Only
  // A's entry passes every check.
  Json live = live_sessions(roots.claude_sessions);
  EXPECT_EQ(live, (Json{{A, {{"pid", getpid()}, {"status", "busy"}, {"kind", "interactive"}}}}));
  Json a = summary("claude", A);
  // A's reply is 3600 s old and would be "waiting" alone; the busy live entry makes it working.
  EXPECT_EQ(a["state"], "working");
  EXPECT_EQ(a["live"]["pid"], getpid());
  // B has the same age but a dead pid, so it gets no live field and stays waiting.
  EXPECT_EQ(summary("claude", B)["state"], "waiting");
  EXPECT_TRUE(summary("claude", B)["live"].is_null());
  // None of C's entries were accepted, so C is judged by age alone.
  EXPECT_EQ(summary("claude", C)["state"], "waiting");
}

TEST_F(ThreadsTest, CodexLifecycleEventsAndTheFirstLine) {
  const std::string cwd = "/work/svc";
  // The newest lifecycle event ends the turn: not open, so 300 s later it waits.
  rollout(A, {codex_meta(A, cwd, now - 1000, "vscode", "codex_vscode"),
              codex("turn_context", now - 990, {{"cwd", cwd}, {"model", "gpt-5-codex"}}),
              codex_event("task_started", now - 990),
              codex_message("user", "<environment_context>cwd</environment_context>", now - 989),
              codex_message("user", "fix the flaky test", now - 988),
              codex_event("task_complete", now - 300, {{"last_agent_message", "Fixed it."}}),
              codex_event("turn_aborted", now - 300)});
  Json a = summary("codex", A);
  EXPECT_EQ(a["state"], "waiting");
  // The environment_context line is harness text, so the prompt is the next user message.
  EXPECT_EQ(a["prompt"], "fix the flaky test");
  // The reply comes from task_complete's last_agent_message, although turn_aborted shares its
  // timestamp.
  EXPECT_EQ(a["reply"], "Fixed it.");
  EXPECT_EQ(a["model"], "gpt-5-codex");
  EXPECT_EQ(a["origin"], "desktop");
  EXPECT_EQ(a["open_url"], "codex://threads/" + A);
  // A plain folder is not quoted; the quoting cases appear in ResumeCommandsQuoteTheFolder.
  EXPECT_EQ(a["resume_cmd"], "cd /work/svc && codex resume " + A);

  // A started turn 300 s ago is open: working. The id and folder come from
  // the first line when the tail has no meta line; a CLI thread has no app link.
  std::vector<std::string> lines = {codex_meta(B, cwd, now - 5000)};
  lines.emplace_back(300000, ' ');  // pushes the meta line out of the first tail
  lines.push_back(codex_message("user", "add a cache", now - 400));
  lines.push_back(codex_message("assistant", "Working on it.", now - 350));
  lines.push_back(codex_event("task_started", now - 300));
  rollout(B, lines);
  Json b = summary("codex", B);
  EXPECT_EQ(b["state"], "working");
  EXPECT_EQ(b["session"], B);
  // B's session and cwd can only come from the meta line, which first_line still reads.
  EXPECT_EQ(b["cwd"], cwd);
  EXPECT_EQ(b["origin"], "cli");
  EXPECT_TRUE(b["open_url"].is_null());
}

TEST_F(ThreadsTest, HarnessInsertionsAreNotPrompts) {
  const std::string cwd = "/work/app";
  transcript(A, {claude_prompt(A, cwd, now - 500, "rename the config loader"),
                 claude_reply(A, cwd, now - 400, "Renamed."),
                 claude_prompt(A, cwd, now - 300, "<command-name>/clear</command-name>"),
                 claude_prompt(A, cwd, now - 299, "Caveat: the messages below were generated"),
                 claude_prompt(A, cwd, now - 298, "meta text", {{"isMeta", true}}),
                 claude_prompt(A, cwd, now - 297, "a side task", {{"isSidechain", true}}),
                 claude_prompt(A, cwd, now - 296,
                               Json::array({{{"type", "text"}, {"text", "  "}},
                                            {{"type", "tool_result"}, {"content", "x"}}}))});
  // Every later user line is harness insertion: a slash command, a caveat, an isMeta line, a
  // sidechain line, and a block list with blank text and a tool result. So prompt and reply stay
  // at the first exchange.
  Json a = summary("claude", A);
  EXPECT_EQ(a["prompt"], "rename the config loader");
  EXPECT_EQ(a["reply"], "Renamed.");

  // A thread with neither a prompt nor a reply in its tail is not listed,
  // and a transcript under "subagents" never is.
  transcript(B, {claude_prompt(B, cwd, now - 10, "<system-reminder>x</system-reminder>")});
  transcript(C, {claude_prompt(C, cwd, now - 10, "sub task"), claude_reply(C, cwd, now - 5, "ok")},
             "proj/" + A + "/subagents");
  // One project with one thread: B has only a system-reminder, and C sits under subagents.
  Json o = quiet_overview();
  ASSERT_EQ(o["projects"].size(), 1u);
  ASSERT_EQ(o["projects"][0]["threads"].size(), 1u);
  EXPECT_EQ(o["projects"][0]["threads"][0]["session"], A);
}

TEST_F(ThreadsTest, ProjectsGroupWorktreesAndAreLimited) {
  // Six projects, one active a minute after another; the repository's
  // worktree groups with the repository.
  for (int i = 0; i < 6; ++i) {
    // Each project i is active i minutes before p0, so the order is p0 to p4. p5 is the oldest and
    // falls past the default limit of five, which sets "more".
    std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    std::string cwd = "/work/p" + std::to_string(i) + "/";
    transcript(id, {claude_prompt(id, cwd, now - 1000 - i * 60, "task"),
                    claude_reply(id, cwd, now - 900 - i * 60, "ok")});
  }
  // This worktree path groups under /work/p0. Its entrypoint "claude-desktop" yields origin
  // "desktop" and an app link.
  transcript(A, {claude_prompt(A, "/work/p0/.claude/worktrees/x", now - 50, "in a worktree"),
                 claude_reply(A, "/work/p0/.claude/worktrees/x", now - 40, "ok", "claude-opus-4",
                              nullptr, {{"entrypoint", "claude-desktop"}})});
  Json o = quiet_overview();
  EXPECT_TRUE(o["more"]);
  EXPECT_EQ(o["lookback_h"], 72.0);
  ASSERT_EQ(o["projects"].size(), 5u);
  const Json& g = o["projects"][0];
  // The transcript cwd "/work/p0/" loses its trailing slash in the project key.
  EXPECT_EQ(g["project"], "/work/p0");
  EXPECT_EQ(g["name"], "p0");
  // Only A counts as working, with its reply 40 s ago. p0's own thread last replied 900 s ago.
  EXPECT_EQ(g["working"], 1);
  ASSERT_EQ(g["threads"].size(), 2u);
  // Threads are newest first, and the project's last_ts is its newest thread's.
  const Json& t = g["threads"][0];
  EXPECT_EQ(t["session"], A);
  EXPECT_EQ(t["origin"], "desktop");
  EXPECT_EQ(t["open_url"], "claude://resume?session=" + A);
  EXPECT_EQ(t["model"], "claude-opus-4");
  EXPECT_EQ(g["last_ts"], now - 40);
  // The summary's keys, in order.
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "session", "project", "live", "origin",
                                            "open_url", "resume_cmd", "cwd", "branch", "title",
                                            "model", "state", "last_ts", "prompt", "prompt_ts",
                                            "reply", "reply_ts"}));
  std::vector<std::string> names;
  for (const Json& p : o["projects"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));

  OverviewOptions narrow;
  narrow.projects = 1;
  narrow.per_project = 1;
  Json one = quiet_overview(narrow);
  ASSERT_EQ(one["projects"].size(), 1u);
  EXPECT_EQ(one["projects"][0]["threads"].size(), 1u);

  // Files older than the look-back are not listed.
  OverviewOptions recent;
  recent.lookback_h = 0.5;
  // Only the six "00000000-" files get an mtime an hour back, past the half-hour look-back. Just
  // A's project remains, with nothing beyond the limit.
  for (auto& e : fs::recursive_directory_iterator(roots.claude))
    if (e.is_regular_file() && e.path().filename().string().rfind("00000000-", 0) == 0)
      testing::set_mtime(e.path(), now - 3600);
  Json r = quiet_overview(recent);
  ASSERT_EQ(r["projects"].size(), 1u);
  EXPECT_FALSE(r["more"]);
}

TEST_F(ThreadsTest, TextIsCleanedAndCut) {
  // Lines are trimmed, "\r\n" and "\r" become "\n", and the four line ends between c and d
  // collapse to one blank line.
  EXPECT_EQ(clip("  a  \r\nb\t\rc\n\n\n\nd  ", 100), "a\nb\nc\n\nd");
  std::string reply(4100, 'x');
  std::string cut = clip(reply, REPLY_MAX);
  // 4100 x become the first 4000 plus "…". Below, the first four characters of "ééé éé" are "ééé
  // ", whose space is dropped before the ellipsis.
  EXPECT_EQ(cut, std::string(4000, 'x') + "…");
  // Characters, not bytes, and no white space before the ellipsis.
  EXPECT_EQ(clip("ééé éé", 4), "ééé…");
  transcript(A, {claude_prompt(A, "/w", now - 100, std::string(1300, 'p')),
                 claude_reply(A, "/w", now - 90, reply)});
  Json a = summary("claude", A);
  // Prompts are cut at 1200 characters, replies at REPLY_MAX.
  EXPECT_EQ(a["prompt"], std::string(1200, 'p') + "…");
  EXPECT_EQ(a["reply"], cut);
}

TEST_F(ThreadsTest, TailsSplitLinesAndDropACutFirstLine) {
  fs::path p = dir / "t.jsonl";
  // 27 bytes: "first\r\n" 7, "second\r" 7, "third\n" 6, "\n" 1, "fourth" 6. All three line-end
  // forms split lines, and the empty line stays.
  testing::write_file(p, "first\r\nsecond\rthird\n\nfourth");
  // The size is 27 and the limit 1000, so the whole file is read and whole is true.
  auto whole = read_tail(p.string(), 27, 1000);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->whole);
  EXPECT_EQ(whole->lines, (std::vector<std::string>{"first", "second", "third", "", "fourth"}));
  // Starting inside "third": its cut start is dropped; bytes past the size
  // given are left for the next read.
  testing::append_file(p, " and more");
  // The last 10 of the first 27 bytes start at byte 17: "rd\n\nfourth". "rd" is the cut end of
  // "third" and is dropped. The 9 appended bytes lie past 27 and are not read.
  auto tail = read_tail(p.string(), 27, 10);
  ASSERT_TRUE(tail);
  EXPECT_FALSE(tail->whole);
  EXPECT_EQ(tail->lines, (std::vector<std::string>{"", "fourth"}));
  // A missing file gives nullopt rather than empty lines.
  EXPECT_FALSE(read_tail((dir / "missing").string(), 10, 10));

  // A first line is read across pieces, up to its limit.
  std::string meta(100000, 'm');
  testing::write_file(p, meta + "\nrest\n");
  // A 100000-character line is still returned whole.
  EXPECT_EQ(first_line(p.string()), meta);
  testing::write_file(p, "no line end");
  EXPECT_EQ(first_line(p.string()), "no line end");
  testing::write_file(p, std::string(FIRST_LINE_MAX, 'x') + "\n");
  // A line of exactly FIRST_LINE_MAX characters already exceeds the limit and gives nullopt.
  EXPECT_EQ(first_line(p.string()), std::nullopt);
}

TEST_F(ThreadsTest, ResumeCommandsQuoteTheFolder) {
  // The folder is single-quoted. An inner quote becomes '"'"': close the quotes, add a
  // double-quoted quote, then reopen.
  EXPECT_EQ(resume_cmd("claude", A, "/tmp/my project"),
            "cd '/tmp/my project' && claude --resume " + A);
  EXPECT_EQ(resume_cmd("claude", A, "/tmp/it's"), "cd '/tmp/it'\"'\"'s' && claude --resume " + A);
  EXPECT_EQ(resume_cmd("codex", A, std::nullopt), "codex resume " + A);
  // An id that is not a UUID, or an unknown provider, gives no command at all; with no folder, the
  // "cd" part is left out.
  EXPECT_EQ(resume_cmd("claude", "../../etc; rm -rf ~", "/tmp"), std::nullopt);
  EXPECT_EQ(resume_cmd("other", A, "/tmp"), std::nullopt);
}

TEST_F(ThreadsTest, ThreadIdsMustBePlainUuids) {
  // Ids are 8-4-4-4-12 hex digits in either case. The bad list covers a short id, missing dashes,
  // a non-hex "g", dashes only, a trailing space and an underscore.
  EXPECT_TRUE(valid_id(A));
  EXPECT_TRUE(valid_id("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  for (const char* bad :
       {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950g", "------------------------------------",
        "0f8fad5b-d9cb-469f-a165-70867728950e ", "0f8fad5b_d9cb-469f-a165-70867728950e"})
    EXPECT_FALSE(valid_id(bad)) << bad;
  EXPECT_EQ(app_url("claude", A), "claude://resume?session=" + A);
  EXPECT_EQ(app_url("codex", A), "codex://threads/" + A);
  EXPECT_EQ(app_url("claude", std::string(36, '-')), std::nullopt);
  EXPECT_EQ(app_url("cursor", A), std::nullopt);
  // An id with a path part is refused before any file is looked up.
  EXPECT_TRUE(locate("claude", "../" + A, now, roots).is_null());
}

// A prompt beyond the first tail is found by widening it; one beyond the
// widest tail is not read at all.
TEST_F(ThreadsTest, WideningTailsFindsAnOlderPromptInALargeFile) {
  const std::string cwd = "/work/big";
  // Each filler line is about 1 KB, a Read call with a 1000-character path, and all filler lines
  // share the timestamp now - 200.
  const std::string filler =
      claude_reply(A, cwd, now - 200, tool_use("Read", {{"file_path", std::string(1000, 'f')}}));
  std::vector<std::string> lines;
  lines.push_back(claude_prompt(A, cwd, now - 7200, "the first prompt, never read"));
  lines.push_back(claude_reply(A, cwd, now - 7100, "first reply"));
  // 17 MB, then the latest prompt, then 3 MB of tool calls: 20 MB in all.
  for (size_t bytes = 0; bytes < 17'000'000; bytes += filler.size() + 1) lines.push_back(filler);
  lines.push_back(claude_prompt(A, cwd, now - 300, "the latest prompt"));
  lines.push_back(claude_reply(A, cwd, now - 290, "on it"));
  for (size_t bytes = 0; bytes < 3'000'000; bytes += filler.size() + 1) lines.push_back(filler);
  fs::path p = transcript(A, lines);
  ASSERT_GT(fs::file_size(p), 20'000'000u);
  // Given the file's full size, parse_file reads from the end.
  Parsed parsed = parse_file("claude", p.string(), static_cast<int64_t>(fs::file_size(p)));
  EXPECT_EQ(parsed.user, "the latest prompt");
  EXPECT_EQ(parsed.reply, "on it");
  // last_ts comes from the newest filler line, not from the prompt.
  EXPECT_EQ(parsed.last_ts, now - 200);
  // The newest line is a tool call, and the thread is expected to count as open.
  EXPECT_TRUE(parsed.open);

  // Only tool calls in the last 8 MiB: no prompt is found, and the reply
  // alone lists the thread.
  lines.clear();
  lines.push_back(claude_prompt(B, cwd, now - 7200, "too far back"));
  lines.push_back(claude_reply(B, cwd, now - 7100, "a reply too far back"));
  const std::string b_filler =
      claude_reply(B, cwd, now - 200, tool_use("Read", {{"file_path", std::string(1000, 'f')}}));
  // About 9 MB of filler pushes B's prompt and reply out of every tail that is read.
  for (size_t bytes = 0; bytes < 9'000'000; bytes += b_filler.size() + 1) lines.push_back(b_filler);
  p = transcript(B, lines);
  parsed = parse_file("claude", p.string(), static_cast<int64_t>(fs::file_size(p)));
  EXPECT_FALSE(parsed.user);
  EXPECT_FALSE(parsed.reply);
  // The session id is still known, because every filler line carries it.
  EXPECT_EQ(parsed.session, B);
}

TEST_F(ThreadsTest, TheCacheParsesOnlyChangedFilesAndForgetsUnlistedOnes) {
  const std::string cwd = "/work/app";
  fs::path a = transcript(
      A, {claude_prompt(A, cwd, now - 100, "one"), claude_reply(A, cwd, now - 90, "ok")});
  fs::path b = transcript(
      B, {claude_prompt(B, cwd, now - 100, "two"), claude_reply(B, cwd, now - 90, "ok")});
  quiet_overview();
  // Parse counts are read as differences from before, not as absolute numbers.
  uint64_t before = cache_stats().parses;
  Json again = quiet_overview();
  EXPECT_EQ(cache_stats().parses, before);
  EXPECT_EQ(again["projects"][0]["threads"].size(), 2u);

  // Only a changed, so exactly one file is parsed again and its newest prompt is "three".
  testing::append_file(a, claude_prompt(A, cwd, now - 10, "three") + "\n");
  Json changed = quiet_overview();
  EXPECT_EQ(cache_stats().parses, before + 1);
  EXPECT_EQ(changed["projects"][0]["threads"][0]["prompt"], "three");
  EXPECT_EQ(cache_stats().entries, 2u);

  // Once b is gone, the next overview drops its cache entry.
  fs::remove(b);
  quiet_overview();
  EXPECT_EQ(cache_stats().entries, 1u);
}

TEST_F(ThreadsTest, ConversationOfAClaudeThread) {
  const std::string cwd = "/work/app";
  // Context is input plus both cache counts, 50000 + 150000 + 50000 = 250000. The 10 output tokens
  // are not counted.
  Json usage = {{"input_tokens", 50000},
                {"cache_read_input_tokens", 150000},
                {"cache_creation_input_tokens", 50000},
                {"output_tokens", 10}};
  // The custom-title line supplies the title, and the line that is not JSON is skipped.
  transcript(A, {R"({"type":"custom-title","customTitle":"Loader work","sessionId":")" + A + "\"}",
                 "not json at all", claude_prompt(A, cwd, now - 500, "read the loader"),
                 claude_reply(A, cwd, now - 490,
                              Json::array({{{"type", "text"}, {"text", "Reading it."}},
                                           {{"type", "tool_use"},
                                            {"name", "Read"},
                                            {"input", {{"file_path", "/work/app/load.cpp"}}}},
                                           {{"type", "tool_use"},
                                            {"name", "Bash"},
                                            {"input", {{"command", "make\n&& make test"}}}},
                                           {{"type", "tool_use"},
                                            {"name", " TodoWrite "},
                                            {"input", {{"todos", Json::array()}}}}}),
                              "claude-sonnet-4-5", usage),
                 claude_prompt(A, cwd, now - 480, tool_result("file text")),
                 claude_reply(A, cwd, now - 470, "side", "claude-sonnet-4-5", nullptr,
                              {{"isSidechain", true}}),
                 claude_reply(A, cwd, now - 460, "The loader reads two files.")});
  // A limit of 40 keeps all six messages; the call below with 2 keeps only the last two.
  Json c = conversation("claude", A, now, roots, 40, false);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["title"], "Loader work");
  std::vector<std::pair<std::string, std::string>> got;
  for (const Json& m : c["messages"]) got.emplace_back(m["role"], m["text"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"user", "read the loader"},
                     {"assistant", "Reading it."},
                     {"tool", "Read /work/app/load.cpp"},
                     {"tool", "Bash make && make test"},
                     {"tool", "TodoWrite"},
                     {"assistant", "The loader reads two files."}}));
  EXPECT_EQ(c["messages"][0]["ts"], now - 500);
  // 250000 tokens outgrow the ordinary window.
  EXPECT_EQ(c["ctx"], (Json{{"tokens", 250000.0}, {"window", 1000000.0}, {"compactable", true}}));

  Json last2 = conversation("claude", A, now, roots, 2, false);
  ASSERT_EQ(last2["messages"].size(), 2u);
  EXPECT_EQ(last2["messages"][1]["text"], "The loader reads two files.");
  // B has no transcript and A has no rollout, so both give null.
  EXPECT_TRUE(conversation("claude", B, now, roots).is_null());
  EXPECT_TRUE(conversation("codex", A, now, roots).is_null());
}

TEST_F(ThreadsTest, ConversationOfACodexThread) {
  const std::string cwd = "/work/svc";
  rollout(A, {codex_meta(A, cwd, now - 1000),
              codex("turn_context", now - 990, {{"cwd", cwd}, {"model", "gpt-5"}}),
              codex_message("user", "run the tests", now - 980),
              codex_call("shell", R"({"command":["cargo","test"]})", now - 970),
              codex("response_item", now - 960,
                    {{"type", "custom_tool_call"},
                     {"name", "apply_patch"},
                     {"input", "*** Begin Patch\n*** Update File: a.rs"}}),
              codex_tokens(0, 272000, now - 955), codex_tokens(64000, 272000, now - 950),
              codex_tokens(70000, 0, now - 945),
              codex_message("assistant", "All 12 tests pass.", now - 940)});
  // The shell arguments' command array is joined with spaces, and the patch input's line break
  // becomes a space.
  Json c = conversation("codex", A, now, roots, 40, false);
  ASSERT_TRUE(c.is_object());
  std::vector<std::string> texts;
  for (const Json& m : c["messages"]) texts.push_back(m["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"run the tests", "shell cargo test",
                                             "apply_patch *** Begin Patch *** Update File: a.rs",
                                             "All 12 tests pass."}));
  // Of the three token reports, the expected one is 64000 in 272000. The last report, whose second
  // argument is 0, does not replace it.
  EXPECT_EQ(c["ctx"], (Json{{"tokens", 64000.0}, {"window", 272000.0}, {"compactable", false}}));
  // The model comes from turn_context.
  EXPECT_EQ(c["model"], "gpt-5");
}

TEST_F(ThreadsTest, ContextWindowFollowsTheModelAndTheTokens) {
  // A "[1m]" suffix gives the large window whatever the tokens. For a plain model, 250000 tokens
  // switch to it while 200000 keeps the ordinary one.
  EXPECT_EQ(ctx_window(std::string("claude-opus-4-6[1m]")), CTX_WINDOW_1M);
  EXPECT_EQ(ctx_window(std::string("claude-sonnet-4-5"), 250000), CTX_WINDOW_1M);
  EXPECT_EQ(ctx_window(std::string("claude-sonnet-4-5"), 200000), CTX_WINDOW);
  EXPECT_EQ(ctx_window(std::nullopt), CTX_WINDOW);
}

TEST_F(ThreadsTest, ToolSummaries) {
  struct Case {
    Json input;
    std::string summary;
  };
  // command beats description, and an empty command falls back to path. An array cmd is joined
  // with spaces. A string is read as JSON first; otherwise its line break becomes a space. Output
  // is cut at 140 characters with no ellipsis. Unknown keys or a non-object give "".
  std::vector<Case> cases = {
      {{{"description", "d"}, {"command", "ls -la"}}, "ls -la"},
      {{{"command", ""}, {"path", "src/"}}, "src/"},
      {{{"cmd", Json::array({"git", "status"})}}, "git status"},
      {R"({"pattern":"TODO"})", "TODO"},
      {"not json\nat all", "not json at all"},
      {std::string(200, 'z'), std::string(140, 'z')},
      {{{"command", std::string(150, 'c')}}, std::string(140, 'c')},
      {{{"other", "x"}}, ""},
      {42, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(brief(c.input), c.summary) << c.input.dump();
}

TEST_F(ThreadsTest, CodexWriterLockIsProbedNotKept) {
  fs::path locks = dir / "codex-home" / "thread-writer-locks";
  fs::create_directories(locks);
  // With no lock file at all, the thread is not open.
  EXPECT_FALSE(codex_thread_open(A));  // no lock file
  testing::write_file(locks / (A + ".lock"), "");
  EXPECT_FALSE(codex_thread_open(A));  // nobody holds it
  {
    // flock locks belong to an open file description. This separate open conflicts with the
    // probe's own open even within one process, so it acts as another writer.
    files::Fd holder(::open((locks / (A + ".lock")).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(codex_thread_open(A));
    // Upper case ids find the lower-case lock file.
    std::string upper = A;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(codex_thread_open(upper));
  }
  // Leaving the block closes holder, which releases its lock.
  EXPECT_FALSE(codex_thread_open(A));
  // The probe left no lock behind.
  files::Fd again(::open((locks / (A + ".lock")).c_str(), O_RDONLY | O_CLOEXEC));
  // Taking the lock here succeeds only because the probe released whatever it took.
  EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
  // An id with a path part is refused.
  EXPECT_FALSE(codex_thread_open("../" + A.substr(3)));
}

TEST_F(ThreadsTest, BranchesRideWithTheThreadTheyCameFrom) {
  const std::string cwd = "/work/app";
  transcript(A,
             {claude_prompt(A, cwd, now - 4000, "root"), claude_reply(A, cwd, now - 3900, "ok")});
  transcript(
      B, {claude_prompt(B, cwd, now - 100, "in the branch"), claude_reply(B, cwd, now - 50, "ok")});
  transcript(C, {claude_prompt(C, "/work/other", now - 60, "lone"),
                 claude_reply(C, "/work/other", now - 30, "ok")});
  OverviewOptions o;
  // Maps root A to its fork B with creation time 1234. The second entry names a root with no
  // transcript, so C is listed alone and marked fork_of it.
  o.branches[A] = BranchEntry{B, 1234.0};
  o.branches["3f2504e0-4f89-41d3-9a0c-0305e82c3301"] = BranchEntry{C, 99.0};
  Json v = quiet_overview(o);
  // The test does not fix project order, so each project is picked by its path.
  ASSERT_EQ(v["projects"].size(), 2u);
  // The branch's activity lifts its thread; the branch is not listed twice.
  const Json& app =
      v["projects"][1]["project"] == "/work/app" ? v["projects"][1] : v["projects"][0];
  ASSERT_EQ(app["threads"].size(), 1u);
  EXPECT_EQ(app["threads"][0]["session"], A);
  EXPECT_EQ(app["threads"][0]["fork"]["session"], B);
  EXPECT_EQ(app["threads"][0]["fork"]["created"], 1234.0);
  // B's reply 50 s ago counts for A's entry: one working thread and last_ts now - 50, although A's
  // own reply is 3900 s old.
  EXPECT_EQ(app["working"], 1);
  EXPECT_EQ(app["last_ts"], now - 50);
  const Json& other =
      v["projects"][0]["project"] == "/work/other" ? v["projects"][0] : v["projects"][1];
  EXPECT_EQ(other["threads"][0]["fork_of"], "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
}

}  // namespace
}  // namespace quelm::threads
