/*
 * Exercises the file helpers: the owning descriptor wrapper Fd, bounded reads with read_at_most,
 * atomic_write and write_private, which go through a temporary file, and TempFile itself. The
 * tests check effects you can observe: whether a descriptor is still open, which names a directory
 * holds, and what contents and mode a target ends with. Real threads feed a pipe or race on one
 * target file, so the helpers are called from several threads at once.
 */
#include "quelm/base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "testing.hpp"

namespace quelm::files {
namespace {

namespace fs = std::filesystem;
using testing::fails_past_size_limit;

// fcntl with F_GETFD returns -1 for a descriptor number that is not open, so this tells whether a
// close has happened without changing the descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Collects the bare names directly inside dir, so a test can compare the whole listing and catch
// any leftover temporary.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Ownership must pass on each move and leave the source empty. The descriptor must close once,
// when its last owner is destroyed, and release must give it up without closing it.
TEST(Fd, OwnsMovesAndReleases) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  // Only c owns raw by now, so leaving the block closes it, and a and b, both emptied by moves, do
  // not close it again.
  EXPECT_FALSE(is_open(raw)) << "closed when its owner went away";

  int one = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int two = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Fd held(one);
  held = Fd(two);
  EXPECT_FALSE(is_open(one)) << "a move-assigned Fd closes what it held";
  int kept = held.release();
  EXPECT_FALSE(held);
  // close on an Fd that holds nothing still returns true, and the descriptor handed out by release
  // stays open.
  EXPECT_TRUE(held.close());
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

// Input past the bound is read to its end (the writer finishes) and refused.
TEST(Files, ReadAtMostDrainsLongerInput) {
  // Sizes around the 100000-byte bound: empty, exactly at it, one past it and far past it.
  // Anything this large cannot sit in a pipe buffer, so the writer finishes only if the reader
  // keeps draining, even after it has decided to refuse.
  for (size_t size : {size_t(0), size_t(100000), size_t(100001), size_t(3000000)}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<bool> written{false};
    // The writer needs its own thread because the data does not fit in the pipe. written records
    // whether write_all got everything out.
    std::thread writer([&] {
      written = write_all(fds[1], std::string(size, 'x'));
      ::close(fds[1]);
    });
    auto got = read_at_most(fds[0], 100000);
    writer.join();
    ::close(fds[0]);
    // A true written in the refused cases shows that read_at_most read to the end instead of
    // stopping at the bound.
    EXPECT_TRUE(written) << size;
    if (size <= 100000) {
      ASSERT_TRUE(got) << size;
      EXPECT_EQ(got->size(), size);
    } else {
      EXPECT_FALSE(got) << size;
    }
  }
}

// atomic_write keeps the mode an existing target has, write_private creates an owner-only file, a
// missing parent directory throws, and reading a missing file gives an empty optional.
TEST(Files, AtomicWriteKeepsOrSetsTheMode) {
  testing::TempDir t;
  auto p = t / "settings.json";
  files::atomic_write(p, "one");
  testing::write_file(p, "one");
  std::filesystem::permissions(
      p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  files::atomic_write(p, "two");
  EXPECT_EQ(*files::read(p), "two");
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto secret = t / "secret";
  files::write_private(secret, "s");
  EXPECT_EQ(std::filesystem::status(secret).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The parent chain does not exist. The call throws and creates no directories, which the count
  // of two entries below confirms.
  EXPECT_THROW(files::atomic_write(t / "no" / "dir" / "f", "x"), std::system_error);
  EXPECT_FALSE(files::read(t / "missing"));
  // Nothing but the two files is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 2);
}

TEST(Files, FailedWritesLeaveTheTargetAndNoTemporary) {
  testing::TempDir t;
  fs::path target = t / "state.json";
  testing::write_file(target, "old");
  // Writing stops at the file size limit: the rename never happens.
  EXPECT_TRUE(fails_past_size_limit(1000, [&] { atomic_write(target, std::string(5000, 'x')); }));
  EXPECT_TRUE(
      fails_past_size_limit(1000, [&] { write_private(target, std::string(5000, 'x'), false); }));
  EXPECT_EQ(testing::read_file(target), "old");
  // The rename fails: the target is a folder that is not empty.
  fs::create_directories(t / "busy" / "inside");
  // The rename onto a non-empty directory fails, so atomic_write throws and the directory and its
  // entry stay as they were.
  EXPECT_THROW(atomic_write(t / "busy", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(t / "busy" / "inside"));
  // A temporary that was never committed goes away with its owner.
  fs::path tmp;
  {
    // The path is saved so that, once the destructor has run, the test can check the uncommitted
    // temporary is gone.
    TempFile f(target, 0600);
    tmp = f.path();
    f.write("half");
    EXPECT_TRUE(fs::exists(tmp));
  }
  EXPECT_FALSE(fs::exists(tmp));
  // Only the original target and the busy directory remain, so none of the failed writes left a
  // temporary behind.
  EXPECT_EQ(names(t.path()), (std::set<std::string>{"state.json", "busy"}));
}

// Each TempFile gets its own path in the target's directory, named with the hidden prefix
// .shared.json.tmp. Committing one puts its data in the target, and the other is dropped.
TEST(Files, TemporariesAreUniqueAndConcurrentWritersNeverMix) {
  testing::TempDir t;
  fs::path target = t / "shared.json";
  {
    TempFile a(target, 0644), b(target, 0644);
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), t.path());
    // rfind starting at position 0 can only match at the start, so this checks that the name
    // begins with the prefix.
    EXPECT_EQ(a.path().filename().string().rfind(".shared.json.tmp", 0), 0u);
    a.write("from a");
    b.write("from b");
    a.commit();
    EXPECT_EQ(testing::read_file(target), "from a");
  }
  // Writers racing on one target: every write succeeds and the result is
  // always one writer's whole contents.
  constexpr int WRITERS = 4, ROUNDS = 40;
  std::vector<std::string> contents;
  for (int w = 0; w < WRITERS; ++w)
    contents.push_back(std::string(200000, static_cast<char>('a' + w)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < ROUNDS; ++i) {
        try {
          // 4 writers make 40 rounds each, so 160 writes overlap on one target, and a throw from
          // any of them is counted.
          atomic_write(target, contents[w], std::nullopt, false);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string result = testing::read_file(target);
  // The final file must equal one writer's entire contents.
  EXPECT_NE(std::find(contents.begin(), contents.end(), result), contents.end());
  // None of the 160 temporaries is left next to the target.
  EXPECT_EQ(names(t.path()), (std::set<std::string>{"shared.json"}));
}

}  // namespace
}  // namespace quelm::files
