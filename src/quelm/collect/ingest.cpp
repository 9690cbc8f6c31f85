#include "quelm/collect/ingest.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "quelm/base/util.hpp"
#include "quelm/collect/claude_transcript.hpp"
#include "quelm/collect/codex_rollout.hpp"
#include "quelm/collect/pipeline.hpp"
#include "quelm/store/collect_queries.hpp"

namespace quelm::collect {

namespace fs = std::filesystem;

namespace {

// The file's beginning as stored with its offset, when there is one.
std::optional<FileHead> stored_head(const Json& state) {
  const Json& len = json::get(state, "head_len");
  const Json& hash = json::get(state, "head_hash");
  if (!len.is_number_integer() || !hash.is_string()) return std::nullopt;
  return FileHead{len.get<int64_t>(), hash.get<std::string>()};
}

// Where reading a file starts, or absent when there is nothing new.
std::optional<Start> start_of(store::Store& st, const ListedFile& f, const Options& opts) {
  if (opts.rescan) {
    if (opts.rescan_skip_unread && st.get_offset(f.path).offset == 0) return std::nullopt;
    return Start{};
  }
  store::FileOffset fo = st.get_offset(f.path);
  if (fo.offset > f.size) return Start{};
  if (fo.offset == f.size) return std::nullopt;
  // A file that was rewritten and has grown past the offset: its beginning
  // differs from the one read, and all of it is read again (events keep their
  // ids, so nothing already stored is counted twice).
  std::optional<FileHead> head = stored_head(fo.state);
  if (head && head_hash(f.path, head->len) != head->hash) return Start{};
  return Start{fo.offset, std::move(fo.state), std::move(head)};
}

// The state to store with a file's end offset: the reader's state and the
// file's beginning. A full stored beginning that matched is kept; a shorter
// one (or none, from an older build) is taken again up to the new end.
Json state_with_head(Json state, const std::string& path, const Start& start, int64_t end) {
  std::optional<FileHead> head;
  if (start.head && start.head->len == HEAD_BYTES) {
    head = start.head;
  } else if (int64_t len = std::min(end, HEAD_BYTES); len > 0) {
    if (auto hash = head_hash(path, len)) head = FileHead{len, std::move(*hash)};
  }
  if (head) {
    state["head_len"] = head->len;
    state["head_hash"] = head->hash;
  }
  return state;
}

double now_of(const Options& o) { return o.now > 0 ? o.now : util::now(); }

// Commits the write transaction when it has been held for a while, so that
// hooks waiting for the lock are not held up by a long pass.
class CommitPacer {
 public:
  explicit CommitPacer(store::Store& st) : st_(st), since_(util::now()) {}
  void maybe() {
    double t = util::now();
    if (t - since_ >= 0.25) {
      st_.commit();
      since_ = t;
    }
  }

 private:
  store::Store& st_;
  double since_;
};

// Settings of the connection for the length of a pass. A first pass over
// months of logs writes far more pages than SQLite's default cache of 2 MB
// holds, and event ids land on random pages of their indexes: with the small
// cache, pages are written out to the log and read back again and again.
// Every commit after the log has reached 1000 pages copies it back into the
// database with two fsyncs, which the pass's frequent commits would do many
// times over. Both are raised for the pass and restored after it, so that the
// collector keeps SQLite's defaults between passes.
class PassSettings {
 public:
  static constexpr int64_t CACHE_KIB = int64_t{16} * 1024;  // set as a negative cache_size: KiB
  static constexpr int64_t CHECKPOINT_PAGES = int64_t{16} * 1024;

  explicit PassSettings(store::Store& st) : st_(st), saved_(store::cache_settings(st.conn())) {
    if (saved_) store::set_cache_settings(st_.conn(), {-CACHE_KIB, CHECKPOINT_PAGES});
  }
  // Restores the settings; the next commit checkpoints as usual.
  void restore() {
    if (!saved_) return;
    store::set_cache_settings(st_.conn(), *saved_);
    saved_.reset();
  }
  ~PassSettings() {
    try {
      restore();
    } catch (...) {
      // Leaving after an error: the connection keeps the larger settings.
    }
  }
  PassSettings(const PassSettings&) = delete;
  PassSettings& operator=(const PassSettings&) = delete;

