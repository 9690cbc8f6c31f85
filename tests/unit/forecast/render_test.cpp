/*
 * Checks the text renderers for quota forecasts and token totals: the proportional bar, the
 * fixed-column status table with its reason and overage lines, ANSI colouring and the tokens
 * table. Forecasts come from the shared builder with some fields set by hand, and the rendered
 * text is split into lines and compared exactly, so any change to a width or number format shows
 * up here.
 */
#include "quelm/forecast/render.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "forecasts.hpp"
#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "testing.hpp"

namespace quelm::forecast::render {
namespace {

using testing::forecast_for;
using testing::lines_of;

constexpr double NOW = 1750000000;

// Counts non-overlapping matches; the bar cells are multi-byte UTF-8, so the bar's byte length is
// not its cell count.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t i = s.find(part); i != std::string::npos; i = s.find(part, i + part.size())) ++n;
  return n;
}

// With 12 cells, 12.5% gives 1.5 and 37.5% gives 4.5, which round to the even 2 and 4; 4.2% gives
// 0.504, so 1; 150 and -5 clamp to 12 and 0.
TEST(Bar, FilledCellsRoundHalfToEven) {
  struct Case {
    double pct;
    size_t filled;
  } cases[] = {{12.5, 2}, {37.5, 4}, {0, 0}, {100, 12}, {150, 12}, {-5, 0}, {50, 6}, {4.2, 1}};
  for (const auto& c : cases) {
    std::string b = bar(c.pct);
    EXPECT_EQ(count(b, "█"), c.filled) << c.pct;
    EXPECT_EQ(count(b, "░"), 12 - c.filled) << c.pct;
  }
  EXPECT_EQ(bar(50, 4), "██░░");
}

TEST(StatusTable, EmptyListGivesOnlyTheHint) {
  EXPECT_EQ(status_table({}, NOW, false),
            "no quota samples yet — run `quelm ingest`, install the statusline hook, or `quelm "
            "poll-claude`.");
}

TEST(StatusTable, RowsLineUpInFixedColumns) {
  auto f = forecast_for("claude", "5h").used(42).level(Level::Ok).build();
  // The reset lies 2 h 13 min 30 s ahead and shows as 2h13m, with the seconds dropped.
  f.resets_at = NOW + 2 * 3600 + 13 * 60 + 30;
  // Shown as 12.3/h; the projection 87.4 shows as 87% and the pace 1.26 as 1.3x.
  f.rate = 12.34;
  f.projected_at_reset = 87.4;
  f.exhaust_at = NOW + 5 * 3600;
  f.pace = 1.26;
  auto rolled = forecast_for("codex", "7d").used(0).level(Level::Ok).rolled_over().build();
  auto none = forecast_for("codex", "other/5h").used(3).level(Level::Ok).build();

  auto lines = lines_of(status_table({f, rolled, none}, NOW, false));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "window        used                reset in     rate   @reset run-out     pace  level");
  // 42% of 12 cells is 5.04, so 5 are filled.
  const std::string bar42 = "█████░░░░░░░";
  EXPECT_EQ(lines[1], "claude/5h     " + bar42 + "  42%   2h13m      12.3/h      87% " +
                          pyfmt::ljust(util::fmt_clock(NOW + 5 * 3600), 10) + "  1.3x  ok");
  EXPECT_EQ(lines[2], "codex/7d      (reset, awaiting data)");
  // The 14-character label fills its column, leaving no gap before the bar; unset fields print as
  // "-".
  EXPECT_EQ(lines[3],
            "codex/other/5h" + bar(3) + "   3%   -           0.0/h        - -              -  ok");
}

// An exhausted row prints "-" for pace even when it is infinite and adds "!" to its level; a
// running row with infinite pace prints "inf".
TEST(StatusTable, ExhaustedRowsAndInfinitePace) {
  auto warn = forecast_for("claude", "5h").used(100).level(Level::Warn).build();
  warn.exhausted = true;
  warn.rate = 4;
  warn.pace = std::numeric_limits<double>::infinity();
  auto crit = warn;
  crit.provider = "codex";
  crit.level = Level::Critical;
  auto running = forecast_for("codex", "7d").used(90).level(Level::Warn).build();
  running.pace = std::numeric_limits<double>::infinity();
  auto lines = lines_of(status_table({warn, crit, running}, NOW, false));
  EXPECT_EQ(lines[1].substr(lines[1].size() - 13), "     -  warn!");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 17), "     -  critical!");
  EXPECT_EQ(lines[3].substr(lines[3].size() - 12), "   inf  warn");
}

