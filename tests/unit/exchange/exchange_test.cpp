#include "quelm/exchange/exchange.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quelm/base/error.hpp"
#include "quelm/base/text.hpp"
#include "quelm/exchange/records.hpp"
#include "testing.hpp"

namespace quelm::exchange {
namespace {

namespace fs = std::filesystem;
using store::Store;

constexpr double NOW = 1'800'000'000;
constexpr double H = 3600;

// Every row an exchange carries, as text, in key order: two stores hold the
// same data when these match.
std::vector<std::string> rows_of(Store& st) {
  std::vector<std::string> out;
  const char* queries[] = {
      "SELECT 'limit', provider, win, ts, used_pct, resets_at, source FROM limit_samples "
      "ORDER BY 2, 3, 4",
      "SELECT 'credit', provider, key, ts, value, source FROM credit_samples ORDER BY 2, 3, 4",
      "SELECT 'cost', session, ts, cost FROM cost_samples ORDER BY 2, 3",
      "SELECT 'token', t.id, ts, provider, session, model, input, output, cache_read, "
      "cache_write, reasoning, m.project FROM token_events t LEFT JOIN event_meta m USING (id) "
      "ORDER BY 2",
  };
  for (const char* q : queries) {
    auto s = st.conn().prepare(q);
    while (s.step()) {
      std::string row;
      for (int c = 0; c < s.columns(); ++c)
        row += (c ? "|" : "") + (s.is_null(c) ? std::string("null") : s.col_text(c));
      out.push_back(row);
    }
  }
  return out;
}

std::string export_text(Store& st, double since = 0, bool projects = true) {
  std::string out;
  export_lines(st, since, projects, [&](std::string_view l) {
    out += l;
    out += '\n';
  });
  return out;
}

ImportResult import_text(Store& st, const std::string& text, double now = NOW) {
  LineReader lines{std::string_view(text)};
  return import_stream(st, lines, std::nullopt, now);
}

std::string header(const std::string& device = "feedfacefeedface") {
  return R"({"quelm_export":1,"schema":1,"device_id":")" + device +
         R"(","created":"2027-01-15T08:00:00+00:00","since":0,"projects":true})" + "\n";
}

// A store with a little of everything an export carries.
void fill(Store& st) {
  st.add_limit_sample("claude", "5h", NOW - 3 * H, 10, NOW + H, "statusline");
  st.add_limit_sample("claude", "5h", NOW - 2 * H, 30, NOW + H, "api");
  st.add_limit_sample("codex", "7d", NOW - 50 * H, 12.5, std::nullopt, "rollout");
  st.add_credit("codex", "balance", NOW - 4 * H, 42.25, "rollout");
  st.add_credit("claude", "extra_enabled", NOW - 4 * H, std::nullopt, "api");
  st.add_cost_sample(NOW - H, "sess-1", 1.5);
  store::MetaMap projects{{"claude:m1:r1", "/home/u/proj"}};
  st.upsert_tokens(
      {{"claude:m1:r1", NOW - 2 * H, "claude", "sess-1", "claude-opus", 10, 20, 30, 40, 0},
       {"codex:/r.jsonl:99", NOW - 30 * H, "codex", std::nullopt, std::nullopt, 5, 6, 0, 0, 7}},
      &projects);
  st.commit();
}

class ExchangeTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Store a{dir / "a.db"};
  Store b{dir / "b.db"};
};

