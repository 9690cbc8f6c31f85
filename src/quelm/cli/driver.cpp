#include "quelm/cli/driver.hpp"

#include "quelm/base/files.hpp"
#include "quelm/base/util.hpp"
#include "quelm/cli/progress.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/collect/ingest.hpp"

namespace quelm::cli {

namespace {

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
  return pass(st, io, progress_fd);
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
