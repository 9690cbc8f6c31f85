/*
 * Moves usage data between stores as line files. Export writes a header line, then one line for
 * each limit, credit, cost and token row, through BlockWriter. Import reads lines with LineReader,
 * checks the header against the store, then checks each record. It writes all records in one
 * transaction through Importer, which batches token rows and stages limit samples to be replayed
 * in time order at the end. A file from the store's own device is skipped, and bad lines are
 * counted as rejected instead of stopping the import.
 */
#include "quelm/exchange/exchange.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "quelm/base/error.hpp"
#include "quelm/base/files.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/exchange/records.hpp"

namespace quelm::exchange {

namespace fs = std::filesystem;

namespace {

// Bytes read from a file at a time, and bytes of output gathered before a write.
constexpr size_t BLOCK = size_t{64} << 10;
// The buffer is written once it reaches at least 256 KiB, so one write can be somewhat larger than
// that.
constexpr size_t OUT_BLOCK = size_t{256} << 10;

// Gathers lines and writes them to a descriptor in large blocks.
class BlockWriter {
 public:
  BlockWriter(int fd, std::string what) : fd_(fd), what_(std::move(what)) {
    buf_.reserve(OUT_BLOCK);
  }
  // A single line longer than OUT_BLOCK is still written whole, in one flush.
  void line(std::string_view s) {
    buf_ += s;
    buf_ += '\n';
    if (buf_.size() >= OUT_BLOCK) flush();
  }
  void flush() {
    // On failure the buffer is kept and errno, as write_all() left it, goes into the exception.
    if (!buf_.empty() && !files::write_all(fd_, buf_))
      throw std::system_error(errno, std::generic_category(), what_);
    buf_.clear();
  }

