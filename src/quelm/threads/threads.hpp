// What each recent Claude Code and Codex thread is doing, read from the
// ends of the agents' log files at the moment the dashboard asks: its
// project, whether it is working, waiting for the user or idle, the latest
// prompt and reply, and how to open or resume it; and the conversation view
// of one thread. Message text is never stored or sent anywhere.
//
// Parsing a file's tail is cached by path, modification time and size, so
// the frequent refreshes parse only files that changed; an overview drops
// the entries of files it no longer lists. The cache has one lock; parsing
// runs outside it. Every function may be called from any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelm/base/json.hpp"

namespace quelm::threads {

inline constexpr int MAX_PROJECTS = 5;      // projects shown by default
inline constexpr int MAX_THREADS = 3;       // threads shown per project by default
inline constexpr double LOOKBACK_H = 72.0;  // files modified within this many hours are listed
inline constexpr double LIVE_S = 90;        // activity this recent means working
inline constexpr double BUSY_S = 600;       // an open turn this recent means working
inline constexpr double WAIT_S = 21600;     // a reply this recent (newer than the prompt): waiting
inline constexpr double CONVO_DAYS = 30;    // a thread is found by id among files this recent
inline constexpr int CONVO_LIMIT = 40;      // messages in the conversation view by default
inline constexpr double CTX_WINDOW = 200000;      // context window assumed by default
inline constexpr double CTX_WINDOW_1M = 1000000;  // of "1m" models and outgrown threads

// Where the logs are.
struct Roots {
  std::filesystem::path claude;              // Claude Code's transcripts
  std::vector<std::filesystem::path> codex;  // Codex's rollouts (live and archived)
  std::filesystem::path claude_sessions;     // Claude Code's registry of running processes
  static Roots defaults();
};

// The parsed tail of one file.
struct Parsed {
  std::string provider;
  std::optional<std::string> session, cwd, title, branch, model;
  std::optional<std::string> user, reply;  // latest typed prompt, latest reply
  std::optional<double> user_ts, reply_ts, last_ts;
  bool open = false;                  // the newest turn is unfinished
  std::optional<std::string> origin;  // "desktop" or "cli", as the log says
};

// Parses a file's tail (256 KiB, widened while the latest prompt and reply
// are not found) as of `size` bytes.
Parsed parse_file(const std::string& provider, const std::string& path, int64_t size);

// "working", "waiting" or "idle" at `now` for a parse whose file was
// modified at `mtime` (used when the log gives no time).
std::string thread_state(const Parsed& p, double mtime, double now);

// The context window to measure a thread against.
double ctx_window(const std::optional<std::string>& model, double tokens = 0);

// Thread id -> {pid, status, kind} of the Claude Code processes running now,
// from the registry folder.
Json live_sessions(const std::filesystem::path& registry);
Json live_sessions();

// Whether another process holds the Codex thread's writer lock (probed with
// a shared, non-blocking lock that is released at once). False for an id
// that is not valid or without a lock file.
bool codex_thread_open(const std::string& id);

// A thread's id -> its branch (a thread made from it) and when the branch
// was made; the overview attaches branches to the threads they came from.
struct BranchEntry {
  std::string fork;
  Json created;
};
using BranchMap = std::map<std::string, BranchEntry>;

struct OverviewOptions {
  int projects = MAX_PROJECTS;
  int per_project = MAX_THREADS;
  double lookback_h = LOOKBACK_H;
  BranchMap branches;
  bool git = true;  // add each shown thread's git state
};

// {now, lookback_h, projects: [{project, name, last_ts, working, threads}],
// more}.
Json overview(double now, const Roots& roots, const OverviewOptions& opts = {});

// The thread's summary with `path` added, or null (unknown provider, id not
// valid, no file modified within CONVO_DAYS).
Json locate(const std::string& provider, const std::string& id, double now, const Roots& roots);

// The conversation view of a thread, or null when locate finds nothing.
Json conversation(const std::string& provider, const std::string& id, double now,
                  const Roots& roots, int limit = CONVO_LIMIT, bool git = true);

// Parses done since the program started and entries the cache holds now.
struct CacheStats {
  uint64_t parses = 0;
  size_t entries = 0;
};
CacheStats cache_stats();

}  // namespace quelm::threads
