/*
 * Scans the agents' log folders for recently modified session logs, parses the end of each into a
 * Parsed record, and assembles the grouped thread list, one thread's summary and its recent
 * conversation. overview walks the roots, turns each file into a Row through a process-wide parse
 * cache keyed by path and checked against mtime and size, groups rows by project, attaches branch
 * threads to their source thread, sorts and trims, and only then builds summaries and git lookups
 * for the rows shown. At its end it drops cache entries for files the scan did not find. Liveness
 * comes from registry files probed with kill(pid, 0) and from a shared-lock probe on lock files.
 */
#include "quelm/threads/threads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "quelm/base/files.hpp"
#include "quelm/base/text.hpp"
#include "quelm/base/util.hpp"
#include "quelm/collect/log_files.hpp"
#include "quelm/threads/gitinfo.hpp"
#include "quelm/threads/links.hpp"
#include "quelm/threads/tails.hpp"

namespace quelm::threads {

namespace fs = std::filesystem;

namespace {

// ---- the parse cache ----

struct Cached {
  // The mtime and size seen when the file was parsed; a lookup reuses `parsed` only while both
  // still match.
  double mtime = 0;
  int64_t size = 0;
  std::shared_ptr<const Parsed> parsed;
};

struct ParseCache {
  std::mutex mu;
  std::unordered_map<std::string, Cached> entries;
  // Counts every parse_file run, cache hits excluded; cache_stats reports it.
  std::atomic<uint64_t> parses{0};
};

ParseCache& parse_cache() {
  // Created on first use and never deleted, so no destructor runs for it at exit.
  static auto* c = new ParseCache();
  return *c;
}

// ---- small JSON helpers ----

std::optional<std::string> str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

void fill(std::optional<std::string>& field, const Json& v) {
  // Keeps the first non-empty string seen and never overwrites a set field; as walks go newest
  // line first, this keeps the newest value.
  if (!field && v.is_string() && !v.get_ref<const std::string&>().empty())
    field = v.get<std::string>();
}

// Anything that is not a number counts as 0.
double num(const Json& v) { return json::number(v).value_or(0.0); }

std::optional<double> line_time(const Json& line) {
  return util::parse_iso(json::get(line, "timestamp"));
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Only a JSON true counts; the string "true" does not.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// ---- files ----

struct LogFile {
  std::string provider, path;
  double mtime = 0;
  int64_t size = 0;
};

bool stat_file(const std::string& path, double& mtime, int64_t& size) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes; folders and other kinds fail.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

// What a walk looks for.
struct WalkSpec {
  // These references point at the caller's values, so a WalkSpec lives only for the walk call that
  // builds it.
  const std::string& provider;
  double since;
  const std::string& name_part;  // lower case; empty: any
  std::vector<LogFile>& out;
};

// Folders deeper than this below a root are not listed (the agents nest two
// or three levels).
constexpr int MAX_DEPTH = 16;

// Lists the folder open at `fd` (taken over) whose path is `path`. Entries
// are examined relative to the folder, so each costs one lookup of its own
// name rather than of its whole path. Folders named "subagents" hold no
// threads and are not entered; links to folders are not followed.
void walk_dir(int fd, const std::string& path, const WalkSpec& w, int depth) {
  // fdopendir takes over the descriptor only on success, so on failure it is closed here.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const int dfd = ::dirfd(d);
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // When the file system leaves d_type unknown, fstatat without following links supplies the
    // kind.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      // Subfolders are entered only after this listing ends; a folder at depth MAX_DEPTH is still
      // listed, but its subfolders are not.
      if (name != "subagents" && depth < MAX_DEPTH) subdirs.emplace_back(name);
      continue;
    }
    // Links stay candidates here; the fstatat below follows them and keeps only those that end at
    // a regular file.
    if (type != DT_REG && type != DT_LNK) continue;
    if (name.size() < 6 || name.substr(name.size() - 6) != ".jsonl") continue;
    // For "codex" only names starting with "rollout-" count; the name_part test lowers the name,
    // since name_part is already lower case.
    if (w.provider == "codex" && name.rfind("rollout-", 0) != 0) continue;
    if (!w.name_part.empty() && text::lower(name).find(w.name_part) == std::string::npos) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    double mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (mtime < w.since) continue;
    w.out.push_back(LogFile{w.provider, path + "/" + std::string(name), mtime,
                            static_cast<int64_t>(st.st_size)});
  }
  for (const std::string& sub : subdirs) {
    // O_NOFOLLOW makes a folder replaced by a link since the listing fail to open, and it is
    // skipped.
    int sfd = ::openat(dfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sfd >= 0) walk_dir(sfd, path + "/" + sub, w, depth + 1);
  }
  ::closedir(d);
}

// The provider's log files under `root` modified at or after `since`.
void walk(const std::string& provider, const fs::path& root, double since,
          std::vector<LogFile>& out, const std::string& name_part = "") {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string path = root.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  walk_dir(fd, path, WalkSpec{provider, since, name_part, out}, 0);
}

// ---- parsing a tail ----

bool has_tool_block(const Json& content) {
  if (!content.is_array()) return false;
  for (const Json& b : content) {
    const Json& t = json::get(b, "type");
    if (t == "tool_use" || t == "tool_result") return true;
  }
  return false;
}

// What one walk over a file's tails keeps between passes.
struct Walk {
  Parsed p;
  // Unlike the fields of `p` that parse_file resets, `entry` carries over between tail passes;
  // newest_seen is reset each pass.
  std::optional<std::string> entry;  // Claude: "entrypoint"
  bool newest_seen = false;
};

void claude_line(Walk& w, const Json& line) {
  Parsed& p = w.p;
  const Json& type = json::get(line, "type");
  // Title lines are read before the sidechain check and carry nothing else.
  if (type == "custom-title") {
    fill(p.title, json::get(line, "customTitle"));
    return;
  }
  if (is_true(json::get(line, "isSidechain"))) return;
  bool user = type == "user", assistant = type == "assistant";
  if (!user && !assistant) return;
  fill(p.session, json::get(line, "sessionId"));
  fill(p.cwd, json::get(line, "cwd"));
  fill(p.branch, json::get(line, "gitBranch"));
  fill(w.entry, json::get(line, "entrypoint"));
  const Json& message = json::get(line, "message");
  const Json& content = json::get(message, "content");
  // A meta user line gives no prompt but can still be the newest line that sets last_ts and open.
  bool meta = is_true(json::get(line, "isMeta"));
  auto ts = line_time(line);
  std::optional<std::string> prompt;
  if (user && !meta) prompt = typed_prompt(content, PROMPT_MAX);
  // Lines arrive newest first, so the first user or assistant line fixes last_ts and open: open
  // when that line holds a tool_use or tool_result block or a typed prompt.
  if (!w.newest_seen) {
    w.newest_seen = true;
    p.last_ts = ts;
    p.open = has_tool_block(content) || prompt.has_value();
  }
  // Only the newest prompt and the newest reply with text are kept; the model is taken from that
  // reply's message.
  if (prompt && !p.user) {
    p.user = prompt;
    p.user_ts = ts;
  }
  if (assistant && !p.reply) {
    if (auto r = reply_text(content)) {
      p.reply = r;
      p.reply_ts = ts;
      if (auto m = str(json::get(message, "model")); m && !m->empty()) p.model = m;
    }
  }
}

void codex_line(Walk& w, const Json& line) {
  Parsed& p = w.p;
  const Json& type = json::get(line, "type");
  const Json& payload = json::get(line, "payload");
  // turn_context and session_meta lines only fill metadata; task events decide last_ts and open;
  // response_item messages give the prompt and reply.
  if (type == "turn_context") {
    fill(p.cwd, json::get(payload, "cwd"));
    fill(p.model, json::get(payload, "model"));
  } else if (type == "session_meta") {
    fill(p.session, json::get(payload, "id"));
    fill(p.session, json::get(payload, "session_id"));
    fill(p.cwd, json::get(payload, "cwd"));
  } else if (type == "event_msg") {
    const Json& pt = json::get(payload, "type");
    if (pt != "task_started" && pt != "task_complete" && pt != "turn_aborted") return;
    auto ts = line_time(line);
    // The newest task event sets open only when it is task_started; once last_ts is set, by this
    // or by a newer message line, older task events change neither.
    if (!p.last_ts) {
      p.open = pt == "task_started";
      if (ts) p.last_ts = ts;
    }
    // A task_complete's last agent message becomes the reply when no newer reply was found.
    if (pt == "task_complete" && !p.reply) {
      const Json& last = json::get(payload, "last_agent_message");
      if (last.is_string() && !last.get_ref<const std::string&>().empty()) {
        std::string r = clip(last.get_ref<const std::string&>(), REPLY_MAX);
        if (!r.empty()) {
          p.reply = r;
          p.reply_ts = ts;
        }
      }
    }
  } else if (type == "response_item" && json::get(payload, "type") == "message") {
    auto ts = line_time(line);
    if (!p.last_ts) p.last_ts = ts;
    const Json& role = json::get(payload, "role");
    const Json& content = json::get(payload, "content");
    if (role == "user" && !p.user) {
      if (auto u = typed_prompt(content, PROMPT_MAX)) {
        p.user = u;
        p.user_ts = ts;
      }
    } else if (role == "assistant" && !p.reply) {
      if (auto r = reply_text(content)) {
        p.reply = r;
        p.reply_ts = ts;
      }
    }
  }
}

std::optional<std::string> codex_origin(const Json& payload) {
  auto source = str(json::get(payload, "source"));
  auto originator = text::lower(str(json::get(payload, "originator")).value_or(""));
  // "cli" wins when the source is "cli" or the lowered originator holds "cli"; otherwise a
  // "vscode" source or an originator holding "desktop" gives "desktop"; anything else is absent.
  if (source == "cli" || originator.find("cli") != std::string::npos) return "cli";
  if (source == "vscode" || originator.find("desktop") != std::string::npos) return "desktop";
  return std::nullopt;
}

// A cheap look at the bytes before a line is parsed: a Claude line that
// names none of the types the walk uses cannot matter.
bool may_matter(const std::string& provider, const std::string& line) {
  if (provider != "claude") return true;
  // A raw substring test only skips work: a line naming these words elsewhere still gets parsed
  // and judged by claude_line.
  return line.find("\"user\"") != std::string::npos ||
         line.find("\"assistant\"") != std::string::npos ||
         line.find("custom-title") != std::string::npos;
}

std::string project_name(const std::string& project) {
  std::string p = project;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The last component after trailing slashes; e.g. "/a/b/" gives "b", while "/" has an empty last
  // part and falls back to the project as given.
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  return name.empty() ? project : name;
}

// ---- summaries ----

std::shared_ptr<const Parsed> cached_parse(const LogFile& f) {
  ParseCache& c = parse_cache();
  {
    // The lock is not held while parse_file runs, so a slow parse does not block other lookups;
    // the result is stored under the lock afterwards.
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.entries.find(f.path);
    if (it != c.entries.end() && it->second.mtime == f.mtime && it->second.size == f.size)
      return it->second.parsed;
  }
  // The parse reads up to the size the walk saw, not the file's current size.
  auto p = std::make_shared<const Parsed>(parse_file(f.provider, f.path, f.size));
  std::lock_guard<std::mutex> lock(c.mu);
  c.entries[f.path] = Cached{f.mtime, f.size, p};
  return p;
}

// One listed file of a scan: what grouping and sorting need. The summary
// itself is built only for the threads that are shown.
struct Row {
  LogFile file;
  std::shared_ptr<const Parsed> parsed;
  std::string session;
  double activity = 0;  // the thread's newest activity, or its branch's when later
};

Row row_of(const LogFile& f) {
  Row r{f, cached_parse(f), "", 0};
  // The session falls back to the file name when the log names none, and activity falls back to
  // the file's mtime.
  r.session = r.parsed->session.value_or(fs::path(f.path).filename().string());
  r.activity = r.parsed->last_ts.value_or(f.mtime);
  return r;
}

// A file with neither a prompt nor a reply is not listed.
bool listed(const Row& r) { return r.parsed->user || r.parsed->reply; }

Json summarize(const Row& r, const Json& live, double now) {
  const Parsed& p = *r.parsed;
  const LogFile& f = r.file;
  Json live_entry = nullptr;
  // Live registry entries exist only for "claude" and are keyed by session id.
  if (f.provider == "claude" && live.is_object()) {
    if (auto it = live.find(r.session); it != live.end()) live_entry = *it;
  }
  std::string state = thread_state(p, f.mtime, now);
  // A registry status of "busy" overrides the state computed from the log.
  if (live_entry.is_object() && json::get(live_entry, "status") == "busy") state = "working";
  std::optional<std::string> open_url;
  // Only desktop-origin threads get an app link; app_url is absent for an id that is not valid.
  if (p.origin == "desktop") open_url = app_url(f.provider, r.session);
  return Json{{"provider", f.provider},
              {"session", r.session},
              {"project", opt(collect::project_of(p.cwd))},
              {"live", live_entry},
              {"origin", opt(p.origin)},
              {"open_url", opt(open_url)},
              {"resume_cmd", opt(resume_cmd(f.provider, r.session, p.cwd))},
              {"cwd", opt(p.cwd)},
              {"branch", opt(p.branch)},
              {"title", opt(p.title)},
              {"model", opt(p.model)},
              {"state", state},
              {"last_ts", p.last_ts.value_or(f.mtime)},
              {"prompt", opt(p.user)},
              {"prompt_ts", opt(p.user_ts)},
              {"reply", opt(p.reply)},
              {"reply_ts", opt(p.reply_ts)}};
}

std::vector<fs::path> roots_of(const std::string& provider, const Roots& roots) {
  if (provider == "claude") return {roots.claude};
  if (provider == "codex") return roots.codex;
  return {};
}

// The file of a thread: the first log modified within CONVO_DAYS whose name
// holds the id.
std::optional<LogFile> find_file(const std::string& provider, const std::string& id, double now,
                                 const Roots& roots) {
  // The id is checked before it becomes a name filter, and lowered because walk_dir compares
  // lowered names.
  if ((provider != "claude" && provider != "codex") || !valid_id(id)) return std::nullopt;
  std::vector<LogFile> found;
  for (const auto& root : roots_of(provider, roots))
    walk(provider, root, now - CONVO_DAYS * 86400.0, found, text::lower(id));
  if (found.empty()) return std::nullopt;
  // Walk order, not modification time, decides which of several matches is returned.
  return found.front();
}

Json git_of(const Json& cwd, double now) {
  return gitinfo::lookup(
      cwd.is_string() ? std::optional<std::string>(cwd.get<std::string>()) : std::nullopt, now);
}

}  // namespace

