/*
 * Tests the thread list and single-thread API views over Claude session logs written under a
 * temporary HOME. Each fixture thread is a JSONL file of prompt and reply pairs, with timestamps
 * shifted back by its number, so lower numbers are newer. The tests check how query parameters are
 * cut to whole numbers and clamped, and which lookups throw NotFound or invalid_argument.
 */
#include "quelm/dashboard/threads_view.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "quelm/base/error.hpp"
#include "quelm/base/util.hpp"
#include "quelm/dashboard/api.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"
#include "thread_logs.hpp"

namespace quelm::dashboard::api {
namespace {

namespace fs = std::filesystem;
using namespace testing::logs;

// QUELM_HOME and HOME point to separate subfolders, so app data and session logs do not mix. now
// is floored to whole seconds.
class ThreadsViewTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::EnvGuard env{{"QUELM_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}};
  const double now = std::floor(util::now());

  // Pads n to twelve digits in a UUID-shaped id, so n=7 gives
  // 00000000-0000-4000-8000-000000000007.
  static std::string id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
  }
  // Each pair is a prompt followed by a reply one second later, and each pair is two seconds after
  // the one before.
  void thread(int n, const std::string& cwd, int messages = 1) {
    std::string text;
    for (int i = 0; i < messages; ++i) {
      text +=
          claude_prompt(id(n), cwd, now - 600 + i * 2 - n, "question " + std::to_string(i)) + "\n";
      text += claude_reply(id(n), cwd, now - 599 + i * 2 - n, "answer " + std::to_string(i)) + "\n";
    }
    testing::write_file(dir / "home" / ".claude" / "projects" / "p" / (id(n) + ".jsonl"), text);
  }
};

// projects=0 still shows one project, and per=99 is capped at 10 of the 12 threads, with "more"
// set. The defaults show two projects with three threads each.
TEST_F(ThreadsViewTest, ParametersAreTruncatedAndLimited) {
  for (int n = 0; n < 12; ++n) thread(n, "/work/big");
  thread(20, "/work/small");
  store::Store st(dir / "quelm.db");
  Json v = route(st, "/api/threads", {{"projects", "0"}, {"per", "99"}});
  ASSERT_EQ(v["projects"].size(), 1u);
  EXPECT_EQ(v["projects"][0]["threads"].size(), 10u);
  EXPECT_TRUE(v["more"]);
  Json d = route(st, "/api/threads", {});
  EXPECT_EQ(d["projects"].size(), 2u);
  EXPECT_EQ(d["projects"][0]["threads"].size(), 3u);
  EXPECT_THROW(route(st, "/api/threads", {{"per", "abc"}}), std::invalid_argument);
  // Fractions are cut toward zero before the limits.
  EXPECT_EQ(api_threads(2.9, 1.99, now)["projects"][0]["threads"].size(), 1u);
  EXPECT_EQ(api_threads(2.9, 1.99, now)["projects"].size(), 2u);
}

// Three pairs make six messages. The limit 2.9 becomes 2 and keeps the last two, ending with
// "answer 2", and the advice is judged on the latest prompt.
TEST_F(ThreadsViewTest, OneThreadWithItsAdviceOrNotFound) {
  thread(1, "/work/app", 3);
  // The store sits inside QUELM_HOME, whose folder the fixture does not create.
  fs::create_directories(dir / "data");
  store::Store st(dir / "data" / "quelm.db");
  Json c = route(st, "/api/thread", {{"provider", "claude"}, {"session", id(1)}, {"limit", "2.9"}});
  ASSERT_EQ(c["messages"].size(), 2u);
  EXPECT_EQ(c["messages"][1]["text"], "answer 2");
  EXPECT_EQ(c["advice"]["tier"], "light");  // "question 2": a short prompt
  EXPECT_EQ(c["session"], id(1));
  EXPECT_EQ(c["state"], "waiting");

  // The default limit, and an unknown thread is "not found".
  EXPECT_EQ(
      route(st, "/api/thread", {{"provider", "claude"}, {"session", id(1)}})["messages"].size(),
      6u);
  // An unknown session, an unknown provider and missing parameters all throw NotFound rather than
  // returning an empty view.
  EXPECT_THROW(route(st, "/api/thread", {{"provider", "claude"}, {"session", id(2)}}), NotFound);
  EXPECT_THROW(route(st, "/api/thread", {{"provider", "gemini"}, {"session", id(1)}}), NotFound);
  EXPECT_THROW(route(st, "/api/thread", {}), NotFound);
  EXPECT_EQ(route(st, "/api/threads", {})["projects"].size(), 1u);
}

}  // namespace
}  // namespace quelm::dashboard::api
