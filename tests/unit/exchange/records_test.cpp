/*
 * Checks the exchange format's line readers and writers. check_record reads one JSON line against
 * a reference time and returns an optional Record variant, which is empty when the line is
 * refused. record_line writes a record as one ASCII JSON line. header_line and check_header do the
 * same for a file's header, but check_header refuses by throwing ExchangeError with a message.
 * Writer and reader are paired, so whatever record_line emits, check_record must read back as an
 * equal record.
 */
#include "quelm/exchange/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quelm/base/error.hpp"

namespace quelm::exchange {
namespace {

// Every check_record call uses this reference time, so the future-time cases are relative to it:
// 1800000599 is 599 s ahead and accepted, while 1800000601 is 601 s ahead and refused.
constexpr double NOW = 1'800'000'000;

// Returns n copies of s joined together, and an empty string when n is 0. It builds the long texts
// and the bracket run for the nesting case.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A token line with one field given as raw JSON text.
std::string token_with(const std::string& field, const std::string& value) {
  // The id, ts and provider fields are already set, and value is spliced in verbatim, so a string
  // value must carry its own quotes: token_with("output", "\"5\"") ends with "output":"5"}.
  return R"({"t":"token","id":"claude:m1:r1","ts":1799999000,"provider":"claude",)" +
         ('"' + field) + "\":" + value + "}";
}

// Which lines pass the checks: every field type-checked, times bounded by
// now, texts by length, counts by sign, and lines with repeated keys, nested
// values or broken JSON refused whole.
TEST(ExchangeRecords, ChecksRefuseWhatNoExportHolds) {
  // The prefix stops after a trailing comma, so each case appends its own ts and any extra fields
  // and then closes the object itself.
  const std::string limit =
      R"({"t":"limit","provider":"claude","win":"5h","used_pct":40.5,"resets_at":1800003600,)";
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  } cases[] = {
      {"a limit reading", limit + R"("ts":1799999000,"source":"api"})", true},
      {"599 s ahead", limit + R"("ts":1800000599})", true},
      {"601 s ahead", limit + R"("ts":1800000601})", false},
      {"negative time", limit + R"("ts":-1})", false},
      {"time as text", limit + R"("ts":"1799999000"})", false},
      {"time as boolean", limit + R"("ts":true})", false},
      {"overflowing number", limit + R"("ts":1e400})", false},
      {"repeated key", limit + R"("ts":1799999000,"ts":1799999001})", false},
      {"nested value", limit + R"("ts":1799999000,"x":{"y":[1]}})", false},
      {"unknown scalar field", limit + R"("ts":1799999000,"extra":1})", true},
      {"negative percentage",
       R"({"t":"limit","provider":"claude","win":"5h","ts":1799999000,"used_pct":-1})", false},
      {"percentage no window reaches",
       R"({"t":"limit","provider":"claude","win":"5h","ts":1799999000,"used_pct":5000})", false},
      {"reset as text",
       R"({"t":"limit","provider":"claude","win":"5h","ts":1,"used_pct":1,"resets_at":"soon"})",
       false},
      {"empty window", R"({"t":"limit","provider":"claude","win":"","ts":1,"used_pct":1})", false},
      {"unknown provider", R"({"t":"limit","provider":"other","win":"5h","ts":1,"used_pct":1})",
       false},
      {"credit without value", R"({"t":"credit","provider":"codex","key":"balance","ts":5})", true},
      {"credit value as text",
       R"({"t":"credit","provider":"codex","key":"balance","ts":5,"value":"12"})", false},
      {"cost", R"({"t":"cost","ts":5,"session":"s","cost":0.25})", true},
      {"negative cost", R"({"t":"cost","ts":5,"session":"s","cost":-0.01})", false},
      {"token without counts", token_with("model", "null"), true},
      {"count with a fraction", token_with("input", "12.9"), true},
      {"negative count", token_with("input", "-1"), false},
      {"boolean count", token_with("input", "true"), false},
      {"null count", token_with("output", "null"), false},
      {"count past 64 bits", token_with("output", "1e19"), false},
      {"count as text", token_with("output", "\"5\""), false},
      {"text of 2000 characters", token_with("model", '"' + repeat("\\u00e9", 2000) + '"'), true},
      {"text of 2001 characters", token_with("model", '"' + repeat("\\u00e9", 2001) + '"'), false},
      {"lone surrogate", token_with("model", R"("\ud800")"), false},
      {"session as number", token_with("session", "7"), false},
      {"unknown kind", R"({"t":"forecast","ts":5})", false},
      {"no kind", R"({"ts":5,"session":"s","cost":1})", false},
      {"list", "[1,2]", false},
      {"not JSON", "{\"t\":\"cost\",", false},
      {"text after the object", R"({"t":"cost","ts":5,"session":"s","cost":1} x)", false},
      {"deep nesting", R"({"t":"cost","ts":5,"session":"s","cost":1,"x":)" + repeat("[", 100000),
       false},
  };
  // This loop checks only whether each line is accepted; the values that accepted lines yield are
  // checked in AcceptedValues.
  for (const auto& c : cases)
    EXPECT_EQ(check_record(c.line, NOW).has_value(), c.accepted) << c.name;

