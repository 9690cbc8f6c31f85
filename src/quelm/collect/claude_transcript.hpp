// Claude Code transcripts: the token events in the lines a transcript
// appended since an offset. A line is parsed only when its raw bytes contain
// "usage"; the lines of one streamed response share an event id and are
// merged into one row per file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelm/store/db.hpp"

namespace quelm::collect {

// What the lines a transcript appended from an offset give.
struct TranscriptRead {
  // Just past the last whole line; absent when the file vanished or could
  // not be read.
  std::optional<int64_t> end;
  std::vector<store::TokenRow> rows;  // one per event id
  store::MetaMap projects;            // event id -> project folder
  int64_t lines = 0;                  // lines that gave an event, merged ones included
};

// Reads transcripts one file at a time, keeping its parser and line buffer
// from file to file. One per thread.
class TranscriptReader {
 public:
  TranscriptReader();
  ~TranscriptReader();
  TranscriptReader(const TranscriptReader&) = delete;
  TranscriptReader& operator=(const TranscriptReader&) = delete;

  TranscriptRead read(const std::string& path, int64_t offset);

 private:
  struct Tools;
  std::unique_ptr<Tools> tools_;
};

}  // namespace quelm::collect
