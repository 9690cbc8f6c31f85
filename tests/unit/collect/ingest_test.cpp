/*
 * Exercises the two log readers, ingest_claude and ingest_codex, against a fresh store in a
 * temporary directory. The helpers build JSONL lines in each format, each test writes or appends
 * files under the fixture's roots, runs a pass, and reads the stored token rows back through
 * rows() in time order. The count a pass returns is the number of usage records it took in, merges
 * included, so it can exceed the number of new rows. Between passes the store keeps a per-file
 * offset and a state object, including head_len and head_hash, and the next pass resumes from
 * them.
 */
#include "quelm/collect/ingest.hpp"

#include <gtest/gtest.h>

#include "quelm/base/util.hpp"
#include "quelm/collect/log_files.hpp"
#include "testing.hpp"

namespace quelm::collect {
namespace {

namespace fs = std::filesystem;
using store::Store;

// Builds one newline-terminated assistant line with fixed input 10, cache read 100 and cache write
// 20. An empty msg_id or req leaves that key out. `extra` is pasted inside the usage object right
// after cache_creation_input_tokens, so it must begin with a comma.
std::string claude_line(const std::string& msg_id, const std::string& req, int out,
                        const std::string& ts, const std::string& extra = "",
                        const std::string& model = "claude-sonnet-4") {
  // The closing "}}}" ends the usage object, the message object and the line, in that order.
  return R"({"type":"assistant","timestamp":")" + ts + R"(","sessionId":"s1","cwd":"/work/repo",)" +
         (req.empty() ? "" : R"("requestId":")" + req + "\",") + R"("message":{)" +
         (msg_id.empty() ? "" : R"("id":")" + msg_id + "\",") + R"("model":")" + model +
         R"(","usage":{"input_tokens":10,"output_tokens":)" + std::to_string(out) +
         R"(,"cache_read_input_tokens":100,"cache_creation_input_tokens":20)" + extra + "}}}\n";
}

// Builds a token_count event with the running total and the last turn's input and cached counts.
// Output 7 and reasoning 3 are fixed. When `rl` is given it becomes the payload's rate_limits,
// placed after info.
std::string codex_token(const std::string& ts, long total, long input, long cached,
                        const std::string& rl = "") {
  return R"({"timestamp":")" + ts +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{)" +
         R"("total_token_usage":{"total_tokens":)" + std::to_string(total) +
         R"(},"last_token_usage":{)" + R"("input_tokens":)" + std::to_string(input) +
         R"(,"cached_input_tokens":)" + std::to_string(cached) +
         R"(,"output_tokens":7,"reasoning_output_tokens":3}})" +
         (rl.empty() ? "" : ",\"rate_limits\":" + rl) + "}}\n";
}

// Every turn_context line carries the same fixed timestamp. The model, cwd and turn id it sets are
// inherited by the token_count lines that follow it.
std::string turn_context(const std::string& model, const std::string& cwd,
                         const std::string& turn) {
  return R"({"timestamp":"2025-06-01T12:00:00Z","type":"turn_context","payload":{"model":")" +
         model + R"(","cwd":")" + cwd + R"(","turn_id":")" + turn + "\"}}\n";
}

// Builds a rate_limits object with a 300-minute primary window and a 10080-minute secondary one,
// which the tests query as "5h" and "7d". The credit balance is written as the string "12.5", and
// the tests expect latest_credit to read it back as the number 12.5.
std::string limits(double p5, double r5, double p7, double r7, const std::string& id = "") {
  return R"({)" + (id.empty() ? std::string() : "\"limit_id\":\"" + id + "\",") +
         R"("primary":{"used_percent":)" + std::to_string(p5) +
         R"(,"window_minutes":300,"resets_at":)" + std::to_string(r5) +
         R"(},"secondary":{"used_percent":)" + std::to_string(p7) +
         R"(,"window_minutes":10080,"resets_at":)" + std::to_string(r7) +
         R"(},"credits":{"has_credits":true,"unlimited":false,"balance":"12.5"}})";
}

// One stored event joined with its metadata. project and turn are optional because they come
// through a LEFT JOIN and are NULL when no event_meta row exists.
struct Row {
  std::string id;
  double ts;
  std::string session, model;
  int64_t input, output, cache_read, cache_write, reasoning;
  std::optional<std::string> project, turn;
};

