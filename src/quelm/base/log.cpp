/*
 * Formats local-time stamps and writes log lines to a raw descriptor. Each line is built whole and
 * handed to a single write(), and O_APPEND places it at the end of the file.
 */
#include "quelm/base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "quelm/base/util.hpp"

namespace quelm::log {

std::string stamp(double ts) {
  double whole = std::floor(ts);
  auto t = static_cast<time_t>(whole);
  // Milliseconds are truncated, not rounded, and the clamp keeps floating-point error from
  // producing 1000.
  int ms = static_cast<int>((ts - whole) * 1000.0);
  if (ms > 999) ms = 999;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

Logger::Logger(const std::filesystem::path& file, std::string name) : name_(std::move(name)) {
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

Logger::~Logger() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

void Logger::write(const char* level, const std::string& msg) {
  if (fd_ < 0) return;
  std::string line = stamp(util::now()) + " " + level + " " + msg + "\n";
  (void)!::write(fd_, line.data(), line.size());
}

}  // namespace quelm::log
