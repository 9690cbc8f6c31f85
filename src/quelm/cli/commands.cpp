#include "quelm/cli/commands.hpp"

#include <iostream>
#include <map>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/cli/cli.hpp"
#include "quelm/cli/polls.hpp"
#include "quelm/collect/ingest.hpp"

namespace quelm::cli {

std::pair<int64_t, int64_t> run_ingest(store::Store& st, const Opts& o, double now) {
  ingest::Options io;
  if (o.all)
    io.since_days.reset();
  else
    io.since_days = o.since_days;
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

int cmd_ingest(const Opts& o) {
  double t0 = util::now();
  store::Store st;
  auto [a, b] = run_ingest(st, o, t0);
  double dt = util::now() - t0;
  std::cout << "ingested claude=" << a << " codex=" << b << " token events in " << pyfmt::fixed(dt, 1)
            << "s -> " << st.path() << "\n";
  return 0;
}

int cmd_rebuild(const Opts& o) {
  if (!o.yes) {
    std::cout << "rebuild deletes Codex limit/credit samples, all token events and file offsets, then "
                 "re-reads the logs.\n"
                 "Claude limit samples and extra-usage history are kept. Stop any running `quelm watch` "
                 "first.\n"
                 "Re-run with --yes to proceed (add --all to re-read logs older than --since-days).\n";
    return 0;
  }
  double t0 = util::now();
  store::Store st;
  st.begin();
  auto& db = st.conn();
  db.exec("DELETE FROM limit_samples WHERE provider = 'codex'");
  db.exec("DELETE FROM credit_samples WHERE provider = 'codex'");
  db.exec("DELETE FROM token_events");
  db.exec("DELETE FROM event_meta");
  db.exec("DELETE FROM file_offsets");
  st.kv_del("spend_last:codex:balance");
  st.kv_del("rebuild_tokens");
  st.commit();
  st.clear_window_cache();
  int before = st.stale_skipped;
  auto [a, b] = run_ingest(st, o, t0);
  std::string list;
  {
    auto s = db.prepare("SELECT provider, win, COUNT(*) FROM limit_samples GROUP BY provider, win ORDER BY provider, win");
    while (s.step()) {
      if (!list.empty()) list += ", ";
      list += s.col_text(0) + "/" + s.col_text(1) + "=" + std::to_string(s.col_int(2));
    }
  }
  double dt = util::now() - t0;
  std::cout << "rebuilt in " << pyfmt::fixed(dt, 1) << "s: claude=" << a << " codex=" << b
            << " token events; limit samples: " << list << "; stale skipped: " << st.stale_skipped - before
            << "\n";
  return 0;
}

const Command* command_function(const std::string& name) {
  static const std::map<std::string, Command> table = {
      {"ingest", cmd_ingest},
      {"rebuild", cmd_rebuild},
      {"poll-claude", cmd_poll_claude},
      {"poll-codex", cmd_poll_codex},
      {"redeem-codex", cmd_redeem_codex},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace quelm::cli
