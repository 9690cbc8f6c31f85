/*
 * Draws the ingestion progress line. file_done adds up the files and bytes done and, on a
 * terminal, redraws once DELAY seconds have passed since construction and at most every REDRAW
 * seconds after that. finish, also run by the destructor, erases the line once. The text comes
 * from a static function, so it can be built without a terminal or a clock.
 */
#include "quelm/cli/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "quelm/base/files.hpp"
#include "quelm/base/util.hpp"

namespace quelm::cli {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string mib(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Seconds as "45s", "12m05s" or, past an hour, as the usual durations ("2h05m").
std::string left(double s) {
  if (s >= 3600) return util::fmt_dur(s);
  // Rounds up, so 59.2 seconds becomes 60 and shows as "1m00s", and 125.5 shows as "2m06s".
  auto whole = static_cast<long long>(std::ceil(s));
  char buf[32];
  if (whole < 60)
    std::snprintf(buf, sizeof buf, "%llds", whole);
  else
    std::snprintf(buf, sizeof buf, "%lldm%02llds", whole / 60, whole % 60);
  return buf;
}

// Erases the line the cursor is on.
constexpr const char* CLEAR = "\r\x1b[K";

}  // namespace

ProgressLine::ProgressLine(size_t files, int64_t bytes, int fd, std::function<double()> clock)
    : files_(files),
      total_(bytes),
      fd_(fd),
      tty_(::isatty(fd) == 1),
      clock_(clock ? std::move(clock) : std::function<double()>(steady_seconds)),
      start_(clock_()) {}

ProgressLine::~ProgressLine() { finish(); }

std::string ProgressLine::text(size_t files_done, size_t files, int64_t done, int64_t total,
                               double elapsed) {
  std::string s = "ingest: " + std::to_string(files_done) + "/" + std::to_string(files) +
                  " files, " + mib(done) + "/" + mib(total) + " MiB";
  // Rate and time left need both elapsed time and some bytes done, which avoids dividing by zero.
  // For 300 MiB done in 2 s of 1024 MiB, the rate is 150 MiB/s and 724/150 = 4.83 rounds up to "5s
  // left".
  if (elapsed > 0 && done > 0) {
    double rate = static_cast<double>(done) / elapsed;
    s += ", " + mib(static_cast<int64_t>(rate)) + " MiB/s, " +
         left(static_cast<double>(std::max<int64_t>(total - done, 0)) / rate) + " left";
  }
  return s;
}

void ProgressLine::file_done(int64_t bytes) {
  ++files_done_;
  done_ += bytes;
  // Counts are kept even when nothing is drawn, so a later draw shows the true totals.
  if (!tty_ || finished_) return;
  double t = clock_();
  // The first draw only waits for DELAY; each later one also waits REDRAW seconds since the
  // previous draw.
  if (t - start_ < DELAY || (shown_ && t - last_draw_ < REDRAW)) return;
  last_draw_ = t;
  draw(text(files_done_, files_, done_, total_, t - start_));
}

void ProgressLine::draw(const std::string& s) {
  shown_ = true;
  (void)files::write_all(fd_, CLEAR + s);
}

void ProgressLine::finish() {
  if (finished_) return;
  finished_ = true;
  // Nothing is written when the line never appeared, so a short pass leaves the terminal
  // untouched.
  if (shown_) (void)files::write_all(fd_, CLEAR);
}

}  // namespace quelm::cli
