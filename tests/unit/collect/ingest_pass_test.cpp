// Whole ingestion passes over small log trees: the keyword test before
// parsing, the merging of streamed lines within a file, the order in which
// deferred Codex readings reach the store, and the connection settings a
// pass leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quelm/collect/ingest.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm::collect {
namespace {

using testing::append_file;
using testing::TempDir;
using testing::write_file;

Options all_files() {
  Options o;
  o.since_days.reset();
  return o;
}

int64_t query_int(store::Store& st, const std::string& sql) {
  store::Stmt s = st.conn().prepare(sql);
  return s.step() ? s.col_int(0) : -1;
}

std::vector<std::string> query_texts(store::Store& st, const std::string& sql) {
  std::vector<std::string> out;
  store::Stmt s = st.conn().prepare(sql);
  while (s.step()) out.push_back(s.col_text(0));
  return out;
}

// The keywords are found wherever they lie in a line: padding of 0 to 69
// bytes moves "usage", "turn_context" and "token_count" across every position
// of the blocks the search tests at once, and into the last bytes it checks
// one by one.
TEST(IngestPass, FindsKeywordsAtEveryAlignment) {
  TempDir dir;
  std::string claude, codex;
  int64_t outputs = 0;
  std::vector<std::string> models;
  for (int k = 0; k < 70; ++k) {
    const std::string pad(static_cast<size_t>(k), 'x'), n = std::to_string(k);
    claude += "{\"pad\":\"" + pad +
              "\",\"timestamp\":\"2026-11-01T10:00:00.000Z\",\"requestId\":\"r" + n +
              "\",\"message\":{\"id\":\"m" + n +
              "\",\"model\":\"claude-x\",\"usage\":{\"output_tokens\":" + n + "}}}\n";
    outputs += k;
    codex += "{\"timestamp\":\"2026-11-01T10:00:00.000Z\",\"pad\":\"" + pad +
             "\",\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-" + n + "\"}}\n";
    codex +=
        "{\"timestamp\":\"2026-11-01T10:00:01.000Z\",\"type\":\"event_msg\",\"payload\":{\"info\":"
        "{\"total_token_usage\":{\"total_tokens\":" +
        std::to_string(k + 1) + "}},\"pad\":\"" + pad + "\",\"type\":\"token_count\"}}\n";
    models.push_back("gpt-" + n);
  }
  write_file(dir / "claude/p/s.jsonl", claude);
  write_file(dir / "codex/rollout-2026-11-01T10-00-00-abc.jsonl", codex);
  store::Store st(dir / "q.db");
  EXPECT_EQ(ingest_claude(st, dir / "claude", all_files()), 70);
  EXPECT_EQ(ingest_codex(st, {dir / "codex"}, all_files()), 70);
  EXPECT_EQ(query_int(st, "SELECT count(*) FROM token_events WHERE provider = 'claude'"), 70);
  EXPECT_EQ(query_int(st, "SELECT sum(output) FROM token_events WHERE provider = 'claude'"),
            outputs);
  // In file order, each Codex row has the model of the turn_context before it.
  EXPECT_EQ(query_texts(st,
                        "SELECT model FROM token_events WHERE provider = 'codex' "
                        "ORDER BY CAST(substr(id, instr(id, '.jsonl:') + 7) AS INTEGER)"),
            models);
}

// Lines of one streamed response are one event: the first line's time,
// session and model, the largest of each count, merged again with what an
// earlier pass stored. The pass counts lines, not events.
TEST(IngestPass, MergesStreamedLinesOfAResponse) {
  TempDir dir;
  auto line = [](const char* ts, const char* session, const char* id, int input, int output,
                 int cache_read) {
    return std::string("{\"timestamp\":\"2026-11-01T10:00:0") + ts + "Z\",\"sessionId\":\"" +
           session + "\",\"requestId\":\"r\",\"message\":{\"id\":\"" + id +
           "\",\"model\":\"claude-x\",\"usage\":{\"input_tokens\":" + std::to_string(input) +
           ",\"output_tokens\":" + std::to_string(output) +
           ",\"cache_read_input_tokens\":" + std::to_string(cache_read) + "}}}\n";
  };
  const auto path = dir / "claude/p/s.jsonl";
  write_file(path, line("0.000", "s1", "a", 3, 5, 10) + line("1.000", "s2", "a", 3, 40, 7) +
                       line("2.000", "s2", "b", 1, 1, 1) + line("3.000", "s2", "a", 2, 38, 12));
  store::Store st(dir / "q.db");
  EXPECT_EQ(ingest_claude(st, dir / "claude", all_files()), 4);
  auto event_a = [&] {
    store::Stmt s = st.conn().prepare(
        "SELECT ts, session, input, output, cache_read FROM token_events WHERE id = 'claude:a:r'");
    EXPECT_TRUE(s.step());
    return std::vector<std::string>{std::to_string(s.col_double(0)), s.col_text(1),
                                    std::to_string(s.col_int(2)), std::to_string(s.col_int(3)),
                                    std::to_string(s.col_int(4))};
  };
  const std::string t0 = std::to_string(1793527200.0);  // 2026-11-01T10:00:00Z
  EXPECT_EQ(event_a(), (std::vector<std::string>{t0, "s1", "3", "40", "12"}));
  EXPECT_EQ(query_int(st, "SELECT count(*) FROM token_events"), 2);

  append_file(path, line("4.000", "s3", "a", 9, 39, 0));
  EXPECT_EQ(ingest_claude(st, dir / "claude", all_files()), 1);
  EXPECT_EQ(event_a(), (std::vector<std::string>{t0, "s1", "9", "40", "12"}));

  // The pass leaves the connection's cache and checkpoint settings as it
  // found them.
  EXPECT_EQ(query_int(st, "PRAGMA cache_size"), -2000);
  EXPECT_EQ(query_int(st, "PRAGMA wal_autocheckpoint"), 1000);
}

// Readings from several rollouts reach the stale-echo filter by window, then
// time, and readings of the same window and time in the order the files were
// read. Repeated rate limits are recorded again at their own time.
TEST(IngestPass, StoresDeferredReadingsInTimeOrder) {
  TempDir dir;
  auto record = [](int sec, const char* window, int minutes, int pct, const char* extra = "") {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2026-11-01T10:%02d:%02d.000Z", sec / 60, sec % 60);
    return std::string("{\"timestamp\":\"") + ts +
           "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\","
           "\"rate_limits\":{\"" +
           window + "\":{\"used_percent\":" + std::to_string(pct) +
           ",\"window_minutes\":" + std::to_string(minutes) + ",\"resets_at\":1793540000}" + extra +
           "}}}\n";
  };
  const char* credits = ",\"credits\":{\"has_credits\":true,\"balance\":\"5\"}";
  // a is read first. Its own 5h readings at 0 s and 400 s frame b's 40 % at
  // 200 s, so its second one is an older, lower echo; at 600 s both report
  // the weekly window and a's value, read first, is the one kept.
  write_file(dir / "codex/rollout-2026-11-01T10-00-00-a.jsonl",
             record(0, "primary", 300, 20) + record(400, "primary", 300, 20) +
                 record(600, "secondary", 10080, 30));
  write_file(dir / "codex/rollout-2026-11-01T10-00-00-b.jsonl",
             record(200, "primary", 300, 40) + record(600, "secondary", 10080, 50) +
                 record(800, "primary", 300, 60, credits) +
                 record(810, "primary", 300, 60, credits));
  store::Store st(dir / "q.db");
  ingest_codex(st, {dir / "codex"}, all_files());
  auto rows = [&](const char* win) {
    std::vector<std::string> out;
    for (const auto& r : st.limit_samples("codex", win))
      out.push_back(std::to_string(static_cast<int>(r.ts - 1793527200.0)) + "=" +
                    std::to_string(static_cast<int>(r.used_pct)));
    return out;
  };
  EXPECT_EQ(rows("5h"), (std::vector<std::string>{"0=20", "200=40", "800=60"}));
  EXPECT_EQ(rows("7d"), (std::vector<std::string>{"600=30"}));
  EXPECT_EQ(st.stale_skipped, 1);
  EXPECT_EQ(
      query_int(st, "SELECT count(*) FROM credit_samples WHERE key = 'balance' AND value = 5"), 2);
}

// A store error in the middle of a pass undoes what the pass wrote since its
// last commit: no file's offset is left stored ahead of its readings, so the
// next pass reads those files again and nothing is lost.
TEST(IngestPass, ErrorMidPassLeavesNoOffsetAheadOfItsReadings) {
  TempDir dir;
  auto record = [](int sec, int total, int pct) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2026-11-01T10:%02d:%02d.000Z", sec / 60, sec % 60);
    return std::string("{\"timestamp\":\"") + ts +
           "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
           "\"total_token_usage\":{\"total_tokens\":" +
           std::to_string(total) +
           "}},\"rate_limits\":{\"primary\":{\"used_percent\":" + std::to_string(pct) +
           ",\"window_minutes\":300,\"resets_at\":1793540000},\"credits\":{\"balance\":4}}}}\n";
  };
  write_file(dir / "codex/rollout-2026-11-01T10-00-00-a.jsonl",
             record(0, 10, 20) + record(300, 20, 25));
  write_file(dir / "codex/rollout-2026-11-01T10-00-00-b.jsonl", record(600, 10, 30));
  write_file(dir / "claude/p/a.jsonl",
             "{\"timestamp\":\"2026-11-01T10:00:00Z\",\"message\":{\"id\":\"m1\",\"usage\":{}}}\n");
  write_file(
      dir / "claude/p/b.jsonl",
      "{\"timestamp\":\"2026-11-01T10:00:00Z\",\"message\":{\"id\":\"bad\",\"usage\":{}}}\n");
  {
    store::Store st(dir / "q.db");
    st.conn().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON token_events "
        "WHEN NEW.id LIKE '%-b.jsonl:%' OR NEW.id LIKE 'claude:bad:%' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(ingest_codex(st, {dir / "codex"}, all_files()), store::DatabaseError);
    EXPECT_THROW(ingest_claude(st, dir / "claude", all_files()), store::DatabaseError);
    // The Codex pass is one transaction: none of it remains. Of the Claude
    // pass at most the first file remains, committed with its event.
    EXPECT_EQ(query_int(st, "SELECT count(*) FROM file_offsets WHERE path LIKE '%rollout-%'"), 0);
    EXPECT_EQ(query_int(st, "SELECT count(*) FROM credit_samples"), 0);
    EXPECT_EQ(query_int(st, "SELECT count(*) FROM file_offsets WHERE path LIKE '%/p/b.jsonl'"), 0);
    EXPECT_EQ(query_int(st,
                        "SELECT count(*) FROM file_offsets WHERE path LIKE '%/p/a.jsonl' AND NOT "
                        "EXISTS (SELECT 1 FROM token_events WHERE id = 'claude:m1:None')"),
              0);
    st.conn().exec("DROP TRIGGER refuse");
  }
  store::Store st(dir / "q.db");
  EXPECT_EQ(ingest_codex(st, {dir / "codex"}, all_files()), 3);
  ingest_claude(st, dir / "claude", all_files());
  EXPECT_EQ(
      query_int(
          st,
          "SELECT count(*) FROM token_events WHERE id IN ('claude:m1:None', 'claude:bad:None')"),
      2);
  std::vector<double> pcts;
  for (const auto& r : st.limit_samples("codex", "5h")) pcts.push_back(r.used_pct);
  EXPECT_EQ(pcts, (std::vector<double>{20, 25, 30}));
  EXPECT_EQ(query_int(st, "SELECT count(*) FROM credit_samples WHERE key = 'balance'"), 3);
}

}  // namespace
}  // namespace quelm::collect