// Rows are ordered by ts and then by id, so events with equal timestamps come back in id order.
// The expected id list in the rewrite test relies on this.
std::vector<Row> rows(Store& st) {
  std::vector<Row> out;
  auto s = st.conn().prepare(
      "SELECT t.id, ts, session, model, input, output, cache_read, cache_write, reasoning, "
      "project, turn "
      "FROM token_events t LEFT JOIN event_meta m USING (id) ORDER BY ts, t.id");
  while (s.step())
    out.push_back({s.col_text(0), s.col_double(1), s.col_text(2), s.col_text(3), s.col_int(4),
                   s.col_int(5), s.col_int(6), s.col_int(7), s.col_int(8), s.col_opt_text(9),
                   s.col_opt_text(10)});
  return out;
}

// dir is declared first because st, claude and codex are all built from it, and members are
// initialised in declaration order.
class IngestTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Store st{dir / "q.db"};
  fs::path claude = dir / "claude";
  fs::path codex = dir / "codex";
  // Clearing since_days removes the file-age window, so files are read whatever their mtime. The
  // symlink test shows that a set since_days skips files that are too old.
  Options all() const {
    Options o;
    o.since_days.reset();
    return o;
  }
};

// The three m1/r1 lines are streamed copies of one message and merge into a single row that ends
// with output 40, the largest value and not the last one (38). The user line, the <synthetic>
// model line and the malformed lines add no rows. The pass returns 3, one for each m1 line.
TEST_F(IngestTest, ClaudeStreamedLinesMergeAndPartialLinesWait) {
  auto f = claude / "proj" / "s1.jsonl";
  testing::write_file(f, claude_line("m1", "r1", 5, "2025-06-01T12:00:00Z") +
                             R"({"type":"user","message":{"content":"no usage here"}})"
                             "\n" +
                             claude_line("m1", "r1", 40, "2025-06-01T12:00:01Z") +
                             claude_line("m1", "r1", 38, "2025-06-01T12:00:02Z") +
                             claude_line("m2", "", 9, "2025-06-01T12:00:03Z", "", "<synthetic>") +
                             "{not json \"usage\"\n" + "[\"usage\"]\n" +
                             "{\"usage\": \"\xff\xfe\", \"message\": {\"usage\": {}}}\n");
  std::string partial = claude_line("m3", "r3", 1, "2025-06-01T12:01:00Z");
  // Only the first 30 bytes of the m3 line are written, with no newline, as a writer caught
  // mid-line would leave them.
  testing::append_file(f, partial.substr(0, 30));
  EXPECT_EQ(ingest_claude(st, claude, all()), 3);
  auto r = rows(st);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, "claude:m1:r1");
  EXPECT_EQ(r[0].output, 40);
  EXPECT_EQ(r[0].input, 10);
  EXPECT_EQ(r[0].cache_read, 100);
  EXPECT_EQ(r[0].cache_write, 20);
  EXPECT_EQ(r[0].project, "/work/repo");
  // 1748779200 is 2025-06-01T12:00:00Z in Unix seconds, the timestamp of the first streamed line.
  // The merged row keeps the earliest time, not 12:00:02.
  EXPECT_DOUBLE_EQ(r[0].ts, 1748779200.0);
  int64_t off = st.get_offset(f.string()).offset;
  // The stored offset stops at the start of the unfinished line, so the next pass reads that line
  // again in full.
  EXPECT_EQ(off, static_cast<int64_t>(fs::file_size(f) - 30));

  // Nothing new: the file is skipped; then the writer completes the line.
  EXPECT_EQ(ingest_claude(st, claude, all()), 0);
  // Once the newline arrives, the pass takes m3 in and the offset reaches the end of the file.
  testing::append_file(f, partial.substr(30));
  EXPECT_EQ(ingest_claude(st, claude, all()), 1);
  r = rows(st);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].id, "claude:m3:r3");
  EXPECT_EQ(st.get_offset(f.string()).offset, static_cast<int64_t>(fs::file_size(f)));
}

