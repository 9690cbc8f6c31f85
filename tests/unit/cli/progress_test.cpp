#include "quelm/cli/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "quelm/base/files.hpp"

namespace quelm::cli {
namespace {

constexpr int64_t MIB = 1024 * 1024;

TEST(ProgressLineTest, TextShowsFilesMibRateAndTimeLeft) {
  struct Case {
    size_t done_files, files;
    int64_t done, total;
    double elapsed;
    const char* want;
  } cases[] = {
      {0, 2000, 0, 1024 * MIB, 2.0, "ingest: 0/2000 files, 0.0/1024.0 MiB"},
      {120, 2000, 300 * MIB, 1024 * MIB, 2.0,
       "ingest: 120/2000 files, 300.0/1024.0 MiB, 150.0 MiB/s, 5s left"},
      {1, 3, 10 * MIB, 10 * MIB + 1300 * MIB, 10.0,
       "ingest: 1/3 files, 10.0/1310.0 MiB, 1.0 MiB/s, 21m40s left"},
      {1, 3, MIB, 10000 * MIB, 10.0, "ingest: 1/3 files, 1.0/10000.0 MiB, 0.1 MiB/s, 1d03h left"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProgressLine::text(c.done_files, c.files, c.done, c.total, c.elapsed), c.want);
}

// What the master side of a pseudo-terminal receives: the terminal hands
// bytes on asynchronously, so wait a little for the first and for more.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (int wait_ms = 200;; wait_ms = 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(ProgressLineTest, DrawnOnATerminalAfterTwoSecondsAndClearedAtTheEnd) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  files::Fd m(master), s(slave);
  // Raw output: the terminal passes the bytes through as written.
  struct termios tio {};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);

  double t = 0;
  {
    ProgressLine line(3, 30 * MIB, slave, [&] { return t; });
    t = 1.5;
    line.file_done(10 * MIB);
    EXPECT_EQ(drain(master), "");  // a short pass shows nothing
    t = 2.5;
    line.file_done(10 * MIB);
    EXPECT_EQ(drain(master), "\r\x1b[Kingest: 2/3 files, 20.0/30.0 MiB, 8.0 MiB/s, 2s left");
    t = 2.6;
    line.file_done(5 * MIB);  // redrawn at most four times a second
    EXPECT_EQ(drain(master), "");
    line.finish();
    EXPECT_EQ(drain(master), "\r\x1b[K");
  }
  EXPECT_EQ(drain(master), "");  // finished once only
}

TEST(ProgressLineTest, NothingIsWrittenWhenNotATerminal) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  files::Fd r(p[0]), w(p[1]);
  double t = 0;
  {
    ProgressLine line(2, 2 * MIB, p[1], [&] { return t; });
    t = 5;
    line.file_done(MIB);
    t = 10;
    line.file_done(MIB);
  }
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace quelm::cli
