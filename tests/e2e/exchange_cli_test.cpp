// Export and import through the built program, between the data folders of
// two machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

std::string device_of(const Sandbox& sb) {
  store::Store st(sb.db());
  return st.device_id();
}

std::vector<std::string> token_ids(const Sandbox& sb) {
  store::Store st(sb.db(), store::Access::ReadOnly);
  auto s = st.conn().prepare("SELECT id FROM token_events ORDER BY id");
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.col_text(0));
  return out;
}

// Two machines keep one picture through a shared folder: each exports into
// it and imports it. Each skips its own file, takes the other's, and a
// second import adds nothing. The other machine's readings extend the
// history but never stand in for this machine's own: the guard and the
// status line go by the readings taken here.
TEST(ExchangeCli, TwoMachinesShareOneFolder) {
  Sandbox a, b;
  const fs::path shared = a.dir.path() / "shared";
  fs::create_directories(shared);
  const double now = util::now();
  {
    store::Store st(a.db());
    st.add_limit_sample("claude", "5h", now - 60, 99, now + 3600, "statusline");
    st.upsert_tokens({{"claude:a:1", now - 600, "claude", "sa", "claude-opus", 100, 10, 0, 0, 0}});
  }
  {
    store::Store st(b.db());
    st.add_limit_sample("claude", "5h", now - 120, 20, now + 3600, "statusline");
    st.upsert_tokens({{"codex:b:1", now - 900, "codex", "sb", "gpt-5", 5, 5, 0, 0, 1}});
  }
  const std::string ida = device_of(a), idb = device_of(b);
  const std::string fa = (shared / (ida + ".ndjson")).string();
  const std::string fb = (shared / (idb + ".ndjson")).string();

  auto ea = a.run({"export", "--dir", shared.string()});
  EXPECT_EQ(ea.exit_code, 0) << ea.err;
  EXPECT_EQ(ea.out, "exported 2 records to " + fa + "\n");
  EXPECT_EQ(ea.err, "");
  auto eb = b.run({"export", "--dir", shared.string(), "--output", "ignored.ndjson"});
  EXPECT_EQ(eb.out, "exported 2 records to " + fb + "\n");
  EXPECT_FALSE(fs::exists(b.dir.path() / "ignored.ndjson"));

  std::vector<std::string> want = {fa + ": skipped (exported by this device)",
                                   fb + ": added limit_samples=1, token_events=1"};
  if (fb < fa) std::swap(want[0], want[1]);
  auto ia = a.run({"import", shared.string()});
  EXPECT_EQ(ia.exit_code, 0) << ia.err;
  EXPECT_EQ(testing::lines_of(ia.out), want);
  auto again = a.run({"import", shared.string()});
  EXPECT_NE(again.out.find(fb + ": added nothing new\n"), std::string::npos) << again.out;

  auto ib = b.run({"import", fa});
  EXPECT_EQ(ib.out, fa + ": added limit_samples=1, token_events=1\n");
  EXPECT_EQ(token_ids(a), (std::vector<std::string>{"claude:a:1", "codex:b:1"}));
  EXPECT_EQ(token_ids(b), token_ids(a));

  // B holds A's 99 % reading as imported, newer than its own 20 %.
  auto guard = b.run({"guard", "--hook", "--provider", "claude"}, "{}");
  EXPECT_EQ(guard.exit_code, 0);
  EXPECT_EQ(guard.out + guard.err, "");
  auto line = b.run({"statusline"}, "{}");
  EXPECT_EQ(line.out.rfind("5h 20%", 0), 0u) << line.out;
  // On A, where 99 % is its own reading, both see it.
  EXPECT_EQ(a.run({"guard", "--hook", "--provider", "claude"}, "{}").exit_code, 2);
  EXPECT_EQ(a.run({"statusline"}, "{}").out.rfind("5h 99%", 0), 0u);
}

// The export goes to standard output (its count then on standard error) or
// a file. Each path of an import is reported on its own; one that fails is
// named on standard error with its reason and makes the status 1, and the
// others are still imported.
TEST(ExchangeCli, OutputsAndFailingPaths) {
  Sandbox a, b;
  const double now = util::now();
  {
    store::Store st(a.db());
    st.add_cost_sample(now - 100, "s1", 2.5);
    st.add_cost_sample(now - 40 * 86400, "s0", 1);
  }
  auto out = a.run({"export"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.err, "exported 1 records\n");
  auto lines = testing::lines_of(out.out);
  ASSERT_EQ(lines.size(), 2u) << out.out;
  EXPECT_EQ(lines[0].rfind(R"({"quelm_export":1,"schema":1,"device_id":")", 0), 0u);
  EXPECT_EQ(lines[1].rfind(R"({"t":"cost","ts":)", 0), 0u);

  const fs::path file = b.dir.path() / "a.ndjson";
  auto all = a.run({"export", "--all", "-o", file.string()});
  EXPECT_EQ(all.out, "exported 2 records to " + file.string() + "\n");
  EXPECT_EQ(all.err, "");

  const fs::path bad = b.dir.path() / "bad.ndjson";
  const fs::path newer = b.dir.path() / "newer.ndjson";
  testing::write_file(bad, "[]\n");
  testing::write_file(newer, R"({"quelm_export":1,"schema":2})"
                             "\n");
  const std::string missing = (b.dir.path() / "missing.ndjson").string();
  auto r = b.run({"import", missing, bad.string(), file.string(), newer.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, file.string() + ": added cost_samples=2\n");
  EXPECT_EQ(testing::lines_of(r.err),
            (std::vector<std::string>{
                missing + ": No such file or directory",
                bad.string() + ": not an quelm export (bad header)",
                newer.string() + ": export schema 2 is newer than this quelm understands (1); "
                                 "upgrade"}));
}

}  // namespace
}  // namespace quelm
