// Log files: lines like "2024-06-10 12:00:00,123 INFO message" (local time),
// each written with one write() on an append-only descriptor so that lines of
// concurrent writers never interleave.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace quelm::log {

class Logger {
 public:
  Logger() = default;
  // Opens (creating, mode 0600) the file for appending; a logger that cannot
  // open its file writes nothing.
  explicit Logger(const std::filesystem::path& file, std::string name = "");
  // Writes to an open descriptor (for example 2 for standard error), which
  // the logger does not close.
  explicit Logger(int fd, std::string name = "") : fd_(fd), owned_(false), name_(std::move(name)) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void info(const std::string& msg) { write("INFO", msg); }
  void warning(const std::string& msg) { write("WARNING", msg); }
  void error(const std::string& msg) { write("ERROR", msg); }
  void write(const char* level, const std::string& msg);
  bool is_open() const { return fd_ >= 0; }
  // The logger's name ("quelm.server", ...); lines do not carry it.
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  bool owned_ = true;
  std::string name_;
};

// "2024-06-10 12:00:00,123" for an epoch time, in local time.
std::string stamp(double ts);

}  // namespace quelm::log
