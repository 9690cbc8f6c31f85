/*
 * Tests how version labels are built from a build record or from git output. fake_git answers each
 * git call by its first argument, so compute can be checked without a repository.
 */
#include "quelm/base/version.hpp"

#include <gtest/gtest.h>

namespace quelm::version {
namespace {

// rev-list gets count, rev-parse gets hash, and any other call gets status; all three are captured
// by value.
GitRunner fake_git(std::optional<std::string> count, std::optional<std::string> hash,
                   std::optional<std::string> status) {
  return [=](const std::vector<std::string>& args) -> std::optional<std::string> {
    if (args[0] == "rev-list") return count;
    if (args[0] == "rev-parse") return hash;
    return status;
  };
}

TEST(Version, Labels) {
  GitRunner no_git = fake_git(std::nullopt, std::nullopt, std::nullopt);
  // A numeric build record takes priority over git. Its dirty flag appends +dirty to the commit,
  // and the source is package.
  EXPECT_EQ(compute(BuildRecord{"191", "c9d6824", true, "2026-10-18T21:43:21Z"}, no_git).label,
            "0.1.0 (build 191, c9d6824+dirty)");
  Info pkg = compute(BuildRecord{"191", "c9d6824", true, "2026-10-18T21:43:21Z"}, no_git);
  EXPECT_EQ(pkg.source, "package");
  EXPECT_EQ(pkg.built, "2026-10-18T21:43:21Z");
  EXPECT_EQ(compute(std::nullopt, fake_git("93", "7e771a5", "")).label,
            "0.1.0 (dev build 93, 7e771a5)");
  EXPECT_EQ(compute(std::nullopt, no_git).label, "0.1.0 (dev)");
  // A record with a non-numeric build number falls back to git, or to "dev".
  EXPECT_EQ(
      compute(BuildRecord{"abc", "c9d6824", false, {}}, fake_git("5", "1234567", " M x")).label,
      "0.1.0 (dev build 5, 1234567+dirty)");
  EXPECT_EQ(compute(BuildRecord{"abc", "c9d6824", false, {}}, no_git).label, "0.1.0 (dev)");
  // A record without a commit, and git output that is not a count.
  EXPECT_EQ(compute(BuildRecord{"7", "", false, {}}, no_git).label, "0.1.0 (build 7)");
  // A count that is not all digits gives no build number, but the hash from git is still shown.
  Info odd = compute(std::nullopt, fake_git("12x", "abcdef1", ""));
  EXPECT_FALSE(odd.build);
  EXPECT_EQ(odd.label, "0.1.0 (dev, abcdef1)");
  EXPECT_EQ(odd.source, "git");
}

// This runs against the real environment, and a test build must not report package as its source.
TEST(Version, ThisBuildAsksGit) {
  Info i = info();
  EXPECT_EQ(i.version, "0.1.0");
  EXPECT_EQ(label(), i.label);
  EXPECT_NE(i.source, "package");
}

}  // namespace
}  // namespace quelm::version