Roots Roots::defaults() {
  Roots r;
  r.claude = collect::claude_root();
  r.codex = collect::codex_roots();
  r.claude_sessions = util::user_home() / ".claude" / "sessions";
  return r;
}

Parsed parse_file(const std::string& provider, const std::string& path, int64_t size) {
  // Relaxed order is enough for a counter read only as a statistic.
  parse_cache().parses.fetch_add(1, std::memory_order_relaxed);
  Walk w;
  w.p.provider = provider;
  // Each pass reads a larger tail and recomputes prompt, reply, last_ts and open from scratch,
  // since the larger tail holds the newest lines again; session, cwd, branch, title, model and the
  // entry point keep what earlier passes found. Passes stop once both prompt and reply are found
  // or the whole file was read.
  for (int64_t tail : TAILS) {
    Parsed& p = w.p;
    p.user.reset();
    p.user_ts.reset();
    p.reply.reset();
    p.reply_ts.reset();
    p.last_ts.reset();
    p.open = false;
    w.newest_seen = false;
    // A failed read ends the passes with what earlier passes found.
    auto t = read_tail(path, size, tail);
    if (!t) break;
    for (auto it = t->lines.rbegin(); it != t->lines.rend(); ++it) {
      if (!may_matter(provider, *it)) continue;
      auto line = object_line(*it);
      if (!line) continue;
      if (provider == "claude")
        claude_line(w, *line);
      else
        codex_line(w, *line);
    }
    if ((p.user && p.reply) || t->whole) break;
  }
  // For "claude" the origin comes from the entry point; for "codex" from the first line's payload,
  // which also fills cwd and session only when the tails left them empty.
  if (provider == "claude") {
    if (w.entry == "claude-desktop")
      w.p.origin = "desktop";
    else if (w.entry == "cli")
      w.p.origin = "cli";
  } else if (auto first = first_line(path)) {
    if (auto line = object_line(*first)) {
      const Json& payload = json::get(*line, "payload");
      if (payload.is_object()) {
        fill(w.p.cwd, json::get(payload, "cwd"));
        fill(w.p.session, json::get(payload, "id"));
        fill(w.p.session, json::get(payload, "session_id"));
        w.p.origin = codex_origin(payload);
      }
    }
  }
  return w.p;
}