// Another machine's export fills a store with the same rows (its readings
// stored as imported); the same file again, or this store's own export,
// adds nothing.
TEST_F(ExchangeTest, RoundTripBetweenTwoStores) {
  fill(a);
  const std::string text = export_text(a);
  EXPECT_EQ(testing::lines_of(text).size(), 1u + 3 + 2 + 1 + 2);

  ImportResult first = import_text(b, text);
  EXPECT_EQ(first.added.limit_samples, 3);
  EXPECT_EQ(first.added.credit_samples, 2);
  EXPECT_EQ(first.added.cost_samples, 1);
  EXPECT_EQ(first.added.token_events, 2);
  EXPECT_EQ(first.rejected, 0);
  EXPECT_EQ(first.device_id, a.device_id());

  std::vector<std::string> want = rows_of(a);
  for (auto& r : want)
    for (const char* src : {"|statusline", "|api", "|rollout"})
      if (r.size() > strlen(src) && r.compare(r.size() - strlen(src), strlen(src), src) == 0)
        r = r.substr(0, r.size() - strlen(src)) + "|import";
  EXPECT_EQ(rows_of(b), want);

  ImportResult again = import_text(b, text);
  EXPECT_EQ(again.to_json()["added"],
            Json::parse(R"({"limit_samples":0,"credit_samples":0,"cost_samples":0,)"
                        R"("token_events":0})"));
  EXPECT_EQ(result_line("x.ndjson", again), "x.ndjson: added nothing new");
  EXPECT_EQ(rows_of(b), want);

  // Back to where it came from: its own export is skipped whole.
  ImportResult own = import_text(a, text);
  EXPECT_TRUE(own.skipped_own);
  EXPECT_EQ(result_line("a.ndjson", own), "a.ndjson: skipped (exported by this device)");
  // B's export of the imported rows brings A nothing new either.
  ImportResult back = import_text(a, export_text(b));
  EXPECT_FALSE(back.skipped_own);
  EXPECT_EQ(result_line("b.ndjson", back), "b.ndjson: added nothing new");
}

// Rows of another machine meet rows of this one by natural key: counters are
// merged by maximum (not counted as added), a credit or cost reading of the
// same key stays, and a cost reading close to the session's last one is
// still stored (no de-duplication by amount on import).
TEST_F(ExchangeTest, MergeByNaturalKey) {
  b.upsert_tokens(
      {{"claude:m1:r1", NOW - 2 * H, "claude", "sess-1", "claude-opus", 1, 50, 0, 0, 0}});
  b.add_credit("codex", "balance", NOW - 4 * H, 7, "rollout");
  b.add_cost_sample(NOW - 2 * H, "sess-1", 1.49);
  b.commit();
  fill(a);
  ImportResult r = import_text(b, export_text(a));
  EXPECT_EQ(r.added.token_events, 1);
  EXPECT_EQ(r.added.credit_samples, 1);
  EXPECT_EQ(r.added.cost_samples, 1);
  EXPECT_EQ(result_line("f", r),
            "f: added limit_samples=3, credit_samples=1, cost_samples=1, token_events=1");
  auto tok = b.conn().prepare(
      "SELECT input, output, cache_read, cache_write, m.project FROM token_events LEFT JOIN "
      "event_meta m USING (id) WHERE id = 'claude:m1:r1'");
  ASSERT_TRUE(tok.step());
  EXPECT_EQ(tok.col_int(0), 10);
  EXPECT_EQ(tok.col_int(1), 50);
  EXPECT_EQ(tok.col_int(2), 30);
  EXPECT_EQ(tok.col_int(3), 40);
  EXPECT_EQ(tok.col_text(4), "/home/u/proj");
  EXPECT_EQ(b.latest_credit("codex", "balance")->second, 7);
}

// Bad records are counted and passed over, whatever they are, and never
// stop the records after them: a line far longer than any record, invalid
// UTF-8, blank lines and Windows line ends included.
TEST_F(ExchangeTest, BadRecordsAreCountedAndSkipped) {
  std::string text = header();
  text += R"({"t":"cost","ts":1799990000,"session":"s1","cost":1})"
          "\r\n";
  text += "\n   \n";
  text += R"({"t":"cost","ts":1800000601,"session":"future","cost":1})"
          "\n";
  text += R"({"t":"cost","ts":1799990000,"session":")" + std::string(MAX_LINE, 'x') + "\"}\n";
  text += R"({"t":"cost","ts":1799990001,"session":"s2","cost":2})"
          "\n";
  text += "{\"t\":\"cost\",\"ts\":1799990002,\"session\":\"bad \xff\xfe\",\"cost\":3}\n";
  text += "not json\n";
  text += R"({"id":"claude:x","ts":1799990000,"provider":"claude","input":-1,"t":"token"})";
  ImportResult r = import_text(b, text);
  EXPECT_EQ(r.added.cost_samples, 3);
  EXPECT_EQ(r.rejected, 4);
  EXPECT_EQ(result_line("f", r), "f: added cost_samples=3; 4 invalid records skipped");
  auto s = b.conn().prepare("SELECT session FROM cost_samples ORDER BY ts");
  std::vector<std::string> sessions;
  while (s.step()) sessions.push_back(s.col_text(0));
  EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "s2", "bad \xEF\xBF\xBD\xEF\xBF\xBD"}));
}