  // Each of the 100 extra keys is a scalar 0, which alone would pass like "extra":1 above, so the
  // refusal comes from the number of keys.
  std::string many = R"({"t":"cost","ts":5,"session":"s","cost":1)";
  for (int i = 0; i < 100; ++i) many += ",\"k" + std::to_string(i) + "\":0";
  EXPECT_FALSE(check_record(many + "}", NOW)) << "a hundred keys";
}

// What an accepted record holds: the file's source is never read, a count's
// fraction is cut off, an empty project counts as none.
TEST(ExchangeRecords, AcceptedValues) {
  // The line says source "api", yet the record comes back with source "import", so the reader sets
  // the source itself. The absent resets_at becomes nullopt.
  auto limit = check_record(
      R"({"t":"limit","provider":"codex","win":"300m","ts":7,"used_pct":3,"source":"api"})", NOW);
  ASSERT_TRUE(limit);
  EXPECT_EQ(std::get<LimitRecord>(*limit),
            (LimitRecord{"codex", "300m", 7, 3, std::nullopt, "import"}));

  // The fraction is cut off, so 12.9 becomes 12 rather than 13. A count missing from the line
  // (output here) reads as 0, and a missing session reads as nullopt.
  auto token = check_record(token_with("input", "12.9"), NOW);
  ASSERT_TRUE(token);
  const auto& t = std::get<TokenRecord>(*token);
  EXPECT_EQ(t.input, 12);
  EXPECT_EQ(t.output, 0);
  EXPECT_EQ(t.session, std::nullopt);

  // An empty project string reads as no project, so it equals a record that never had one.
  auto empty_project = check_record(token_with("project", "\"\""), NOW);
  ASSERT_TRUE(empty_project);
  EXPECT_EQ(std::get<TokenRecord>(*empty_project).project, std::nullopt);
}

// The written forms, field for field: the format other machines read.
TEST(ExchangeRecords, WrittenLines) {
  // A since of 0 is written as a bare 0, unlike record times, which carry a decimal point even
  // when whole.
  Header h{1, "0123456789abcdef", "2024-06-10T12:00:00+00:00", 0, true};
  EXPECT_EQ(header_line(h), R"({"quelm_export":1,"schema":1,"device_id":"0123456789abcdef",)"
                            R"("created":"2024-06-10T12:00:00+00:00","since":0,"projects":true})");
  // Only the tail of the line is compared; the fraction of since survives, and a false projects
  // flag is written as false.
  h.since = 1718020800.5;
  h.projects = false;
  EXPECT_NE(header_line(h).find(R"("since":1718020800.5,"projects":false})"), std::string::npos);

  // Whole-valued numbers gain ".0" (1718020800 becomes 1718020800.0), and an absent resets_at is
  // written as null rather than left out.
  EXPECT_EQ(record_line(LimitRecord{"claude", "5h", 1718020800, 40, std::nullopt, "statusline"}),
            R"({"t":"limit","provider":"claude","win":"5h","ts":1718020800.0,"used_pct":40.0,)"
            R"("resets_at":null,"source":"statusline"})");
  EXPECT_EQ(record_line(CreditRecord{"codex", "balance", 1.5, 12.25, "rollout"}),
            R"({"t":"credit","provider":"codex","key":"balance","ts":1.5,"value":12.25,)"
            R"("source":"rollout"})");
  // 0.1 is written as the short text 0.1, which must still read back to the same double in the
  // round-trip test.
  EXPECT_EQ(record_line(CostRecord{2, "s-1", 0.1}),
            R"({"t":"cost","ts":2.0,"session":"s-1","cost":0.1})");
  TokenRecord t{"codex:/p/x.jsonl:10", 3, "codex", std::nullopt, "gpt-5", "/home/ü", 1, 2, 3, 4, 5};
  EXPECT_EQ(record_line(t),
            R"({"id":"codex:/p/x.jsonl:10","ts":3.0,"provider":"codex","session":null,)"
            R"("model":"gpt-5","input":1,"output":2,"cache_read":3,"cache_write":4,)"
            R"("reasoning":5,"t":"token","project":"/home/\u00fc"})");
  // Unlike an absent session or resets_at, an absent project is dropped from the line altogether.
  t.project = std::nullopt;
  EXPECT_EQ(record_line(t).find("project"), std::string::npos);

  // Infinity and NaN have no JSON number form, so record_line throws ExchangeError instead of
  // writing them.
  EXPECT_THROW(record_line(CostRecord{2, "s", std::numeric_limits<double>::infinity()}),
               ExchangeError);
  EXPECT_THROW(record_line(LimitRecord{"claude", "5h", std::nan(""), 1, {}, "api"}), ExchangeError);
}

// A record written and read back is the same record: times and amounts to
// the last bit (so a second import meets the natural key), any text.
TEST(ExchangeRecords, WrittenRecordsReadBackExactly) {
  // The NUL is appended through std::string(1, '\0') because a C string literal would end at it.
  // The text also holds escapes, a control character, multi-byte UTF-8 and DEL.
  const std::string odd =
      "tab\t quote\" back\\ nl\n nul" + std::string(1, '\0') + " ctl\x01 é 日本 🎉 \x7f";
  // The values would expose any lossy step: 0.1 + 0.2 is not 0.3, there is a microsecond
  // timestamp, and INT64_MAX is used as a count. The sourced records use "import", the only source
  // the reader yields. The empty model must come back as empty text, unlike an empty project.
  const Record records[] = {
      LimitRecord{"claude", "7d_opus", 1718020800.123456, 99.99999, 1718600000.25, "import"},
      CreditRecord{"claude", "extra_used", 0.1 + 0.2, -3.5e-7, "import"},
      CostRecord{1e-3, odd, 123456.789},
      TokenRecord{odd, 1718020800.000001, "claude", odd, "", "/p", 0, INT64_MAX, 7, 8, 9},
  };
  for (const Record& r : records) {
    const std::string line = record_line(r);
    auto back = check_record(line, NOW);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, r) << line;
    for (char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << line;
  }
}

// The header decides whether a file is imported at all.
TEST(ExchangeRecords, HeaderChecks) {
  struct Case {
    std::string line;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"quelm_export":1,"schema":1,"device_id":"abc"})", nullptr},
      {R"({"quelm_export":1,"schema":0})", nullptr},
      {"", "not an quelm export (empty or unreadable header)"},
      {"{\"quelm_export\":1,", "not an quelm export (empty or unreadable header)"},
      {"[1]", "not an quelm export (bad header)"},
      {R"({"quelm_export":2,"schema":1})", "not an quelm export (bad header)"},
      {R"({"quelm_export":true,"schema":1})", "not an quelm export (bad header)"},
      {R"({"quelm_export":1,"quelm_export":1,"schema":1})", "not an quelm export (bad header)"},
      {R"({"quelm_export":1,"schema":2})",
       "export schema 2 is newer than this quelm understands (1); upgrade"},
      {R"({"quelm_export":1})",
       "export schema null is newer than this quelm understands (1); upgrade"},
      {R"({"quelm_export":1,"schema":"1"})",
       "export schema \"1\" is newer than this quelm understands (1); upgrade"},
      {R"({"quelm_export":1,"schema":0.5})",
       "export schema 0.5 is newer than this quelm understands (1); upgrade"},
  };
  // A missing schema shows up as null and a text schema keeps its quotes, so the message shows the
  // value as read. With 1 as the understood schema, 0 passes but 0.5 does not.
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(check_header(c.line, 1)) << c.line;
      continue;
    }
    // A try/catch is used instead of EXPECT_THROW so that what() can be compared byte for byte;
    // ADD_FAILURE reports a header that should have thrown.
    try {
      check_header(c.line, 1);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const ExchangeError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.line;
    }
  }
  // A text device_id is returned, while a non-text one yields nullopt instead of refusing the
  // header.
  EXPECT_EQ(check_header(R"({"quelm_export":1,"schema":1,"device_id":"abc"})", 1).device_id, "abc");
  EXPECT_EQ(check_header(R"({"quelm_export":1,"schema":1,"device_id":7})", 1).device_id,
            std::nullopt);
}

}  // namespace
}  // namespace quelm::exchange
