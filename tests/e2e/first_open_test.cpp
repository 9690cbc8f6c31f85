// The first hooks after installation may all find no database and make it at
// once (Claude Code runs the status line and the guard hook side by side).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "testing.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;

TEST(FirstOpen, ProcessesMakingTheSameNewDatabaseAllSucceed) {
  testing::Sandbox sb;
  const fs::path errors = sb.dir / "errors.txt";
  int failed = 0;
  for (int round = 0; round < 25; ++round) {
    const fs::path data = sb.dir / ("data" + std::to_string(round));
    std::vector<std::unique_ptr<process::Child>> kids;
    for (int i = 0; i < 6; ++i) {
      process::Child::Spawn spec;
      spec.argv = {testing::quelm_bin(), "guard", "--provider", "claude"};
      spec.env = {{"HOME", sb.home().string()},
                  {"QUELM_HOME", data.string()},
                  {"XDG_DATA_HOME", std::nullopt}};
      spec.pipe_stdin = false;
      spec.pipe_stdout = false;
      spec.stdout_file = errors;
      kids.push_back(std::make_unique<process::Child>(spec));
    }
    for (auto& k : kids) {
      int ws = k->wait();
      if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) ++failed;
    }
  }
  std::string out = testing::read_file(errors);
  EXPECT_EQ(failed, 0) << out.substr(0, 2000);
  EXPECT_EQ(out.find("locked"), std::string::npos);
}

}  // namespace
}  // namespace quelm