 private:
  store::Store& st_;
  std::optional<store::CacheSettings> saved_;
};

// Quota readings of a Codex pass, held until every file is read and then
// stored in window-then-time order. A pass over all logs holds an entry per
// window of every token_count record, so entries are kept small: the window
// is an index into the list of names seen, and the source is the pass's own.
class DeferredList {
 public:
  explicit DeferredList(std::string source) : source_(std::move(source)) {}

  void add(const std::string& win, double ts, double used_pct, std::optional<double> resets_at) {
    auto [it, fresh] = index_.try_emplace(win, static_cast<uint32_t>(wins_.size()));
    if (fresh) wins_.push_back(win);
    entries_.push_back({ts, used_pct, resets_at.value_or(0.0),
                        static_cast<uint32_t>(entries_.size()), it->second, resets_at.has_value()});
  }

  // Feeds the readings to the stale-echo filter sorted by window id, then by
  // time, readings with equal keys in the order they were added.
  void store(store::Store& st) {
    std::vector<uint32_t> rank(wins_.size());
    {
      std::vector<uint32_t> order(wins_.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint32_t>(k);
      std::sort(order.begin(), order.end(),
                [&](uint32_t a, uint32_t b) { return wins_[a] < wins_[b]; });
      for (size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<uint32_t>(k);
    }
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
      if (a.win != b.win) return rank[a.win] < rank[b.win];
      if (a.ts != b.ts) return a.ts < b.ts;
      return a.seq < b.seq;
    });
    for (const Entry& e : entries_) {
      st.add_limit_sample("codex", wins_[e.win], e.ts, e.used_pct,
                          e.has_resets ? std::optional<double>(e.resets_at) : std::nullopt,
                          source_);
    }
    entries_.clear();
    entries_.shrink_to_fit();
  }

 private:
  struct Entry {
    double ts, used_pct, resets_at;
    uint32_t seq, win;
    bool has_resets;
  };

  std::string source_;
  std::vector<Entry> entries_;
  std::vector<std::string> wins_;
  std::unordered_map<std::string, uint32_t> index_;
};

// Batches waiting between the reading thread and the writer. Each holds the
// rows of one file, so memory stays within a few files' worth of rows.
constexpr size_t QUEUE_FILES = 4;

// Runs a pass's writes; on an error, what the pass wrote since its last
// commit is rolled back, so that no file's offset is stored without the rows
// and readings read up to it. The caller's own earlier writes are committed
// first, as the pass's first commit would have done.
template <typename F>
void guarded_pass(store::Store& st, F&& body) {
  st.commit();
  try {
    body();
  } catch (...) {
    try {
      st.conn().rollback();
    } catch (...) {
      // The connection is unusable; SQLite drops the transaction with it.
    }
    throw;
  }
}

// What one file of a pass gives (its rows, metadata, rate limits, state and
// end offset, written together), with the file it came from.
template <typename Read>
struct Batch {
  const PlannedFile* job = nullptr;
  Read read;
  Json state;  // to store with the end offset (unless rescanning)
};

void add_planned(Plan& plan, ListedFile&& f, Start&& start) {
  plan.bytes += std::max<int64_t>(f.size - start.offset, 0);
  plan.files.push_back({std::move(f), std::move(start)});
}

// Reports a planned file as done to the pass's observer.
void file_done(const Options& opts, const PlannedFile& job) {
  if (opts.on_file) opts.on_file(std::max<int64_t>(job.file.size - job.start.offset, 0));
}

}  // namespace

Plan plan_claude(store::Store& st, const fs::path& root, const Options& opts) {
  Plan plan;
  for (ListedFile& f : list_files(root, "", opts.since_days, now_of(opts))) {
    if (auto start = start_of(st, f, opts)) add_planned(plan, std::move(f), std::move(*start));
  }
  return plan;
}

Plan plan_codex(store::Store& st, const std::vector<fs::path>& roots, const Options& opts) {
  Plan plan;
  const double now = now_of(opts);
  for (const fs::path& root : roots) {
    auto listed = list_files(root, "rollout-", opts.since_days, now);
    std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.path < b.path; });
    for (ListedFile& f : listed) {
      if (auto start = start_of(st, f, opts)) add_planned(plan, std::move(f), std::move(*start));
    }
  }
  return plan;
}

