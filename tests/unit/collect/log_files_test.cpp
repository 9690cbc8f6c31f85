/*
 * Checks project_of on a set of paths: trailing slashes are removed, and a path is cut at its last
 * .claude/worktrees or .codex/worktrees segment.
 */
#include "quelm/collect/log_files.hpp"

#include <gtest/gtest.h>

namespace quelm::collect {
namespace {

TEST(ProjectOf, Folders) {
  // Only the last worktrees segment is cut, which is why the nested case keeps the .codex one. A
  // run of slashes reduces to "/", and an absent input stays absent.
  struct Case {
    std::optional<std::string> in, out;
  } cases[] = {{"/work/repo/.claude/worktrees/fix-1", "/work/repo"},
               {"/work/repo/", "/work/repo"},
               {"/", "/"},
               {"///", "/"},
               {"/w/r/.codex/worktrees/a/.claude/worktrees/b", "/w/r/.codex/worktrees/a"},
               {"/w/r/.codex/worktrees/x", "/w/r"},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(project_of(c.in), c.out) << c.in.value_or("(absent)");
}

}  // namespace
}  // namespace quelm::collect
