// Writes a store with a long history for the hook and status benchmarks:
// a reading every minute for four Claude and four Codex windows, a token
// event every two minutes per provider, the cost that Claude Code reports
// for each Claude session after every event (as the status-line hook records
// it), Claude's extra-usage readings every half hour, and a Codex credit
// balance every five minutes.
//
//   gen_year_store DB_PATH [DAYS=365]
//
// The history ends at the current time, so forecasts made right after see a
// live window. An existing file at DB_PATH is replaced.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "quelm/base/util.hpp"
#include "quelm/store/db.hpp"

namespace {

struct Win {
  const char* provider;
  const char* win;
  double len_h;   // cycle length; the reported reset is the end of the cycle
  bool reported;  // false: readings carry no reset time
};

// How full a window is `into` seconds after its start: filling during active
// hours, a different peak each cycle.
double used_at(double into, double len_s, long cycle) {
  double peak = 35 + static_cast<double>((cycle * 37) % 70);
  double frac = into / len_s;
  return std::min(100.0, std::round(peak * frac * 10) / 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB_PATH [DAYS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const double days = argc > 2 ? std::atof(argv[2]) : 365;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  quelm::store::Store st(path);
  auto& db = st.conn();
  const double now = std::floor(quelm::util::now());
  const double start = now - days * 86400;
  const Win wins[] = {{"claude", "5h", 5, true},        {"claude", "7d", 168, true},
                      {"claude", "7d_opus", 168, true}, {"claude", "7d_sonnet", 168, true},
                      {"codex", "5h", 5, true},         {"codex", "7d", 168, true},
                      {"codex", "60m", 1, true},        {"codex", "other/5h", 5, false}};
  db.exec("PRAGMA journal_mode=WAL");
  st.begin();
  {
    auto ins = db.prepare(
        "INSERT INTO limit_samples (ts, provider, win, used_pct, resets_at, source) "
        "VALUES (?, ?, ?, ?, ?, 'rollout')");
    // Rows are written in time order across the windows, as the collectors
    // write them, so one window's readings are spread over the table.
    long rows = 0;
    for (double t = start; t <= now; t += 60) {
      for (const Win& w : wins) {
        const double len = w.len_h * 3600;
        // Cycles are aligned so that the current one is partly used at `now`.
        const double anchor = now - 0.4 * len;
        const long cycle = static_cast<long>(std::floor((t - anchor) / len));
        const double cstart = anchor + static_cast<double>(cycle) * len;
        ins.bind(1, t).bind(2, w.provider).bind(3, w.win).bind(4, used_at(t - cstart, len, cycle));
        if (w.reported)
          ins.bind(5, cstart + len);
        else
          ins.bind_null(5);
        ins.run();
        ++rows;
      }
    }
    std::fprintf(stderr, "limit_samples: %ld rows\n", rows);
  }
  {
    auto tok = db.prepare(
        "INSERT INTO token_events (id, ts, provider, session, model, input, output, cache_read, "
        "cache_write) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto meta = db.prepare("INSERT INTO event_meta (id, project) VALUES (?, ?)");
    auto cost =
        db.prepare("INSERT OR IGNORE INTO cost_samples (ts, session, cost) VALUES (?, ?, ?)");
    long n = 0;
    for (double t = start; t <= now; t += 120) {
      for (const char* provider : {"claude", "codex"}) {
        std::string id = std::string(provider) + ":bench:" + std::to_string(n++);
        std::string session = "session-" + std::to_string(static_cast<long>(t / 7200));
        tok.bind_all(id, t, std::string(provider), session,
                     std::string(provider[1] == 'l' ? "claude-opus" : "gpt-5"), int64_t{1200},
                     int64_t{300}, int64_t{40000}, int64_t{800});
        tok.run();
        if (provider[1] == 'l') {
          // The session's cost so far, a little above list prices.
          const double into = std::fmod(t, 7200.0);
          cost.bind_all(t + 5, session, 0.042 * (std::floor(into / 120) + 1));
          cost.run();
        }
        meta.bind_all(id, "/home/bench/project-" + std::to_string(n % 7));
        meta.run();
      }
    }
    std::fprintf(stderr, "token_events: %ld rows\n", n);
  }
  {
    auto cr = db.prepare(
        "INSERT INTO credit_samples (ts, provider, key, value, source) VALUES (?, 'codex', ?, ?, "
        "'rollout')");
    double balance = 500;
    for (double t = start; t <= now; t += 300) {
      balance = balance < 20 ? 500 : balance - 0.05;
      cr.bind_all(t, std::string("balance"), balance);
      cr.run();
    }
    cr.bind_all(now, std::string("has_credits"), 1.0);
    cr.run();
    // Claude extra usage: on, a monthly cap of 50.00, spending a little
    // every half hour and starting over every 30 days.
    auto ex = db.prepare(
        "INSERT INTO credit_samples (ts, provider, key, value, source) VALUES (?, 'claude', ?, ?, "
        "'api')");
    for (double t = start; t <= now; t += 1800) {
      const double used = std::fmod(t - start, 2592000.0) / 2592000.0 * 4000;
      for (auto [key, value] : {std::pair{"extra_enabled", 1.0},
                                {"extra_blocked", 0.0},
                                {"extra_limit", 5000.0},
                                {"extra_used", std::round(used)}}) {
        ex.bind_all(t, std::string(key), value);
        ex.run();
      }
    }
    st.kv_set("claude_money", {{"currency", "USD"}, {"exp", 2}});
  }
  st.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  st.close();
  return 0;
}
