// The Codex rate-limits readers: the windows, scopes and credit readings a
// rate-limits object gives, and the agreement of the reader over JSON text
// (the rollout reader's) with the reader over Json (the app-server poll's).
#include "quelm/collect/codex_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm::collect {
namespace {

// Both spellings are recorded. Windows are named by length: 300 → "5h", 10080 → "7d", and 60 under
// limitId "other" → "other/60m". The app object's secondary, with a null used_percent beside
// usedPercent, adds no window.
TEST(CodexLimits, RecordedWindowsScopesAndCredits) {
  testing::TempDir dir;
  store::Store st(dir / "q.db");
  Json rl = {{"primary", {{"used_percent", 10}, {"window_minutes", 300}, {"resets_at", 5000}}},
             {"secondary", {{"used_percent", 20}, {"window_minutes", 10080}}},
             {"credits", {{"balance", "7.5"}, {"has_credits", true}, {"unlimited", false}}},
             {"rate_limit_reached_type", "primary"}};
  // The arguments are the reading time (100), the rate-limits object and its source.
  record_codex_rate_limits(st, 100, rl, "rollout");
  Json app = {
      {"limitId", "other"},
      {"primary", {{"usedPercent", 30}, {"windowDurationMins", 60}, {"resetsAt", 7000}}},
      {"secondary", {{"used_percent", nullptr}, {"usedPercent", 5}, {"window_minutes", 300}}},
      {"credits", {{"balance", 99}}}};
  record_codex_rate_limits(st, 100, app, "api");
  Json zero_len = {{"primary", {{"used_percent", 1}, {"window_minutes", 0}}}};
  // A window of length 0 gives no window, so three remain in all.
  record_codex_rate_limits(st, 200, zero_len, "rollout");
  EXPECT_EQ(st.windows(), (std::vector<std::pair<std::string, std::string>>{
                              {"codex", "5h"}, {"codex", "7d"}, {"codex", "other/60m"}}));
  EXPECT_EQ(st.limit_samples("codex", "5h")[0].resets_at, 5000);
  // A window read without resets_at stores no reset time.
  EXPECT_FALSE(st.limit_samples("codex", "7d")[0].resets_at);
  EXPECT_EQ(st.limit_samples("codex", "other/60m")[0].used_pct, 30);
  // The text balance "7.5" is stored as a number. Booleans become 1.0 and 0.0, and a reached type
  // of "primary" is recorded as reached = 1.0.
  EXPECT_EQ(st.latest_credit("codex", "balance")->second, 7.5);
  EXPECT_EQ(st.latest_credit("codex", "has_credits")->second, 1.0);
  EXPECT_EQ(st.latest_credit("codex", "unlimited")->second, 0.0);
  EXPECT_EQ(st.latest_credit("codex", "reached")->second, 1.0);
  EXPECT_EQ(st.latest_credit("codex", "balance")->first,
            100);  // the "other" scope recorded no credits
}

// The log reader reads rate-limits objects straight from the parser and
// leaves unusual ones to the Json reader; both must say the same for every
// shape: the two spellings, numbers as text, the choice by key and by value,
// truthiness of every kind, repeated keys and limit ids that are not text.
TEST(CodexLimits, ReadFromTextAgreesWithTheJsonReader) {
  // Every text must parse as valid JSON, so any difference comes from the readers, not from the
  // input.
  const char* texts[] = {
      R"({"primary":{"used_percent":12.5,"window_minutes":300,"resets_at":1793540000},"secondary":{"used_percent":40,"window_minutes":10080,"resets_at":1794000000.5},"credits":{"has_credits":true,"unlimited":false,"balance":"12.75"},"rate_limit_reached_type":null,"plan_type":"plus"})",
      R"({"limitId":"codex_other","primary":{"usedPercent":7,"windowDurationMins":60,"resetsAt":1793540000},"credits":{"balance":3}})",
      R"({"limit_id":"","limitId":"x","primary":{"used_percent":null,"usedPercent":5,"window_minutes":0,"windowDurationMins":300,"resets_at":0,"resetsAt":17}})",
      R"({"limit_id":null,"primary":{"used_percent":"  8.5 ","window_minutes":"300","resets_at":"soon"},"credits":{"balance":true,"hasCredits":1,"unlimited":"x"},"rateLimitReachedType":"primary"})",
      R"({"primary":{"used_percent":-0,"window_minutes":300},"secondary":{"used_percent":-0.0,"window_minutes":10080.9},"credits":{"balance":" 1e3 ","has_credits":0,"unlimited":2.5},"rate_limit_reached_type":""})",
      R"({"limit_id":5,"primary":{"used_percent":1,"window_minutes":300}})",
      R"({"limit_id":0,"limitId":false,"primary":{"used_percent":1,"window_minutes":300},"credits":{}})",
      R"({"primary":{"used_percent":1,"window_minutes":300},"primary":{"used_percent":2,"window_minutes":300}})",
      R"({"primary":{"used_percent":1,"window_minutes":300,"window_minutes":600}})",
      R"({"primary":{"used_percent":[1],"window_minutes":{"m":300}},"secondary":"none","credits":{"balance":[],"has_credits":[],"unlimited":{"a":1}},"rate_limit_reached_type":[]})",
      R"({"primary":{"used_percent":1,"window_minutes":300,"resets_at":18446744073709551616},"credits":{"balance":18446744073709551615},"rate_limit_reached_type":{"t":1}})",
      R"({"limit_id":["a"],"primary":{"used_percent":1,"window_minutes":300}})",
      R"({"primary":null,"secondary":{"used_percent":3,"window_minutes":120,"resets_at":null,"resetsAt":9},"credits":"none"})",
      R"({"primary":{"used_percent":"9\u0030","window_minutes":300}})",
      R"({})",
  };
  // The raw bit pattern is compared, so 0 versus −0 or any rounding difference shows up, and an
  // absent value stays distinct from every number.
  auto bits = [](std::optional<double> v) {
    if (!v) return std::string("absent");
    uint64_t b;
    std::memcpy(&b, &*v, sizeof b);
    return std::to_string(b);
  };
  // Windows are listed in the order produced, so the readers must also agree on which windows come
  // out and in what order.
  auto describe = [&](const CodexLimits& l) {
    std::string out;
    for (const auto& w : l.windows)
      out += w.win + " " + bits(w.used_pct) + " " + bits(w.resets_at) + "; ";
    out += l.credits ? "credits " : "no credits ";
    out += bits(l.balance) + " " + bits(l.has_credits) + " " + bits(l.unlimited) + " " +
           bits(l.reached);
    return out;
  };
  // The text reader must give a result for every valid object here, and describe the same windows
  // and credit fields as the Json reader.
  for (const char* text : texts) {
    auto j = json::parse(text);
    ASSERT_TRUE(j) << text;
    auto fast = codex_limits_text(text);
    ASSERT_TRUE(fast) << text;
    EXPECT_EQ(describe(*fast), describe(codex_limits(*j))) << text;
  }
  // The common shape itself, spelled out.
  auto first = codex_limits_text(texts[0]);
  ASSERT_EQ(first->windows.size(), 2u);
  EXPECT_EQ(first->windows[0].win, "5h");
  EXPECT_EQ(first->windows[1].win, "7d");
  // A fractional resets_at is kept exactly.
  EXPECT_EQ(first->windows[1].resets_at, 1794000000.5);
  EXPECT_EQ(first->balance, 12.75);
  EXPECT_EQ(first->has_credits, 1.0);
  // A non-object and truncated text both give no result.
  EXPECT_EQ(codex_limits_text("[1]"), std::nullopt);
  EXPECT_EQ(codex_limits_text("{\"primary\":"), std::nullopt);
}

}  // namespace
}  // namespace quelm::collect