TEST(StatusTable, ReasonLinesByLevelAndOverageLines) {
  auto ok = forecast_for("claude", "5h").used(10).level(Level::Ok).build();
  ok.reasons = {"window reset since last sample; waiting for fresh data"};
  ok.overage = forecast::Overage{std::nullopt, "extra usage unknown"};
  auto quiet_info = forecast_for("claude", "7d").used(80).level(Level::Info).build();
  auto warn = forecast_for("claude", "7d_opus").used(95).level(Level::Warn).build();
  warn.reasons = {"95% already used"};
  warn.advice = {"slow down"};
  warn.overage = forecast::Overage{false, "extra usage off"};
  auto crit = forecast_for("codex", "5h").used(100).level(Level::Critical).build();
  crit.reasons = {"limit reached"};
  crit.overage = forecast::Overage{true, "credits balance 5.00"};
  auto crit2 = forecast_for("codex", "7d").used(100).level(Level::Critical).build();
  crit2.overage = forecast::Overage{true, "credits balance 5.00"};

  auto lines = lines_of(status_table({ok, quiet_info, warn, crit, crit2}, NOW, false));
  // Header, five rows, two reason lines and two overage lines: the ok row's reason is left out,
  // the critical reason comes before the warn one, and the two codex rows share one overage line.
  ASSERT_EQ(lines.size(), 1u + 5 + 2 + 2);
  EXPECT_EQ(lines[6], "  codex/5h [critical] limit reached");
  EXPECT_EQ(lines[7], "  claude/7d_opus [warn] 95% already used; slow down");
  // Claude's overage line comes from its first row that has one, the ok row, not the later warn
  // row.
  EXPECT_EQ(lines[8], "  claude: extra usage unknown");
  EXPECT_EQ(lines[9], "  codex: credits balance 5.00");
}

TEST(StatusTable, ColourOnlyWhenAsked) {
  auto warn = forecast_for("claude", "5h").used(95).level(Level::Warn).build();
  warn.reasons = {"95% already used"};
  warn.overage = forecast::Overage{std::nullopt, "detail"};
  std::string plain = status_table({warn}, NOW, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The level cell and the whole reason prefix are wrapped in the level's code, and the colour
  // ends before the reason text.
  std::string coloured = status_table({warn}, NOW, true);
  EXPECT_NE(coloured.find("\x1b[33mwarn\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33m  claude/5h [warn] \x1b[0m95% already used"), std::string::npos);
  const std::pair<Level, std::string> colours[] = {
      {Level::Ok, "32"}, {Level::Info, "36"}, {Level::Warn, "33"}, {Level::Critical, "31;1"}};
  for (const auto& [level, code] : colours) {
    EXPECT_EQ(colored("x", level, true), "\x1b[" + code + "mx\x1b[0m") << code;
    EXPECT_EQ(colored("x", level, false), "x") << code;
  }
}

TEST(TokensTable, LayoutAndLabelShortening) {
  EXPECT_EQ(tokens_table({}, "tokens by model, last 5h"),
            "tokens by model, last 5h: no token events");

  const std::string l27(27, 'a');
  const std::string l28 = "b" + std::string(27, 'c');
  // Empty optional counts print as 0, and the empty model label prints as "?".
  std::vector<TokenSum> rows = {{"claude", l27, 1200, 3400000, 0, 999},
                                {"codex", l28, 1, {}, {}, {}},
                                {"claude", "", 0, 0, 0, 0}};
  auto lines = lines_of(tokens_table(rows, "tokens by model, last 5h"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "tokens by model, last 5h");
  EXPECT_EQ(lines[1],
            "provider model                           input  cache_r  cache_w   output    total");
  // Counts shorten: 1200 to 1.2k, and 3400000 and the total 3402199 both to 3.4M.
  EXPECT_EQ(lines[2], "claude   " + l27 + "      1.2k     3.4M        0      999     3.4M");
  // The 28-character label is one too long, so it keeps its tail: an ellipsis and the last 26
  // characters.
  EXPECT_EQ(lines[3],
            "codex    …" + std::string(26, 'c') + "         1        0        0        0        1");
  EXPECT_EQ(lines[4].substr(0, 11), "claude   ? ");

  // Grouped by anything else the label column is 40 wide.
  auto wide = lines_of(tokens_table({{"codex", l28, 1, 2, 3, 4}}, "t", "project"));
  EXPECT_EQ(wide[1].substr(0, 9 + 40 + 9), "provider project" + std::string(33, ' ') + "    input");
  // In the 40-wide column the 28-character label fits whole, padded by 12 spaces; the total is
  // 1+2+3+4 = 10.
  EXPECT_EQ(wide[2], "codex    " + l28 + std::string(12, ' ') +
                         "        1        2        3        4       10");
}

}  // namespace
}  // namespace quelm::forecast::render
