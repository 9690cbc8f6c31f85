// A store that can be read but not written: the reading commands show what it
// holds and say once, on standard error, that nothing can be recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "http.hpp"
#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

const std::string NOTE = "): showing what it holds; nothing will be recorded";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Byte 18 of an SQLite file is the format version needed to write it: a
// value SQLite does not know makes it read the file and refuse every write,
// whoever runs it (root too).
void newer_write_format(const Sandbox& sb) {
  std::fstream f(sb.db(), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(18);
  f.put(3);
}

// A data folder and file without write permission. Root writes anyway, so
// as root the program runs as the user nobody (through setpriv). False when
// that is not possible here.
bool read_only_folder(Sandbox& sb) {
  if (::geteuid() == 0) {
    if (!process::which("setpriv")) return false;
    sb.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const fs::path& p : {sb.dir.path(), sb.home()}) fs::permissions(p, fs::perms(0755));
  }
  fs::permissions(sb.db(), fs::perms(0444));
  fs::permissions(sb.data(), fs::perms(0555));
  return true;
}

struct Case {
  const char* name;
  bool (*make_unwritable)(Sandbox&);
};

class ReadOnlyStore : public ::testing::TestWithParam<Case> {
 protected:
  Sandbox sb;
  const double now = util::now();

  void SetUp() override {
    {
      store::Store st(sb.db());
      st.add_limit_sample("claude", "5h", now - 600, 42, now + 7200, "api");
      store::TokenRow r;
      r.id = "claude:m0:r0";
      r.ts = now - 600;
      r.provider = "claude";
      r.model = "stored-model";
      r.output = 321;
      st.upsert_tokens({r});
    }
    // A log line that a writable store would take in.
    testing::write_file(
        sb.home() / ".claude" / "projects" / "p" / "s.jsonl",
        R"({"timestamp":")" + util::utcnow_iso() +
            R"(","sessionId":"s1","requestId":"r1","message":{"id":"m1","model":"log-model",)"
            R"("usage":{"input_tokens":1,"output_tokens":2}}})"
            "\n");
    if (!GetParam().make_unwritable(sb)) GTEST_SKIP() << "setpriv is needed to run as nobody";
  }

  int64_t events() {
    store::Store st(sb.db(), store::Access::ReadOnly);
    auto s = st.conn().prepare("SELECT COUNT(*) FROM token_events");
    return s.step() ? s.col_int(0) : -1;
  }
};

TEST_P(ReadOnlyStore, ReadingCommandsShowWhatItHoldsAndSaySoOnce) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--no-ingest"},
                                               {"status"},
                                               {"status", "--poll-claude"},
                                               {"tokens"},
                                               {"runway", "--no-ingest"}}) {
    const std::string what =
        GetParam().name + (" / " + args[0] + " " + (args.size() > 1 ? args[1] : ""));
    auto r = sb.run(args);
    EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
    EXPECT_EQ(count(r.err, NOTE), 1u) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(" WARNING " + sb.db().string() +
                         " can be read but not written (attempt to write a readonly database)"),
              std::string::npos)
        << what << "\n"
        << r.err;
    if (args[0] == "status") {
      EXPECT_NE(r.out.find("claude/5h"), std::string::npos) << what << "\n" << r.out;
      EXPECT_NE(r.out.find(" 42%"), std::string::npos) << what << "\n" << r.out;
    }
    if (args[0] == "tokens") {
      EXPECT_NE(r.out.find("stored-model"), std::string::npos) << r.out;
    }
  }
  auto polled = sb.run({"status", "--poll-claude"});
  EXPECT_EQ(polled.out.rfind("claude api: not polled (the store cannot be written)\n", 0), 0u)
      << polled.out;
  EXPECT_EQ(events(), 1) << "nothing was recorded";

  // The dashboard serves it; the note comes once, at the start.
  const fs::path out = sb.dir / "serve.out";
  process::Child::Spawn spec;
  spec.argv = sb.launcher;
  for (const std::string& a :
       {testing::quelm_bin(), std::string("serve"), std::string("--port"), std::string("0")})
    spec.argv.push_back(a);
  spec.env = {{"HOME", sb.home().string()},
              {"QUELM_HOME", sb.data().string()},
              {"XDG_DATA_HOME", std::nullopt}};
  spec.pipe_stdin = false;
  spec.pipe_stdout = false;
  spec.stdout_file = out;
  process::Child serve(spec);
  const std::string head = "quelm dashboard at http://127.0.0.1:";
  int port = 0;
  for (int i = 0; i < 400 && !port; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = fs::exists(out) ? testing::read_file(out) : "";
    if (auto at = text.find(head);
        at != std::string::npos && text.find('\n', at) != std::string::npos)
      port = std::stoi(text.substr(at + head.size()));
    if (serve.poll()) break;
  }
  ASSERT_NE(port, 0) << testing::read_file(out);
  auto status = testing::http_raw(port, testing::http_request("GET", "/api/status", "localhost"));
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find("\"used\": 42.0"), std::string::npos) << status.body;
  ASSERT_EQ(::kill(serve.pid(), SIGINT), 0);
  const int ws = serve.wait();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ(count(testing::read_file(out), NOTE), 1u) << testing::read_file(out);
}

// The writing commands still fail, with a message that names the file.
TEST_P(ReadOnlyStore, WritingCommandsFailNamingTheFile) {
  auto r = sb.run({"ingest"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quelm: " + sb.db().string() + ": "), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, NOTE), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadOnlyStore,
                         ::testing::Values(Case{"newer_write_format",
                                                [](Sandbox& sb) {
                                                  newer_write_format(sb);
                                                  return true;
                                                }},
                                           Case{"read_only_folder", read_only_folder}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace quelm