 private:
  int fd_;
  std::string what_;
  std::string buf_;
};

// An empty string counts as blank, so empty lines are skipped without being rejected.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

// ------------------------------------------------------------- export ---

int64_t export_lines(store::Store& st, double since, bool projects,
                     const std::function<void(std::string_view)>& line) {
  store::use_temp_files(st);
  Header h;
  h.schema = st.schema_version();
  h.device_id = st.device_id();
  h.created = util::utcnow_iso();
  h.since = since;
  h.projects = projects;
  // The header comes first and is not counted; n counts only record lines, in table order: limits,
  // credits, costs, tokens.
  line(header_line(h));
  int64_t n = 0;
  store::each_limit_sample(st, since, [&](const store::ExportLimit& r) {
    line(record_line(LimitRecord{r.provider, r.win, r.ts, r.used_pct, r.resets_at, r.source}));
    ++n;
  });
  store::each_credit_sample(st, since, [&](const store::ExportCredit& r) {
    line(record_line(CreditRecord{r.provider, r.key, r.ts, r.value, r.source}));
    ++n;
  });
  store::each_cost_sample(st, since, [&](const store::ExportCost& r) {
    line(record_line(CostRecord{r.ts, r.session, r.cost}));
    ++n;
  });
  // Reused for every token row. With projects off its project is reset each time, so no project is
  // ever written.
  TokenRecord t;
  store::each_token_event(st, since, [&](const store::ExportToken& r) {
    t.id = r.row.id;
    t.ts = r.row.ts;
    t.provider = r.row.provider;
    t.session = r.row.session;
    t.model = r.row.model;
    t.input = r.row.input;
    t.output = r.row.output;
    t.cache_read = r.row.cache_read;
    t.cache_write = r.row.cache_write;
    t.reasoning = r.row.reasoning;
    if (projects)
      t.project = r.project;
    else
      t.project.reset();
    line(record_line(t));
    ++n;
  });
  return n;
}

std::optional<fs::path> export_target(store::Store& st, const std::optional<fs::path>& dest) {
  if (!dest) return std::nullopt;
  std::error_code ec;
  // A folder gives "<folder>/<device id><SUFFIX>"; any other path, existing or not, is used as
  // given. An error from is_directory() counts as "not a folder".
  if (fs::is_directory(*dest, ec)) return *dest / (st.device_id() + SUFFIX);
  return *dest;
}

int64_t export_to(store::Store& st, const std::optional<fs::path>& dest, double since,
                  bool projects) {
  auto target = export_target(st, dest);
  if (!target) {
    // Flushed first because the writer goes straight to descriptor 1, past the stream's buffer;
    // earlier output then comes first.
    std::cout.flush();
    BlockWriter out(STDOUT_FILENO, "standard output");
    int64_t n = export_lines(st, since, projects, [&](std::string_view s) { out.line(s); });
    out.flush();
    return n;
  }
  // Project paths and usage are the user's own: the file is theirs alone.
  files::TempFile tmp(*target, 0600);
  BlockWriter out(tmp.fd(), tmp.path().string());
  int64_t n = export_lines(st, since, projects, [&](std::string_view s) { out.line(s); });
  out.flush();
  // Synced before commit, so what commit() publishes is already on disk.
  tmp.sync();
  tmp.commit();
  return n;
}

// ------------------------------------------------------------- import ---

bool LineReader::fill() {
  // A text source has nothing to refill from, and after end of file no further read() is made.
  if (from_text_ || eof_) return false;
  buf_.resize(BLOCK);
  ssize_t got;
  do {
    got = ::read(fd_, buf_.data(), buf_.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw std::system_error(errno, std::generic_category());
  buf_.resize(static_cast<size_t>(got));
  pos_ = 0;
  if (got == 0) eof_ = true;
  return got > 0;
}

// Gathers bytes up to the next newline across refills; a last line without a newline is still
// returned. End is returned only when not one byte was left.
LineReader::Next LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  bool too_long = false;
  for (;;) {
    std::string_view data = from_text_ ? text_ : std::string_view(buf_);
    if (pos_ >= data.size()) {
      if (!fill()) break;
      // fill() reset pos_ to 0, so reading resumes at the start of the new block.
      data = buf_;
    }
    any = true;
    const char* start = data.data() + pos_;
    const size_t avail = data.size() - pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    const size_t take = nl ? static_cast<size_t>(nl - start) : avail;
    if (!too_long) {
      // A line over MAX_LINE is still read up to its newline so that the next line starts right,
      // but its bytes are dropped and their memory released.
      if (line.size() + take > MAX_LINE) {
        too_long = true;
        std::string().swap(line);
      } else {
        line.append(start, take);
      }
    }
    // Moves past the newline as well, so the next call starts on the following line.
    pos_ += take + (nl ? 1 : 0);
    if (nl) break;
  }
  if (!any) return Next::End;
  if (too_long) return Next::TooLong;
  // "abc\r\n" gives "abc"; only one trailing carriage return is removed.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Plain ASCII lines skip the UTF-8 repair.
  if (!ascii(line)) line = text::valid_utf8(line);
  return Next::Line;
}

Json ImportResult::to_json() const {
  Json a = Json::object();
  a["limit_samples"] = added.limit_samples;
  a["credit_samples"] = added.credit_samples;
  a["cost_samples"] = added.cost_samples;
  a["token_events"] = added.token_events;
  Json out = Json::object();
  out["added"] = std::move(a);
  out["rejected"] = rejected;
  out["skipped_own"] = skipped_own;
  // Null when the header carries no device id.
  out["device_id"] = device_id ? Json(*device_id) : Json(nullptr);
  return out;
}

namespace {

// Writes one checked record, or gathers it for a later write.
struct Importer {
  // Token rows and their projects (keyed by token id) are gathered and written together every
  // BATCH rows.
  store::Store& st;
  std::vector<store::TokenRow> tokens;
  store::MetaMap projects;

  void flush_tokens() {
    st.upsert_tokens(tokens, &projects);
    tokens.clear();
    projects.clear();
  }
  void operator()(LimitRecord& r) {
    // Limit samples are only staged here; import_stream() replays them after all lines are read.
    store::add_pending_limit(st, r.provider, r.win, r.ts, r.used_pct, r.resets_at);
  }
  void operator()(CreditRecord& r) { st.add_credit(r.provider, r.key, r.ts, r.value, SOURCE); }
  void operator()(CostRecord& r) { store::insert_cost_sample(st, r.ts, r.session, r.cost); }
  void operator()(TokenRecord& r) {
    // Taken before r.id is moved into the row below, so the key is still intact.
    if (r.project) projects[r.id] = std::move(*r.project);
    store::TokenRow row;
    row.id = std::move(r.id);
    row.ts = r.ts;
    row.provider = std::move(r.provider);
    row.session = std::move(r.session);
    row.model = std::move(r.model);
    row.input = r.input;
    row.output = r.output;
    row.cache_read = r.cache_read;
    row.cache_write = r.cache_write;
    row.reasoning = r.reasoning;
    tokens.push_back(std::move(row));
    if (tokens.size() >= BATCH) flush_tokens();
  }
};

}  // namespace

ImportResult import_stream(store::Store& st, LineReader& lines,
                           std::optional<std::string> own_device, std::optional<double> now) {
  // One time for every record check in this stream.
  const double at = now.value_or(util::now());
  std::string line;
  // A missing or over-long first line means the stream is not an export.
  if (lines.next(line) != LineReader::Next::Line)
    throw ExchangeError("not an quelm export (empty or unreadable header)");
  const ReadHeader header = check_header(line, st.schema_version());
  ImportResult result;
  result.device_id = header.device_id;
  // Before the transaction: a store's first device id is committed at once.
  const std::string own = own_device ? *own_device : st.device_id();
  // A header without a device id is never skipped as the store's own.
  if (header.device_id && *header.device_id == own) {
    result.skipped_own = true;
    return result;
  }
  // The caller's own pending writes are not the file's to roll back.
  st.commit();
  store::use_temp_files(st);
  st.begin();
  try {
    // The added counts are these row counts' differences, which is why they are taken inside the
    // transaction.
    const store::ExchangeCounts before = store::exchange_row_counts(st);
    store::begin_pending_limits(st);
    Importer in{st, {}, {}};
    for (;;) {
      const auto next = lines.next(line);
      if (next == LineReader::Next::End) break;
      if (next == LineReader::Next::TooLong) {
        ++result.rejected;
        continue;
      }
      // Blank lines are neither imported nor counted as rejected.
      if (blank(line)) continue;
      auto rec = check_record(line, at);
      if (!rec) {
        ++result.rejected;
        continue;
      }
      std::visit(in, *rec);
    }
    // Writes the last, partial batch of token rows.
    in.flush_tokens();
    // In time order through the stale-echo filter, as if they had been
    // read here as they came.
    store::take_pending_limits(st, [&](const store::ExportLimit& r) {
      st.add_limit_sample(r.provider, r.win, r.ts, r.used_pct, r.resets_at, SOURCE);
    });
    const store::ExchangeCounts after = store::exchange_row_counts(st);
    // Rows the store already had add nothing, and the result is never below zero: 10 rows before
    // and 13 after give 3.
    result.added.limit_samples = std::max<int64_t>(0, after.limit_samples - before.limit_samples);
    result.added.credit_samples =
        std::max<int64_t>(0, after.credit_samples - before.credit_samples);
    result.added.cost_samples = std::max<int64_t>(0, after.cost_samples - before.cost_samples);
    result.added.token_events = std::max<int64_t>(0, after.token_events - before.token_events);
    st.commit();
  } catch (...) {
    // A failed rollback is swallowed so that the original exception is the one rethrown.
    try {
      st.conn().rollback();
    } catch (...) {
      // The connection is unusable; SQLite drops the transaction with it.
    }
    // The judged window states may hold readings that were rolled back.
    st.clear_window_cache();
    throw;
  }
  return result;
}

std::vector<std::pair<fs::path, ImportResult>> import_path(store::Store& st, const fs::path& path,
                                                           std::optional<double> now) {
  // One time for all the files, so every file is checked against the same moment.
  const double at = now.value_or(util::now());
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const auto& entry : fs::directory_iterator(path)) {
      const std::string name = entry.path().filename().string();
      // Skips dot files, names that do not end in SUFFIX, and a name that is only SUFFIX itself.
      if (name.empty() || name[0] == '.' || name.size() <= std::strlen(SUFFIX) ||
          name.compare(name.size() - std::strlen(SUFFIX), std::string::npos, SUFFIX) != 0)
        continue;
      if (fs::is_regular_file(entry.path(), ec)) files.push_back(entry.path());
    }
    // Sorted by path, so a folder imports in a fixed order.
    std::sort(files.begin(), files.end());
    if (files.empty())
      throw ExchangeError(std::string("no ") + SUFFIX + " files in " + path.string());
  } else {
    // A single path is used as given, whatever its name; a missing file fails at open() below.
    files.push_back(path);
  }
  std::vector<std::pair<fs::path, ImportResult>> out;
  // Each file runs in its own transaction, so an error in a later file leaves the earlier files
  // imported.
  for (const fs::path& f : files) {
    // A file inside a folder is named in the error, a file given as it is not.
    const std::string what = f == path ? std::string() : f.filename().string();
    // O_CLOEXEC keeps the descriptor out of child processes.
    files::Fd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      if (what.empty()) throw std::system_error(err, std::generic_category());
      throw std::system_error(err, std::generic_category(), what);
    }
    LineReader lines(fd.get());
    try {
      out.emplace_back(f, import_stream(st, lines, std::nullopt, at));
    } catch (const ExchangeError& e) {
      if (what.empty()) throw;
      throw ExchangeError(what + ": " + e.what());
    }
  }
  return out;
}

// Tables with nothing added are left out, for example "f: added token_events=5; 2 invalid records
// skipped".
std::string result_line(const fs::path& file, const ImportResult& r) {
  if (r.skipped_own) return file.string() + ": skipped (exported by this device)";
  std::string added;
  const std::pair<const char*, int64_t> tables[] = {{"limit_samples", r.added.limit_samples},
                                                    {"credit_samples", r.added.credit_samples},
                                                    {"cost_samples", r.added.cost_samples},
                                                    {"token_events", r.added.token_events}};
  for (const auto& [name, n] : tables) {
    if (n == 0) continue;
    if (!added.empty()) added += ", ";
    added += std::string(name) + "=" + std::to_string(n);
  }
  std::string out = file.string() + ": added " + (added.empty() ? "nothing new" : added);
  if (r.rejected) out += "; " + std::to_string(r.rejected) + " invalid records skipped";
  return out;
}

}  // namespace quelm::exchange