// Imported readings pass the stale-echo filter in time order, whatever order
// the file has them in: 40 % after 50 % of the same window is an echo.
TEST_F(ExchangeTest, ReadingsAreJudgedInTimeOrder) {
  const std::string text =
      header() +
      R"({"t":"limit","provider":"claude","win":"5h","ts":1799990000,"used_pct":40,"resets_at":1800005000})"
      "\n"
      R"({"t":"limit","provider":"claude","win":"5h","ts":1799980000,"used_pct":50,"resets_at":1800005000})"
      "\n";
  ImportResult r = import_text(b, text);
  EXPECT_EQ(r.added.limit_samples, 1);
  auto rows = b.limit_samples("claude", "5h");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].used_pct, 50);
}

// Files that are no export, or of a newer schema, are refused before
// anything is written.
TEST_F(ExchangeTest, RefusedFilesWriteNothing) {
  const std::string record = R"({"t":"cost","ts":5,"session":"s","cost":1})";
  const std::pair<std::string, std::string> cases[] = {
      {"", "not an quelm export (empty or unreadable header)"},
      {"\n" + record, "not an quelm export (empty or unreadable header)"},
      {std::string(MAX_LINE + 1, '{') + "\n" + record,
       "not an quelm export (empty or unreadable header)"},
      {record + "\n" + record, "not an quelm export (bad header)"},
      {R"({"quelm_export":1,"schema":2})"
       "\n" +
           record,
       "export schema 2 is newer than this quelm understands (1); upgrade"},
  };
  for (const auto& [text, msg] : cases) {
    try {
      import_text(b, text);
      ADD_FAILURE() << "imported: " << text.substr(0, 80);
    } catch (const ExchangeError& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
  EXPECT_TRUE(rows_of(b).empty());
}

// A failure in the middle of a file (here the database reaching its size
// limit, as on a full disk) leaves the store as it was before that file;
// once there is room the same file imports whole.
TEST_F(ExchangeTest, FailureMidwayLeavesTheStoreAsBefore) {
  fill(b);
  const std::vector<std::string> before = rows_of(b);
  std::string text = header();
  for (int i = 0; i < 20000; ++i)
    text +=
        R"({"id":"claude:bulk:)" + std::to_string(i) +
        R"(","ts":1799000000,"provider":"claude","model":"claude-sonnet","input":5,"t":"token","project":"/a/rather/long/project/path/to/fill/pages"})" +
        "\n";
  auto pages = b.conn().prepare("PRAGMA page_count");
  ASSERT_TRUE(pages.step());
  const int64_t now_pages = pages.col_int(0);
  pages.reset();
  b.conn().exec("PRAGMA max_page_count = " + std::to_string(now_pages + 40));
  try {
    import_text(b, text);
    ADD_FAILURE() << "the import fit";
  } catch (const store::DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("full"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rows_of(b), before);
  b.conn().exec("PRAGMA max_page_count = 1073741823");
  EXPECT_EQ(import_text(b, text).added.token_events, 20000);
}

// An import's memory does not hold a file's token events: they are written
// in batches of BATCH, merged by maximum across batches.
TEST_F(ExchangeTest, TokenEventsAreWrittenInBatches) {
  std::string text = header();
  const size_t n = BATCH * 2 + 17;
  for (size_t i = 0; i < n; ++i)
    text += R"({"id":"e)" + std::to_string(i % (n - 3)) +
            R"(","ts":1799000000,"provider":"codex","input":)" + std::to_string(i) +
            R"(,"t":"token"})" + "\n";
  ImportResult r = import_text(b, text);
  EXPECT_EQ(r.added.token_events, static_cast<int64_t>(n - 3));
  // The last three lines repeat the first ids with larger counters.
  auto s = b.conn().prepare("SELECT input FROM token_events WHERE id = 'e0'");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.col_int(0), static_cast<int64_t>(n - 3));
}

