#include "quelm/cli/driver.hpp"

#include <algorithm>

#include "quelm/base/files.hpp"
#include "quelm/base/util.hpp"
#include "quelm/cli/progress.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/collect/ingest.hpp"
#include "quelm/store/token_sums.hpp"

namespace quelm::cli {

namespace {

// Rows per step of adding up deferred token events, adjusted to take about
// this long: the ingestion's own commits are as far apart.
constexpr double FILL_STEP_S = 0.25;

void fill_deferred_sums(store::Store& st) {
  int64_t rows = 20000;
  while (true) {
    const double t0 = util::now();
    st.begin();
    const bool done = store::fill_token_sums(st.conn(), rows);
    st.commit();
    if (done) return;
    const double took = std::max(util::now() - t0, 0.001);
    rows = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(rows) * FILL_STEP_S / took),
                               1000, 2000000);
  }
}

// One pass over both providers' logs, planned first so that the progress
// line knows the whole pass's size from the start.
std::pair<int64_t, int64_t> pass(store::Store& st, collect::Options io, int progress_fd) {
  collect::Plan claude = collect::plan_claude(st, collect::claude_root(), io);
  collect::Plan codex = collect::plan_codex(st, collect::codex_roots(), io);
  ProgressLine line(claude.files.size() + codex.files.size(), claude.bytes + codex.bytes,
                    progress_fd);
  io.on_file = [&line](int64_t bytes) { line.file_done(bytes); };
  int64_t a = collect::ingest_claude(st, claude, io);
  int64_t b = collect::ingest_codex(st, codex, io);
  line.finish();
  return {a, b};
}

}  // namespace

std::pair<int64_t, int64_t> run_ingest(store::Store& st, std::optional<double> since_days,
                                       double now, int progress_fd) {
  // A store opened read-only (it can be read but not written) records nothing.
  if (st.readonly()) return {0, 0};
  // A first pass (or one after rebuild) adds up its events once at the end;
  // a store left deferred by an interrupted pass is filled by the collector.
  bool deferred = false;
  if (store::token_sums_deferrable(st.conn())) {
    st.begin();
    deferred = store::defer_token_sums(st.conn());
    st.commit();
  }
  collect::Options io;
  io.since_days = since_days;
  io.now = now;
  if (st.kv_get("rebuild_tokens")) {
    collect::Options re = io;
    re.rescan = true;
    re.rescan_skip_unread = true;
    pass(st, re, progress_fd);
    st.kv_del("rebuild_tokens");
    st.commit();
  }
  const auto counts = pass(st, io, progress_fd);
  if (deferred) fill_deferred_sums(st);
  return counts;
}

std::optional<std::pair<int64_t, int64_t>> ingest_into_new_store(const std::filesystem::path& db,
                                                                 std::optional<double> since_days,
                                                                 double now, int progress_fd) {
  // Created with the mode SQLite gives a new database. The temporary is
  // removed again on any failure; a killed pass leaves it behind, never the
  // store.
  files::TempFile tmp(db, 0644);
  std::pair<int64_t, int64_t> counts;
  {
    store::Store st(tmp.path(), store::Access::Build);
    counts = run_ingest(st, since_days, now, progress_fd);
    st.finish_build();
  }
  tmp.sync();
  if (!tmp.commit_new(db)) return std::nullopt;
  return counts;
}

std::optional<std::string> run_polls(store::Store& st, const PollOpts& polls) {
  if (!polls.claude && !polls.codex) return std::nullopt;
  const char* unpolled = " api: not polled (the store cannot be written)";
  std::string msg;
  if (polls.claude)
    msg = st.readonly() ? std::string("claude") + unpolled
                        : collect::claude_api::poll(st, util::now());
  if (polls.codex)
    msg += (msg.empty() ? "" : "; ") + (st.readonly() ? std::string("codex") + unpolled
                                                      : collect::codex_api::poll(st, util::now()));
  return msg;
}

}  // namespace quelm::cli
