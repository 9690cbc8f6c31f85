// The write spool: readings that a hook could not write because another
// process held the store's write lock. They wait, one JSON object a line, in
// "<database>-spool" beside the database (mode 0600) until the next writer
// takes them in, in the order they were written, through the store's usual
// write rules (Store drains the spool when it opens a write transaction).
//
// The spool is outside input like any file: its size is bounded, lines that
// are too long, not JSON or not of a known shape are passed over, and a
// spool that is not a regular file of this user is left alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quelm/base/files.hpp"
#include "quelm/base/json.hpp"

namespace quelm::store::spool {

// Largest spool: once it holds this many bytes, further entries are refused
// (at a reading a minute per Claude Code session that is a day's worth).
inline constexpr size_t LIMIT = size_t{256} * 1024;
// Longest line an entry may take.
inline constexpr size_t LINE_LIMIT = 4096;

std::string path_of(const std::string& db_path);

// Appends one entry (a JSON object) to the spool of `db_path`, creating it
// with mode 0600. False when the spool is full, the entry too long, or the
// file cannot be used; never throws.
bool append(const std::string& db_path, const Json& entry);

// Whether the spool of `db_path` holds anything: one lstat.
bool pending(const std::string& db_path);

// The spool's entries, taken under the spool's own lock: writers appending
// meanwhile wait until the batch is cleared or dropped.
class Batch {
 public:
  Batch(files::Fd fd, std::vector<Json> entries)
      : fd_(std::move(fd)), entries_(std::move(entries)) {}
  const std::vector<Json>& entries() const { return entries_; }
  // Empties the spool (call once its entries are committed).
  void clear();

 private:
  files::Fd fd_;
  std::vector<Json> entries_;
};

// Locks and reads the spool; absent when there is none or it is not a
// regular file owned by this user.
std::optional<Batch> take(const std::string& db_path);

}  // namespace quelm::store::spool
