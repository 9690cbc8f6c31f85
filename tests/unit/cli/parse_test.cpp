/*
 * Checks that cli::parse turns argument lists into each command's options record. That includes
 * shared groups such as ingestion, polls and conditions, and the defaults that apply when a flag
 * is left out. Each case pairs its arguments with a check that casts the bound options pointer to
 * the record type of that command.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quelm/cli/cli.hpp"
#include "quelm/cli/options.hpp"
#include "quelm/guard/guard.hpp"

namespace quelm::cli {
namespace {

// The parser writes each option into the command's own record, the shared
// groups included; the hooks' own quick parse fills the same record.
TEST(Parse, FillsTheCommandsRecord) {
  // check receives the options as const void*, so one table can hold cases for every command.
  struct Case {
    std::vector<std::string> args;
    std::function<void(const void*)> check;
  } cases[] = {
      {{"status", "--no-ingest", "--since-days", "3", "--reset-mode", "auto", "--json",
        "--poll-codex"},
       [](const void* p) {
         auto& o = *static_cast<const StatusOpts*>(p);
         EXPECT_TRUE(o.ingestion.no_ingest);
         EXPECT_EQ(o.ingestion.since(), 3.0);
         EXPECT_EQ(o.reset_mode, forecast::ResetMode::Auto);
         EXPECT_TRUE(o.json);
         // --poll-codex turns on only polls.codex, and polls.claude stays off.
         EXPECT_FALSE(o.polls.claude);
         EXPECT_TRUE(o.polls.codex);
       }},
      {{"status"},
       [](const void* p) {
         auto& o = *static_cast<const StatusOpts*>(p);
         EXPECT_FALSE(o.ingestion.no_ingest);
         // Without --since-days the window is 30 days, and the reset mode defaults to Reported.
         EXPECT_EQ(o.ingestion.since(), 30.0);
         EXPECT_EQ(o.reset_mode, forecast::ResetMode::Reported);
         EXPECT_FALSE(o.json || o.polls.claude || o.polls.codex);
       }},
      {{"check", "--all", "--poll-claude", "--notify", "--all-alerts"},
       [](const void* p) {
         auto& o = *static_cast<const CheckOpts*>(p);
         // --all lifts the day limit, so since() gives nothing.
         EXPECT_EQ(o.ingestion.since(), std::nullopt);
         EXPECT_TRUE(o.polls.claude && !o.polls.codex && o.notify && o.all_alerts);
       }},
      {{"watch", "--view", "--interval", "5", "--poll-codex"},
       [](const void* p) {
         auto& o = *static_cast<const WatchOpts*>(p);
         EXPECT_TRUE(o.view && o.polls.codex && !o.polls.claude && !o.notify);
         EXPECT_EQ(o.interval, 5);
       }},
      {{"collect", "--interval", "7", "--poll-claude", "--since-days", "2"},
       [](const void* p) {
         auto& o = *static_cast<const CollectOpts*>(p);
         EXPECT_EQ(o.interval, 7);
         EXPECT_TRUE(o.polls.claude && !o.polls.codex);
         EXPECT_EQ(o.ingestion.since(), 2.0);
       }},
      {{"daemon", "install", "--poll-claude", "--ui", "--port", "9000", "--no-notify"},
       [](const void* p) {
         auto& o = *static_cast<const DaemonOpts*>(p);
         EXPECT_EQ(o.action, "install");
         EXPECT_TRUE(o.poll_claude && o.ui && o.no_notify);
         EXPECT_EQ(o.port, 9000);
         // No --interval was given, so the daemon gets 30.
         EXPECT_EQ(o.interval, 30);
       }},
      {{"tokens", "--by", "session", "--top", "3", "--hours", "2.5"},
       [](const void* p) {
         auto& o = *static_cast<const TokensOpts*>(p);
         EXPECT_EQ(o.by, "session");
         EXPECT_EQ(o.top, 3);
         EXPECT_EQ(o.hours, 2.5);
       }},
      {{"notify-policy", "--mute", "a", "--mute", "b", "--min-level", "warn", "--step", "4"},
       [](const void* p) {
         auto& o = *static_cast<const NotifyPolicyOpts*>(p);
         EXPECT_EQ(o.mute, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(o.min_level, "warn");
         EXPECT_EQ(o.step, 4.0);
         EXPECT_FALSE(o.info_hours || o.unmute);
       }},
      {{"queue"},
       [](const void* p) { EXPECT_EQ(static_cast<const QueueOpts*>(p)->action, "status"); }},
      {{"queue", "set", "--idle-minutes", "5", "--max-5h", "40"},
       [](const void* p) {
         // A bare queue means the status action. For queue set, --idle-minutes fills
         // set_idle_minutes, while --max-5h goes into the shared conditions, leaving
         // conditions.idle_minutes empty.
         auto& o = *static_cast<const QueueOpts*>(p);
         EXPECT_EQ(o.action, "set");
         EXPECT_EQ(o.set_idle_minutes, 5);
         EXPECT_EQ(o.conditions.max_5h, 40.0);
         EXPECT_FALSE(o.conditions.idle_minutes);
       }},
      {{"queue", "add", "fix", "it", "--provider", "codex", "--idle-minutes", "2.5"},
       [](const void* p) {
         // For queue add, the words after the action become the prompt, and --idle-minutes goes
         // into conditions instead.
         auto& o = *static_cast<const QueueOpts*>(p);
         EXPECT_EQ(o.action, "add");
         EXPECT_EQ(o.prompt, (std::vector<std::string>{"fix", "it"}));
         EXPECT_EQ(o.provider, "codex");
         EXPECT_EQ(o.conditions.idle_minutes, 2.5);
       }},
      {{"statusline", "--with-codex", "--quiet", "--reset-mode", "observed"},
       [](const void* p) {
         auto& o = *static_cast<const StatuslineOpts*>(p);
         EXPECT_TRUE(o.line.with_codex && o.quiet);
         EXPECT_EQ(o.line.reset_mode, forecast::ResetMode::Observed);
       }},
      {{"guard", "--provider", "codex", "--warn", "80", "--hook"},
       [](const void* p) {
         auto& o = *static_cast<const guard::CommandOptions*>(p);
         EXPECT_EQ(o.provider, "codex");
         EXPECT_EQ(o.warn, 80);
         // No --block was given, so it falls back to guard::BLOCK_AT.
         EXPECT_EQ(o.block, guard::BLOCK_AT);
         EXPECT_TRUE(o.hook && !o.stop && !o.json);
       }},
      {{"poll-codex", "--force"},
       [](const void* p) { EXPECT_TRUE(static_cast<const PollCommandOpts*>(p)->force); }},
  };
  for (const auto& c : cases) {
    // Labels each case with its command and first argument so a failing check shows which case
    // broke.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Parsed p = parse(c.args);
    ASSERT_EQ(p.status, -1);
    EXPECT_EQ(p.command, c.args[0]);
    // The options must be bound before check dereferences the pointer.
    ASSERT_TRUE(p.bound.options);
    c.check(p.bound.options.get());
  }
}

}  // namespace
}  // namespace quelm::cli