std::string thread_state(const Parsed& p, double mtime, double now) {
  // Age runs from the newest line's time, or the file's mtime when no line had one.
  double age = now - p.last_ts.value_or(mtime);
  if (age <= LIVE_S || (p.open && age <= BUSY_S)) return "working";
  // A missing timestamp counts as 0, so a reply with no prompt at all passes the order test; e.g.
  // reply_ts 100 and user_ts 120 give "idle" even within WAIT_S.
  if (p.reply && age <= WAIT_S && p.reply_ts.value_or(0) >= p.user_ts.value_or(0)) return "waiting";
  return "idle";
}

double ctx_window(const std::optional<std::string>& model, double tokens) {
  // A model name holding "1m" in any case gets the larger window; otherwise a token count above
  // CTX_WINDOW shows the larger window is in use.
  if (model && text::lower(*model).find("1m") != std::string::npos) return CTX_WINDOW_1M;
  return tokens > CTX_WINDOW ? CTX_WINDOW_1M : CTX_WINDOW;
}

Json live_sessions(const fs::path& registry) {
  Json out = Json::object();
  std::error_code ec;
  fs::directory_iterator it(registry, ec);
  // A missing or unreadable registry folder gives an empty object.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    files::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    // Each registry file is read up to 1 MiB.
    auto data = files::read_at_most(fd.get(), 1 << 20);
    if (!data) continue;
    auto v = json::parse(*data);
    if (!v || !v->is_object()) continue;
    const Json& pid_v = json::get(*v, "pid");
    auto sid = str(json::get(*v, "sessionId"));
    auto pid_n = json::number(pid_v);
    // Only a positive whole number names one process: 0 and negative
    // numbers would probe process groups.
    if (!sid || !pid_n || *pid_n != std::floor(*pid_n) || *pid_n < 1 || *pid_n > 4194304) continue;
    auto pid = static_cast<pid_t>(*pid_n);
    // Signal 0 only probes: success or EPERM (the process exists under another user) keeps the
    // entry, any other error drops it.
    if (::kill(pid, 0) != 0 && errno != EPERM) continue;
    // A later file with the same sessionId replaces an earlier one.
    out[*sid] = Json{{"pid", static_cast<int64_t>(pid)},
                     {"status", json::get(*v, "status")},
                     {"kind", json::get(*v, "kind")}};
  }
  return out;
}

