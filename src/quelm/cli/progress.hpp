// The progress line of a long ingestion pass: once a pass has run for
// DELAY seconds, one line on standard error shows the files and MiB done of
// the total, the rate and the time left, redrawn in place and cleared when
// the pass ends. Nothing is drawn when standard error is not a terminal, so
// logs and pipes never see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quelm::cli {

class ProgressLine {
 public:
  static constexpr double DELAY = 2.0;    // seconds before the line appears
  static constexpr double REDRAW = 0.25;  // seconds between redraws

  // A pass over `files` files holding `bytes` bytes, drawn on `fd` when that
  // is a terminal. `clock` gives monotonic seconds (default: steady_clock).
  ProgressLine(size_t files, int64_t bytes, int fd = 2, std::function<double()> clock = {});
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // One more file done, which held `bytes` of the total.
  void file_done(int64_t bytes);
  // Clears the line when it was drawn; later calls draw nothing.
  void finish();

  // The line's text, e.g. "ingest: 120/2000 files, 300.0/1024.0 MiB, 150.0 MiB/s, 4s left".
  static std::string text(size_t files_done, size_t files, int64_t done, int64_t total,
                          double elapsed);

 private:
  void draw(const std::string& s);

  size_t files_, files_done_ = 0;
  int64_t total_, done_ = 0;
  int fd_;
  bool tty_;
  bool shown_ = false, finished_ = false;
  std::function<double()> clock_;
  double start_, last_draw_ = 0;
};

}  // namespace quelm::cli