// A line without a message id gets the id "claude:<canonical path>:<byte offset>", which is offset
// 0 for the first line. A line without a request id gets "None" in that place. The file sits in a
// nested subagents folder, so files are found below the root at any depth.
TEST_F(IngestTest, ClaudeIdsWithoutMessageIdUseThePathAndOffset) {
  auto f = claude / "p" / "sub" / "subagents" / "agent-1.jsonl";
  std::string first = claude_line("", "r1", 1, "2025-06-01T12:00:00Z");
  testing::write_file(f, first + claude_line("m9", "", 2, "2025-06-01T12:00:00Z",
                                             R"(,"output_tokens_details":{"thinking_tokens":11})"));
  ingest_claude(st, claude, all());
  auto r = rows(st);
  ASSERT_EQ(r.size(), 2u);
  std::string real = fs::canonical(f).string();
  EXPECT_EQ(r[0].id, "claude:" + real + ":0");
  EXPECT_EQ(r[1].id, "claude:m9:None");
  EXPECT_EQ(r[1].reasoning, 11);
  // A rescan finds the same ids and merges into the same rows.
  Options re = all();
  re.rescan = true;
  // With rescan set, the file is read from byte 0 again. Both records are counted, but they map to
  // the same ids, so the row count stays at 2.
  EXPECT_EQ(ingest_claude(st, claude, re), 2);
  EXPECT_EQ(rows(st).size(), 2u);
}

// The new content is shorter than the stored offset, so reading restarts at 0. The rows for a and
// b stay, and c is added, which gives 3 rows from a pass that returns 1.
TEST_F(IngestTest, ShrunkFileIsReadAgainFromTheStart) {
  auto f = claude / "p" / "s.jsonl";
  testing::write_file(f, claude_line("a", "1", 1, "2025-06-01T12:00:00Z") +
                             claude_line("b", "1", 1, "2025-06-01T12:00:00Z"));
  ingest_claude(st, claude, all());
  testing::write_file(f, claude_line("c", "1", 1, "2025-06-01T12:00:00Z"));
  EXPECT_EQ(ingest_claude(st, claude, all()), 1);
  EXPECT_EQ(rows(st).size(), 3u);
}

// The new file is longer than the stored offset, yet its beginning differs from what was read
// before. This is detected through the stored head, so the pass rereads from 0 and returns 4: c,
// d, e and a, with a merging into its existing row.
TEST_F(IngestTest, AFileRewrittenPastItsOffsetIsReadAgainFromTheStart) {
  auto f = claude / "p" / "s.jsonl";
  std::string a = claude_line("a", "1", 1, "2025-06-01T12:00:00Z");
  testing::write_file(f, a + claude_line("b", "1", 1, "2025-06-01T12:00:00Z"));
  ingest_claude(st, claude, all());
  // Rewritten with other events, longer than what was read: the new
  // beginning is read, and the one event kept from before is merged, not
  // counted again.
  std::string rewritten;
  for (const char* id : {"c", "d", "e"})
    rewritten += claude_line(id, "1", 1, "2025-06-01T12:00:00Z");
  testing::write_file(f, rewritten + a);
  EXPECT_EQ(ingest_claude(st, claude, all()), 4);
  std::vector<std::string> ids;
  for (auto& r : rows(st)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude:a:1", "claude:b:1", "claude:c:1", "claude:d:1",
                                           "claude:e:1"}));
  // An appended file keeps its offset; so does one stored without a beginning
  // by an older build, which gains one on its next pass.
  testing::append_file(f, claude_line("f", "1", 1, "2025-06-01T12:00:00Z"));
  EXPECT_EQ(ingest_claude(st, claude, all()), 1);
  std::string path = fs::canonical(f).string();
  // Storing only the offset drops the state object, which leaves a record with no head. The next
  // pass must treat the file as appended to, not as rewritten.
  st.set_offset(path, st.get_offset(path).offset);
  testing::append_file(f, claude_line("g", "1", 1, "2025-06-01T12:00:00Z"));
  EXPECT_EQ(ingest_claude(st, claude, all()), 1);
  auto state = st.get_offset(path).state;
  // After that pass the head covers the whole file that was read, so head_len equals its size. The
  // seven rows are a to g.
  EXPECT_EQ(state["head_len"], static_cast<int64_t>(fs::file_size(f)));
  EXPECT_EQ(rows(st).size(), 7u);
}