Json live_sessions() { return live_sessions(Roots::defaults().claude_sessions); }

bool codex_thread_open(const std::string& id) {
  if (!valid_id(id)) return false;
  fs::path home;
  // CODEX_HOME is used when set and non-empty, otherwise ~/.codex.
  if (auto h = util::env("CODEX_HOME"); h && !h->empty())
    home = *h;
  else
    home = util::user_home() / ".codex";
  fs::path lock = home / "thread-writer-locks" / (text::lower(id) + ".lock");
  files::Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  int r;
  do {
    // Taking a shared lock without blocking means no writer holds an exclusive one, so the thread
    // is not open; EWOULDBLOCK means one does. EINTR is retried, and any other error counts as not
    // open.
    r = ::flock(fd.get(), LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    // Only probed, never kept.
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

Json overview(double now, const Roots& roots, const OverviewOptions& opts) {
  std::vector<LogFile> files;
  double since = now - opts.lookback_h * 3600.0;
  walk("claude", roots.claude, since, files);
  for (const auto& r : roots.codex) walk("codex", r, since, files);
  // Newest files come first, the stable sort keeping walk order on ties; groups are created in
  // this order.
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.mtime > b.mtime; });

  Json live = live_sessions(roots.claude_sessions);
  std::set<std::string> forks;
  // Branch ids are set aside instead of grouped, so they can ride along with their source thread.
  for (const auto& [root, b] : opts.branches) forks.insert(b.fork);

  struct Group {
    std::string project;
    std::vector<Row> threads;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_at;
  std::unordered_map<std::string, Row> set_aside;  // branches, by id
  auto group_of = [&](const Row& r) -> Group& {
    // A group is created on first sight of its key; threads whose cwd gives no project share
    // "(unknown)".
    std::string key = collect::project_of(r.parsed->cwd).value_or("(unknown)");
    auto [it, added] = group_at.emplace(key, groups.size());
    if (added) groups.push_back(Group{key, {}});
    return groups[it->second];
  };

  for (const LogFile& f : files) {
    Row r = row_of(f);
    if (!listed(r)) continue;
    if (forks.count(r.session)) {
      std::string id = r.session;
      // emplace keeps the first, newest-mtime row when two files share an id.
      set_aside.emplace(std::move(id), std::move(r));
      continue;
    }
    group_of(r).threads.push_back(std::move(r));
  }

  // Branches made from a listed thread ride along with it; a branch whose
  // thread is not listed is shown by itself.
  static const char* FORK_KEYS[] = {"provider",   "session", "project", "cwd",    "branch",
                                    "title",      "model",   "state",   "origin", "open_url",
                                    "resume_cmd", "last_ts", "live",    "prompt", "prompt_ts",
                                    "reply",      "reply_ts"};
  std::set<std::string> attached;
  std::unordered_map<std::string, Json> fork_of;  // thread id -> its branch's summary part
  for (auto& g : groups) {
    for (Row& t : g.threads) {
      auto b = opts.branches.find(t.session);
      if (b == opts.branches.end()) continue;
      Json branch = nullptr;
      // A listed branch is summarized from its set-aside row; an unlisted branch of a "claude"
      // thread is searched with locate, and an unfound branch is skipped.
      if (auto it = set_aside.find(b->second.fork); it != set_aside.end()) {
        branch = summarize(it->second, live, now);
        attached.insert(b->second.fork);
      } else if (t.file.provider == "claude") {
        branch = locate("claude", b->second.fork, now, roots);
      }
      if (!branch.is_object()) continue;
      Json fork = Json::object();
      // Only FORK_KEYS are copied, missing ones as null, so locate's "path" stays out of the
      // branch part.
      for (const char* k : FORK_KEYS) fork[k] = branch.contains(k) ? branch[k] : Json(nullptr);
      fork["created"] = b->second.created;
      // A thread's activity rises to its branch's last_ts, so recent branch work sorts the thread
      // higher.
      if (auto bl = json::number(fork["last_ts"])) t.activity = std::max(t.activity, *bl);
      fork_of[t.session] = std::move(fork);
    }
  }
  std::unordered_map<std::string, std::string> root_of;  // branch id -> its thread
  for (const auto& [root, b] : opts.branches) root_of[b.fork] = root;
  // Branches not attached to a listed thread are grouped as threads of their own; fork_of names
  // their source below.
  for (auto& [id, r] : set_aside)
    if (!attached.count(id)) group_of(r).threads.push_back(std::move(r));

  std::vector<double> group_last;  // each group's newest activity
  for (auto& g : groups) {
    std::stable_sort(g.threads.begin(), g.threads.end(),
                     [](const Row& a, const Row& b) { return a.activity > b.activity; });
    // Trimming to per_project happens after sorting by activity, so the most active threads stay.
    if (g.threads.size() > static_cast<size_t>(opts.per_project))
      g.threads.resize(static_cast<size_t>(opts.per_project));
    // A group's activity is its newest thread's; an empty group gets 0.
    group_last.push_back(g.threads.empty() ? 0 : g.threads.front().activity);
  }
  // Only the shown groups get their summaries built.
  std::vector<size_t> order(groups.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return group_last[a] > group_last[b]; });
  // `more` tells that groups beyond opts.projects were cut.
  bool more = order.size() > static_cast<size_t>(opts.projects);
  if (more) order.resize(static_cast<size_t>(opts.projects));

  Json out_groups = Json::array();
  for (size_t k : order) {
    Group& g = groups[k];
    int working = 0;
    Json list = Json::array();
    for (const Row& t : g.threads) {
      Json s = summarize(t, live, now);
      if (auto fk = fork_of.find(t.session); fk != fork_of.end()) s["fork"] = fk->second;
      // Only a branch shown by itself names its source; an attached one is already inside its
      // thread's "fork".
      if (auto root = root_of.find(t.session); root != root_of.end() && !attached.count(t.session))
        s["fork_of"] = root->second;
      if (s["state"] == "working") ++working;
      // A working branch also counts in its group's working total.
      if (s.contains("fork") && s["fork"]["state"] == "working") ++working;
      // Git lookups run only for the rows shown and answer from gitinfo's cache without waiting.
      if (opts.git) {
        s["git"] = git_of(s["cwd"], now);
        if (s.contains("fork")) s["fork"]["git"] = git_of(s["fork"]["cwd"], now);
      }
      list.push_back(std::move(s));
    }
    out_groups.push_back(Json{{"project", g.project},
                              {"name", project_name(g.project)},
                              {"last_ts", group_last[k]},
                              {"working", working},
                              {"threads", std::move(list)}});
  }

  // Files this scan did not list leave the cache.
  {
    // Every file this walk found keeps its entry, shown or not; entries added by locate outside
    // the lookback leave at the next overview.
    std::unordered_set<std::string> listed;
    for (const LogFile& f : files) listed.insert(f.path);
    ParseCache& c = parse_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    for (auto it = c.entries.begin(); it != c.entries.end();)
      it = listed.count(it->first) ? std::next(it) : c.entries.erase(it);
  }

  return Json{{"now", now},
              {"lookback_h", opts.lookback_h},
              {"projects", std::move(out_groups)},
              {"more", more}};
}

Json locate(const std::string& provider, const std::string& id, double now, const Roots& roots) {
  auto f = find_file(provider, id, now, roots);
  if (!f) return nullptr;
  Json live = provider == "claude" ? live_sessions(roots.claude_sessions) : Json::object();
  Json s = summarize(row_of(*f), live, now);
  // The path is added for conversation, which reads the file again.
  s["path"] = f->path;
  return s;
}

Json conversation(const std::string& provider, const std::string& id, double now,
                  const Roots& roots, int limit, bool git) {
  Json summary = locate(provider, id, now, roots);
  if (!summary.is_object()) return nullptr;
  const std::string path = summary["path"].get<std::string>();
  double mtime = 0;
  int64_t size = 0;
  // A fresh stat bounds the tails; a file gone since locate gives null.
  if (!stat_file(path, mtime, size)) return nullptr;
  const bool claude = provider == "claude";
  auto model = str(summary["model"]);

  Json items = Json::array();
  std::optional<double> tokens, window;
  // Each pass rebuilds items and token counts from scratch; passes stop once `limit` items and a
  // token count are found or the whole file was read.
  for (int64_t tail : TAILS) {
    items = Json::array();
    tokens.reset();
    window.reset();
    auto t = read_tail(path, size, tail);
    if (!t) break;
    // Lines run oldest to newest, so messages stay in order and the last usage seen wins.
    for (const std::string& raw : t->lines) {
      auto line = object_line(raw);
      if (!line) continue;
      const Json& type = json::get(*line, "type");
      Json ts = opt(line_time(*line));
      auto add = [&](const char* role, std::string text) {
        items.push_back(Json{{"role", role}, {"text", std::move(text)}, {"ts", ts}});
      };
      if (claude) {
        if (is_true(json::get(*line, "isSidechain"))) continue;
        const Json& message = json::get(*line, "message");
        const Json& content = json::get(message, "content");
        if (type == "user") {
          if (is_true(json::get(*line, "isMeta"))) continue;
          if (auto p = typed_prompt(content, REPLY_MAX)) add("user", *p);
        } else if (type == "assistant") {
          const Json& usage = json::get(message, "usage");
          if (usage.is_object())
            tokens = num(json::get(usage, "input_tokens")) +
                     num(json::get(usage, "cache_read_input_tokens")) +
                     num(json::get(usage, "cache_creation_input_tokens"));
          // String content is treated as a one-block list.
          Json blocks = content.is_array() ? content : Json::array({content});
          for (const Json& b : blocks) {
            const Json& bt = json::get(b, "type");
            if (b.is_string() || bt == "text") {
              const Json& txt = b.is_string() ? b : json::get(b, "text");
              if (!txt.is_string()) continue;
              std::string c = clip(txt.get_ref<const std::string&>(), REPLY_MAX);
              if (!c.empty()) add("assistant", std::move(c));
            } else if (bt == "tool_use") {
              std::string name = text::trim(str(json::get(b, "name")).value_or(""));
              std::string sum = brief(json::get(b, "input"));
              // A tool line is its name, followed by brief's summary when there is one.
              add("tool", sum.empty() ? name : name + " " + sum);
            }
          }
        }
      } else {
        const Json& payload = json::get(*line, "payload");
        const Json& pt = json::get(payload, "type");
        if (type == "event_msg" && pt == "token_count") {
          const Json& info = json::get(payload, "info");
          double in = num(json::get(json::get(info, "last_token_usage"), "input_tokens"));
          double win = num(json::get(info, "model_context_window"));
          // A Codex token count is taken only when both the input count and the window are
          // non-zero; the window then comes from the log.
          if (in != 0 && win != 0) {
            tokens = in;
            window = win;
          }
        } else if (type == "response_item") {
          if (pt == "message") {
            const Json& role = json::get(payload, "role");
            const Json& content = json::get(payload, "content");
            if (role == "user") {
              if (auto p = typed_prompt(content, REPLY_MAX)) add("user", *p);
            } else if (role == "assistant") {
              if (auto r = reply_text(content)) add("assistant", *r);
            }
          } else if (pt == "function_call" || pt == "custom_tool_call") {
            std::string name = text::trim(str(json::get(payload, "name")).value_or(""));
            // "arguments" is used when present, otherwise "input".
            const Json& args = payload.contains("arguments") ? json::get(payload, "arguments")
                                                             : json::get(payload, "input");
            std::string sum = brief(args);
            add("tool", sum.empty() ? name : name + " " + sum);
          }
        }
      }
    }
    if ((items.size() >= static_cast<size_t>(limit) && tokens) || t->whole) break;
  }
  // Only the newest `limit` items are kept.
  if (items.size() > static_cast<size_t>(limit)) items.erase(items.begin(), items.end() - limit);

  Json out = Json::object();
  for (const char* k : {"provider", "session", "project", "cwd", "branch", "title", "model",
                        "state", "origin", "open_url", "resume_cmd", "last_ts", "live"})
    out[k] = summary[k];
  out["messages"] = std::move(items);
  // ctx appears only when a token count was seen; the window comes from the log or else from
  // ctx_window, and only "claude" threads are marked compactable.
  if (tokens)
    out["ctx"] = Json{{"tokens", *tokens},
                      {"window", window ? *window : ctx_window(model, *tokens)},
                      {"compactable", claude}};
  out["now"] = now;
  out["git"] = git ? git_of(summary["cwd"], now) : Json(nullptr);
  return out;
}

CacheStats cache_stats() {
  ParseCache& c = parse_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  return CacheStats{c.parses.load(), c.entries.size()};
}

}  // namespace quelm::threads