// What an export holds: since bounds every group, --no-projects leaves the
// paths out, and a folder gets "<device_id>.ndjson" written atomically,
// readable by the user alone.
TEST_F(ExchangeTest, ExportOptionsAndFiles) {
  fill(a);
  const auto recent = testing::lines_of(export_text(a, NOW - 2.5 * H, false));
  ASSERT_EQ(recent.size(), 1u + 1 + 1 + 1);  // header, a reading, the cost, a token event
  auto head = json::parse(recent[0]);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["since"], NOW - 2.5 * H);
  EXPECT_EQ((*head)["projects"], false);
  EXPECT_EQ(recent[3].find("project"), std::string::npos);
  EXPECT_NE(export_text(a).find(R"("project":"/home/u/proj")"), std::string::npos);

  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  EXPECT_EQ(export_to(a, shared), 8);
  const fs::path file = shared / (a.device_id() + ".ndjson");
  EXPECT_EQ(export_target(a, shared), file);
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
  const std::string first = testing::read_file(file);
  EXPECT_EQ(testing::lines_of(first).size(), 9u);

  // An export that fails midway (a stored infinity, which JSON cannot
  // carry) leaves the earlier export in place and no temporary behind.
  for (int i = 0; i < 6000; ++i) a.add_cost_sample(NOW - H + i * 0.5, "s" + std::to_string(i), 1);
  a.conn().exec("INSERT INTO cost_samples (ts, session, cost) VALUES (1799999999, 'inf', 9e999)");
  a.commit();
  EXPECT_THROW(export_to(a, file), ExchangeError);
  EXPECT_EQ(testing::read_file(file), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
}

// A folder is imported file by file in name order, exports only; hidden
// files (an export still being written) are left out. A failing file stops
// the folder: the files before it stay imported, the rest are not read.
TEST_F(ExchangeTest, FoldersOfExports) {
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  try {
    import_path(b, shared, NOW);
    ADD_FAILURE() << "an empty folder imported";
  } catch (const ExchangeError& e) {
    EXPECT_EQ(e.what(), "no .ndjson files in " + shared.string());
  }
  auto cost = [](int i) {
    return R"({"t":"cost","ts":)" + std::to_string(1799990000 + i) + R"(,"session":"s","cost":1})" +
           "\n";
  };
  testing::write_file(shared / "b.ndjson", header("bbbbbbbbbbbbbbbb") + cost(2));
  testing::write_file(shared / "a.ndjson", header("aaaaaaaaaaaaaaaa") + cost(1));
  testing::write_file(shared / ".c.ndjson.tmpXYZ", header() + cost(3));
  testing::write_file(shared / ".d.ndjson", header() + cost(4));
  testing::write_file(shared / "notes.txt", "not an export");
  fs::create_directories(shared / "sub.ndjson");
  auto results = import_path(b, shared, NOW);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, shared / "a.ndjson");
  EXPECT_EQ(results[1].first, shared / "b.ndjson");
  EXPECT_EQ(results[1].second.added.cost_samples, 1);

  testing::write_file(shared / "c.ndjson", "garbage\n" + cost(5));
  testing::write_file(shared / "d.ndjson", header("dddddddddddddddd") + cost(6));
  testing::write_file(shared / "a.ndjson", header("aaaaaaaaaaaaaaaa") + cost(7));
  try {
    import_path(b, shared, NOW);
    ADD_FAILURE() << "a folder with a broken file imported";
  } catch (const ExchangeError& e) {
    EXPECT_STREQ(e.what(), "c.ndjson: not an quelm export (empty or unreadable header)");
  }
  auto s = b.conn().prepare("SELECT ts FROM cost_samples ORDER BY ts");
  std::vector<double> ts;
  while (s.step()) ts.push_back(s.col_double(0));
  EXPECT_EQ(ts, (std::vector<double>{1799990001, 1799990002, 1799990007}));

  EXPECT_THROW(import_path(b, dir / "missing.ndjson", NOW), std::system_error);
}

}  // namespace
}  // namespace quelm::exchange
