#include "quelm/cli/driver.hpp"

#include "quelm/base/util.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/collect/ingest.hpp"

namespace quelm::cli {

std::pair<int64_t, int64_t> run_ingest(store::Store& st, std::optional<double> since_days,
                                       double now) {
  ingest::Options io;
  io.since_days = since_days;
  io.now = now;
  if (st.kv_get("rebuild_tokens")) {
    ingest::Options re = io;
    re.rescan = true;
    re.rescan_skip_unread = true;
    ingest::ingest_claude(st, ingest::claude_root(), re);
    ingest::ingest_codex(st, ingest::codex_roots(), re);
    st.kv_del("rebuild_tokens");
    st.commit();
  }
  int64_t a = ingest::ingest_claude(st, ingest::claude_root(), io);
  int64_t b = ingest::ingest_codex(st, ingest::codex_roots(), io);
  return {a, b};
}

std::optional<std::string> run_polls(store::Store& st, const PollOpts& polls) {
  if (!polls.claude && !polls.codex) return std::nullopt;
  std::string msg;
  if (polls.claude) msg = claude_api::poll(st, util::now());
  if (polls.codex) msg += (msg.empty() ? "" : "; ") + codex_api::poll(st, util::now());
  return msg;
}

}  // namespace quelm::cli