// Sets up four kinds of file: one last modified 40 days ago, one that does not end in .jsonl, a
// dangling symlink, and a root reached through a symlink. With since_days at 30 only new.jsonl is
// read.
TEST_F(IngestTest, FileWindowSymlinkedRootAndUnusableEntries) {
  auto old_file = claude / "p" / "old.jsonl";
  auto new_file = claude / "p" / "new.jsonl";
  testing::write_file(old_file, claude_line("old", "1", 1, "2025-06-01T12:00:00Z"));
  testing::write_file(new_file, claude_line("new", "1", 1, "2025-06-01T12:00:00Z"));
  testing::write_file(claude / "p" / "notes.txt",
                      claude_line("txt", "1", 1, "2025-06-01T12:00:00Z"));
  fs::create_symlink(dir / "nowhere.jsonl", claude / "p" / "dangling.jsonl");
  testing::set_mtime(old_file, util::now() - 40 * 86400);
  fs::create_symlink(claude, dir / "link");

  Options recent;
  recent.since_days = 30;
  EXPECT_EQ(ingest_claude(st, dir / "link", recent), 1);
  // Paths are stored under the resolved root.
  EXPECT_EQ(st.get_offset(fs::canonical(new_file).string()).offset,
            static_cast<int64_t>(fs::file_size(new_file)));
  // Without the age window, the old file is the one file still unread.
  EXPECT_EQ(ingest_claude(st, dir / "link", all()), 1);
  // A root that does not exist gives 0 and does not throw.
  EXPECT_EQ(ingest_claude(st, dir / "missing", all()), 0);
  EXPECT_EQ(rows(st).size(), 2u);
}

// The session is the id at the end of the rollout file name. The model and turn come from
// turn_context, and the cwd loses its .codex/worktrees suffix to become the project. The repeated
// total of 1000 and the line whose info is null add no rows.
TEST_F(IngestTest, CodexRowsStateAndCarriedOverContext) {
  auto f =
      codex / "2025" / "rollout-2025-06-01T12-00-00-0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee.jsonl";
  testing::write_file(
      f,
      R"({"timestamp":"2025-06-01T12:00:00Z","type":"session_meta","payload":{"id":"x"}})"
      "\n" +
          turn_context("gpt-5", "/work/repo/.codex/worktrees/w1/", "t1") +
          codex_token("2025-06-01T12:00:01Z", 1000, 100, 120) +
          codex_token("2025-06-01T12:00:02Z", 1000, 100, 120) +  // repeat of the same total
          R"({"timestamp":"2025-06-01T12:00:03Z","type":"event_msg","payload":{"type":"token_count","info":null}})"
          "\n");
  EXPECT_EQ(ingest_codex(st, {codex}, all()), 1);
  auto r = rows(st);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].session, "0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(r[0].model, "gpt-5");
  // The stored input is input minus cached, floored at 0: 100 - 120 gives 0.
  EXPECT_EQ(r[0].input, 0);
  EXPECT_EQ(r[0].cache_read, 120);
  EXPECT_EQ(r[0].output, 7);
  EXPECT_EQ(r[0].reasoning, 3);
  EXPECT_EQ(r[0].project, "/work/repo");
  EXPECT_EQ(r[0].turn, "t1");
  auto state = st.get_offset(fs::canonical(f).string()).state;
  const int64_t size = static_cast<int64_t>(fs::file_size(f));
  // The state stores the project form of the cwd, not the raw one. It also keeps the highest total
  // seen, which the next pass compares against.
  EXPECT_EQ(state, (Json{{"model", "gpt-5"},
                         {"last_total", 1000},
                         {"cwd", "/work/repo"},
                         {"turn", "t1"},
                         {"head_len", size},
                         {"head_hash", *head_hash(fs::canonical(f).string(), size)}}));

  // The next pass resumes with the stored model, total, project and turn.
  testing::append_file(f, codex_token("2025-06-01T12:00:04Z", 900, 1, 0) +
                              codex_token("2025-06-01T12:00:05Z", 1500, 50, 10));
  // A line whose total is not above the stored 1000 is dropped: the 900 line here, and the
  // repeated 1000 earlier. The line with total 1500 is kept and stores 50 - 10 = 40 as input.
  EXPECT_EQ(ingest_codex(st, {codex}, all()), 1);
  r = rows(st);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].input, 40);
  EXPECT_EQ(r[1].model, "gpt-5");
  EXPECT_EQ(r[1].turn, "t1");
  // Only names starting with "rollout-" are read.
  testing::write_file(codex / "other.jsonl", codex_token("2025-06-01T12:00:05Z", 5, 5, 0));
  // other.jsonl holds a valid token line, but the pass returns 0 because of the file name.
  EXPECT_EQ(ingest_codex(st, {codex}, all()), 0);
}

