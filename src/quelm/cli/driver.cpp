#include "quelm/cli/driver.hpp"

#include "quelm/base/util.hpp"
#include "quelm/collect/claude_api.hpp"
#include "quelm/collect/codex_api.hpp"
#include "quelm/collect/ingest.hpp"

namespace quelm::cli {

std::pair<int64_t, int64_t> run_ingest(store::Store& st, std::optional<double> since_days,
                                       double now) {
  // A store opened read-only (it can be read but not written) records nothing.
  if (st.readonly()) return {0, 0};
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
  return {a, b};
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
