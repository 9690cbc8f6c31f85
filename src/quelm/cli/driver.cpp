#include "quelm/cli/driver.hpp"

#include <algorithm>

#include "quelm/base/util.hpp"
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

}  // namespace

std::pair<int64_t, int64_t> run_ingest(store::Store& st, std::optional<double> since_days,
                                       double now) {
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
    collect::ingest_claude(st, collect::claude_root(), re);
    collect::ingest_codex(st, collect::codex_roots(), re);
    st.kv_del("rebuild_tokens");
    st.commit();
  }
  int64_t a = collect::ingest_claude(st, collect::claude_root(), io);
  int64_t b = collect::ingest_codex(st, collect::codex_roots(), io);
  if (deferred) fill_deferred_sums(st);
  return {a, b};
}

std::optional<std::string> run_polls(store::Store& st, const PollOpts& polls) {
  if (!polls.claude && !polls.codex) return std::nullopt;
  std::string msg;
  if (polls.claude) msg = collect::claude_api::poll(st, util::now());
  if (polls.codex) msg += (msg.empty() ? "" : "; ") + collect::codex_api::poll(st, util::now());
  return msg;
}

}  // namespace quelm::cli