// Readings from all files are judged together in timestamp order. A lower percentage with the same
// reset time as a stored reading is refused as stale, while an equal one, such as B's second
// weekly 6, is kept.
TEST_F(IngestTest, DeferredReadingsAreJudgedInTimeOrderAcrossFiles) {
  // Session A (file sorted first) is idle and its last line repeats an old
  // 20 %; session B, written later in the name order, has the fresh 30 % and
  // 35 %. In time order A's echo at 12:10 comes after B's 30 % and is refused.
  auto a = codex / "rollout-2025-06-01T11-00-00-aaaa.jsonl";
  auto b = codex / "rollout-2025-06-01T12-00-00-bbbb.jsonl";
  testing::write_file(
      a, codex_token("2025-06-01T12:00:00Z", 10, 1, 0, limits(20, 90000, 5, 900000)) +
             codex_token("2025-06-01T12:10:00Z", 20, 1, 0, limits(20, 90000, 5, 900000)));
  testing::write_file(
      b, codex_token("2025-06-01T12:05:00Z", 10, 1, 0, limits(30, 90000, 6, 900000)) +
             codex_token("2025-06-01T12:15:00Z", 20, 1, 0, limits(35, 90000, 6, 900000)));
  ingest_codex(st, {codex}, all());
  std::vector<double> pcts;
  for (auto& r : st.limit_samples("codex", "5h")) pcts.push_back(r.used_pct);
  // The 5h readings are taken in time order: A at 12:00 with 20, B at 12:05 with 30, A at 12:10
  // with 20 (refused), and B at 12:15 with 35.
  EXPECT_EQ(pcts, (std::vector<double>{20, 30, 35}));
  // A's weekly echo of 5 % after B's 6 % is refused too.
  EXPECT_EQ(st.stale_skipped, 2);
  EXPECT_EQ(st.limit_samples("codex", "7d").size(), 3u);
  EXPECT_EQ(st.latest_credit("codex", "balance")->second, 12.5);
}

// Broken UTF-8 anywhere in a line (binary output of a tool, a multibyte
// character cut short) makes the JSON parser refuse the whole line. Such a
// line is read from a repaired copy, so its counts, context and rate limits
// are kept exactly, also for a line too big for the shared parser.
// A negative count in a log (a broken writer, a hostile file) counts as 0,
// as a missing one does, in both formats: it never lowers a total.
TEST_F(IngestTest, NegativeCountsCountAsZero) {
  // thinking_tokens of -5.5 sits directly in the usage object here. Like the output of -40, it is
  // stored as 0.
  testing::write_file(
      claude / "proj" / "s1.jsonl",
      claude_line("m1", "r1", -40, "2025-06-01T12:00:00Z", R"(,"thinking_tokens":-5.5)"));
  testing::write_file(
      codex / "rollout-2025-06-01T12-00-00-0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee.jsonl",
      R"({"timestamp":"2025-06-01T12:00:01Z","type":"event_msg","payload":{"type":"token_count",)"
      R"("info":{"total_token_usage":{"total_tokens":50},"last_token_usage":{"input_tokens":-9,)"
      R"("cached_input_tokens":-3,"output_tokens":-1e30,"reasoning_output_tokens":-65}}}})"
      "\n");
  EXPECT_EQ(ingest_claude(st, claude, all()), 1);
  EXPECT_EQ(ingest_codex(st, {codex}, all()), 1);
  const auto r = rows(st);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& row : r) {
    EXPECT_EQ(row.output, 0) << row.id;
    EXPECT_EQ(row.reasoning, 0) << row.id;
  }
  // The Codex cached count of -3 also becomes 0, so the only cache read in the sum is Claude's
  // 100.
  EXPECT_EQ(r[0].input + r[1].input, 10);  // Claude's 10; Codex's max(-9 - -3, 0) read as 0
  EXPECT_EQ(r[0].cache_read + r[1].cache_read, 100);
}