int64_t ingest_claude(store::Store& st, const fs::path& root, const Options& opts) {
  return ingest_claude(st, plan_claude(st, root, opts), opts);
}

int64_t ingest_codex(store::Store& st, const std::vector<fs::path>& roots, const Options& opts) {
  return ingest_codex(st, plan_codex(st, roots, opts), opts);
}

int64_t ingest_claude(store::Store& st, const Plan& plan, const Options& opts) {
  PassSettings settings(st);
  int64_t produced = 0;
  guarded_pass(st, [&] {
    CommitPacer pacer(st);
    run_pipelined<Batch<TranscriptRead>>(
        QUEUE_FILES,
        [&](auto&& emit) {
          TranscriptReader reader;
          for (const PlannedFile& job : plan.files) {
            Batch<TranscriptRead> b{&job, reader.read(job.file.path, job.start.offset), {}};
            if (b.read.end && !opts.rescan)
              b.state = state_with_head(Json::object(), job.file.path, job.start, *b.read.end);
            if (!emit(std::move(b))) return;
          }
        },
        [&](Batch<TranscriptRead>& b) {
          const TranscriptRead& r = b.read;
          if (r.end) {  // else vanished or unreadable: left for a later pass
            produced += r.lines;
            st.upsert_tokens(r.rows, &r.projects, nullptr);
            if (!opts.rescan) st.set_offset(b.job->file.path, *r.end, b.state);
            pacer.maybe();
          }
          file_done(opts, *b.job);
        });
    settings.restore();
    st.commit();
  });
  return produced;
}

int64_t ingest_codex(store::Store& st, const Plan& plan, const Options& opts) {
  PassSettings settings(st);
  int64_t produced = 0;
  const bool limits = opts.record_limits && !opts.rescan;
  guarded_pass(st, [&] {
    DeferredList deferred("rollout");
    const std::string source = "rollout";
    std::vector<store::CreditRow> credits;  // of one file, reused
    run_pipelined<Batch<RolloutRead>>(
        QUEUE_FILES,
        [&](auto&& emit) {
          RolloutReader reader(limits);
          for (const PlannedFile& job : plan.files) {
            Batch<RolloutRead> b{
                &job, reader.read(job.file.path, job.start.offset, job.start.state), {}};
            if (b.read.end && !opts.rescan)
              b.state = state_with_head(b.read.state, job.file.path, job.start, *b.read.end);
            if (!emit(std::move(b))) return;
          }
        },
        [&](Batch<RolloutRead>& b) {
          const RolloutRead& r = b.read;
          if (r.end) {
            credits.clear();
            for (const auto& [ts, l] : r.limits) {
              for (const CodexLimits::Window& w : l->windows)
                deferred.add(w.win, ts, w.used_pct, w.resets_at);
              append_credit_readings(ts, *l, credits);
            }
            st.add_credits("codex", source, credits);
            produced += static_cast<int64_t>(r.rows.size());
            st.upsert_tokens(r.rows, &r.projects, &r.turns);
            if (!opts.rescan) st.set_offset(b.job->file.path, *r.end, b.state);
          }
          file_done(opts, *b.job);
        });
    deferred.store(st);
    settings.restore();
    st.commit();
  });
  return produced;
}

}  // namespace quelm::collect