TEST_F(IngestTest, LinesWithBrokenUtf8KeepTheirCounts) {
  const std::vector<std::string> broken = {"\xff",         "\xe2\x82",         "\xc0\xaf",
                                           "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok \xc3"};
  // 1 << 20 is 1,048,576 bytes. The line built from it holds two such runs, so it is over 2 MiB.
  const std::string big(1 << 20, 'x');  // a line past 1 MiB gets a parser of its own
  std::string text;
  int events = 0;
  auto claude_with = [&](const std::string& bad, const std::string& model) {
    const std::string id = "m" + std::to_string(events);
    std::string line = claude_line(id, "r", 100 + events, "2025-06-01T12:00:00Z", "", model);
    // The broken bytes go into a "slug" field placed before "cwd" at the top level of the line.
    // That field is not read, but it still makes the whole line invalid JSON.
    line.insert(line.find("\"cwd\""), "\"slug\":\"" + bad + "\",");
    ++events;
    return line;
  };
  for (const std::string& bad : broken) text += claude_with(bad, "claude-sonnet-4");
  // Here the broken byte sits in the model, a field that is read. The stored model must come out
  // repaired, not dropped.
  text += claude_with("y", "claude-\xe9-4");       // in a field that is read
  text += claude_with(big + "\xff" + big, "big");  // beyond the shared parser
  text += claude_line("valid", "r", 7, "2025-06-01T12:00:00Z");
  testing::write_file(claude / "p" / "s.jsonl", text);
  // events is 8 by this point: six broken slugs, the broken model and the oversized line. The
  // valid line makes the count 9.
  EXPECT_EQ(ingest_claude(st, claude, all()), events + 1);
  auto r = rows(st);
  ASSERT_EQ(r.size(), static_cast<size_t>(events + 1));
  for (int i = 0; i < events; ++i) {
    const Row& e = r[static_cast<size_t>(i)];
    EXPECT_EQ(e.id, "claude:m" + std::to_string(i) + ":r") << i;
    EXPECT_EQ(e.output, 100 + i) << e.id;
    EXPECT_EQ(e.input, 10) << e.id;
    EXPECT_EQ(e.cache_read, 100) << e.id;
    EXPECT_EQ(e.cache_write, 20) << e.id;
    EXPECT_EQ(e.project, "/work/repo") << e.id;
  }
  // Index 6 is the line with the broken model. The bad byte is replaced in the stored name, and
  // the rest of the name is kept.
  EXPECT_EQ(r[broken.size()].model, "claude-\xef\xbf\xbd-4");

  // Codex: the context, and token_count records whose broken text lies
  // before their rate limits (the repaired copy is longer than the line).
  auto x = codex / "rollout-2025-06-01T12-00-00-aaaa.jsonl";
  // The model, cwd and turn of this turn_context all contain broken bytes. Each must come back
  // repaired, both on the rows and as the project.
  std::string rollout = turn_context("gpt-\xe9-5", "/work/r\xff", "t\xc0");
  auto token = [&](const std::string& ts, long total, long input, long cached,
                   const std::string& rl, const std::string& bad) {
    std::string line = codex_token(ts, total, input, cached, rl);
    // 11 is the length of "\"payload\":{", so the note becomes the first key of payload, ahead of
    // both info and rate_limits.
    line.insert(line.find("\"payload\":{") + 11, "\"note\":\"" + bad + "\",");
    return line;
  };
  rollout += token("2025-06-01T12:00:01Z", 1000, 100, 20, limits(20, 1748781000, 5, 1749000000),
                   "\xff\xfe\xfd");
  rollout += token("2025-06-01T12:00:02Z", 2000, 300, 60, limits(25, 1748781000, 6, 1749000000),
                   big + "\xc3");
  testing::write_file(x, rollout);
  EXPECT_EQ(ingest_codex(st, {codex}, all()), 2);
  std::vector<Row> cx;
  for (auto& e : rows(st))
    if (e.id.rfind("codex:", 0) == 0) cx.push_back(e);
  ASSERT_EQ(cx.size(), 2u);
  // 100 - 20 = 80 for the first line and 300 - 60 = 240 for the second. The second line is
  // accepted because its total of 2000 is above 1000.
  EXPECT_EQ(cx[0].input, 80);
  EXPECT_EQ(cx[0].cache_read, 20);
  EXPECT_EQ(cx[1].input, 240);
  EXPECT_EQ(cx[1].cache_read, 60);
  for (const Row& e : cx) {
    EXPECT_EQ(e.output, 7);
    EXPECT_EQ(e.reasoning, 3);
    EXPECT_EQ(e.model, "gpt-\xef\xbf\xbd-5");
    EXPECT_EQ(e.project, "/work/r\xef\xbf\xbd");
    EXPECT_EQ(e.turn, "t\xef\xbf\xbd");
  }
  std::vector<double> five, week;
  for (auto& l : st.limit_samples("codex", "5h")) five.push_back(l.used_pct);
  for (auto& l : st.limit_samples("codex", "7d")) week.push_back(l.used_pct);
  // Both lines' rate limits are stored even though the broken text comes before them in each line.
  EXPECT_EQ(five, (std::vector<double>{20, 25}));
  EXPECT_EQ(week, (std::vector<double>{5, 6}));
  EXPECT_EQ(st.latest_credit("codex", "balance")->second, 12.5);
}

}  // namespace
}  // namespace quelm::collect
