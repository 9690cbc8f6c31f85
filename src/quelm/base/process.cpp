/*
 * Starts child programs with posix_spawn, each leading its own process group, and keeps the
 * unreaped ones in one shared registry so end_children can signal them all. Child sets up pipes,
 * the environment and signal defaults, then spawns under the registry lock; poll, wait and
 * terminate reap under the same lock, so a registered pid always still leads its group. run is
 * built on Child: it feeds input and collects output in a poll loop with an optional time-out,
 * then waits for the exit status.
 */
#include "quelm/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "quelm/base/util.hpp"

// This is the process environment, copied by build_env unless the environment is cleared.
extern char** environ;

namespace quelm::process {

namespace fs = std::filesystem;

namespace {

// With SIGPIPE ignored, writing to a child's closed stdin fails with EPIPE instead of killing this
// process. The static initializer runs this once, even when callers race.
void ignore_sigpipe_once() {
  static bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

// Starts from this process's environment (or from nothing when clear is set), applies the changes
// (a value sets a variable, an absent value removes it) and returns NAME=value strings sorted by
// name. Entries without '=' are dropped.
std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes,
                                   bool clear) {
  std::map<std::string, std::string> vars;
  if (!clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : changes) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Gives the PATH the child will see, used to find the program. An explicit change wins, and a
// removal means empty. Next, clearing gives empty; otherwise this process's PATH is used. An empty
// PATH makes which look only in the current directory.
std::string path_of(const std::map<std::string, std::optional<std::string>>& changes, bool clear) {
  auto it = changes.find("PATH");
  if (it != changes.end()) return it->second.value_or("");
  if (clear) return "";
  return util::env("PATH").value_or("/usr/bin:/bin");
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Uses monotonic seconds, so deadlines are not moved by changes to the wall clock.
double mono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The children not yet reaped, by pid (each leads its own group). A child is
// added when it is started and removed when it is reaped, both under the
// lock, so a group signalled under the lock always still has its leader.
// Never destroyed: a detached thread may reap a child while the program ends.
struct Children {
  std::mutex mu;
  std::set<pid_t> running;
  bool ending = false;  // end_children() was called: nothing starts any more
};

Children& children() {
  static auto* all = new Children;  // NOLINT(cppcoreguidelines-owning-memory): lives to the end
  return *all;
}

// True when the child has ended; it stays unreaped.
bool has_ended(pid_t pid) {
  // WNOWAIT leaves the child waitable. A waitid error, such as a child already reaped elsewhere,
  // also counts as ended; si_pid stays 0 while the child still runs.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

}  // namespace

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// A name containing '/' is checked as it stands. Otherwise PATH entries are tried in order, and an
// empty entry means the current directory. The <= lets a trailing ':' yield one last empty entry:
// "a:" tries "a" and then ".".
std::optional<fs::path> which(const std::string& name, std::optional<std::string> path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::path(name);
    return std::nullopt;
  }
  std::string pv = path_var ? *path_var : util::env("PATH").value_or("/usr/bin:/bin");
  size_t start = 0;
  while (start <= pv.size()) {
    size_t end = pv.find(':', start);
    if (end == std::string::npos) end = pv.size();
    std::string dir = pv.substr(start, end - start);
    if (dir.empty()) dir = ".";
    fs::path cand = fs::path(dir) / name;
    if (is_executable_file(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

// Follows the shell convention: death by signal N becomes 128 + N, so SIGKILL (9) gives 137, and
// anything else gives 255.
int exit_status_of(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return 255;
}

Child::Child(const Spawn& spec) {
  ignore_sigpipe_once();
  if (spec.argv.empty()) throw std::runtime_error("no program given");
  auto exe = which(spec.argv[0], path_of(spec.env, spec.clear_env));
  if (!exe) throw std::runtime_error(spec.argv[0] + ": command not found");

  // Each pipe is created only when asked for. Unused ends stay -1, so close_all skips them, and
  // O_CLOEXEC keeps the parent's ends out of other children.
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
      if (fd >= 0) close(fd);
  };
  if ((spec.pipe_stdin && pipe2(pin, O_CLOEXEC) != 0) ||
      (spec.pipe_stdout && pipe2(pout, O_CLOEXEC) != 0) ||
      (spec.pipe_stderr && pipe2(perr, O_CLOEXEC) != 0)) {
    close_all();
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.pipe_stdin)
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  else if (spec.stdin_file)
    posix_spawn_file_actions_addopen(&fa, 0, spec.stdin_file->c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // A stdout_file takes both stdout and stderr and overrides the pipe and merge settings for them.
  if (spec.stdout_file) {
    posix_spawn_file_actions_addopen(&fa, 1, spec.stdout_file->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    if (spec.pipe_stdout)
      posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // merge_stderr takes effect only together with pipe_stdout.
    if (spec.merge_stderr && spec.pipe_stdout)
      posix_spawn_file_actions_adddup2(&fa, pout[1], 2);
    else if (spec.pipe_stderr)
      posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child keeps no inherited descriptor beyond 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  // Whatever this process ignores or blocks, the child starts with default handling for these four
  // signals and an empty mask; SIGPIPE in particular is ignored here.
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGCHLD);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child's pid its group id, so kill(-pid) reaches the child and its
  // descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  // setsid makes the child the leader of a new group as well; asking for
  // setpgid on top would fail, since a session leader cannot change group.
  short group_flag = spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(
      &attr, static_cast<short>(group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  std::vector<std::string> envs = build_env(spec.env, spec.clear_env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn takes non-const char*, so argv is copied, and these strings must outlive the call.
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  std::string exe_s = exe->string();
  int rc = 0;
  {
    Children& c = children();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.ending) {
      rc = -1;
    } else {
      rc = posix_spawn(&pid_, exe_s.c_str(), &fa, &attr, argvp.data(), envp.data());
      if (rc == 0) c.running.insert(pid_);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    // posix_spawn reports errors as positive errno values; -1 marks only the ending case.
    if (rc < 0) throw std::runtime_error(spec.argv[0] + ": not started, the program is ending");
    throw std::runtime_error(spec.argv[0] + ": " + std::strerror(rc));
  }
  // The parent closes the child's ends, so a read of stdout sees end of file once the child and
  // its descendants have closed theirs.
  if (spec.pipe_stdin) {
    close(pin[0]);
    in_ = pin[1];
  }
  if (spec.pipe_stdout) {
    close(pout[1]);
    out_ = pout[0];
  }
  if (spec.pipe_stderr) {
    close(perr[1]);
    err_ = perr[0];
  }
}

// An unreaped child gets half a second's grace in terminate, which also reaps it, before the
// descriptors are closed.
Child::~Child() {
  if (!reaped_ && pid_ > 0) terminate(0.5);
  close_stdin();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void Child::close_stdin() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

std::optional<int> Child::poll() {
  // Returns the shell-style status from exit_status_of, whereas wait returns the raw wait status.
  if (reaped_) return exit_status_of(status_);
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mu);
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    c.running.erase(pid_);
    return exit_status_of(st);
  }
  return std::nullopt;
}

int Child::wait() {
  if (reaped_) return status_;
  // Waits for the end without reaping, then reaps under the lock.
  siginfo_t info{};
  // The first wait holds no lock, so starting and reaping other children is not blocked while this
  // one runs; only the immediate waitpid below holds the lock.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mu);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = st;
  c.running.erase(pid_);
  return st;
}

void Child::terminate(double grace) {
  if (reaped_) return;
  // SIGTERM goes to the whole group, then has_ended is checked every 10 ms until grace runs out.
  kill(-pid_, SIGTERM);
  const double deadline = mono() + grace;
  while (!has_ended(pid_) && mono() < deadline) usleep(10000);
  // The leader is not reaped yet, so the group is still this child's: what
  // is left of it (members that ignore SIGTERM, or outlived the leader) ends here.
  kill(-pid_, SIGKILL);
  wait();
}

// Sets ending, sends SIGTERM to every registered group, polls until every leader has ended or
// grace runs out, then sends SIGKILL to every group still registered. The lock is taken per step
// rather than across the waits, so other threads can keep reaping.
void end_children(double grace) {
  Children& c = children();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.ending = true;
    for (pid_t pid : c.running) kill(-pid, SIGTERM);
  }
  const double deadline = mono() + grace;
  for (;;) {
    bool all_ended = true;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      for (pid_t pid : c.running) all_ended = all_ended && has_ended(pid);
    }
    if (all_ended || mono() >= deadline) break;
    usleep(10000);
  }
  std::lock_guard<std::mutex> lock(c.mu);
  for (pid_t pid : c.running) kill(-pid, SIGKILL);
}

Result run(const std::vector<std::string>& argv, const Options& opts) {
  // A failure to start is returned in res.error, with started left false, rather than thrown.
  Result res;
  Child::Spawn spec;
  spec.argv = argv;
  spec.cwd = opts.cwd;
  spec.env = opts.env;
  spec.clear_env = opts.clear_env;
  spec.pipe_stdin = opts.input.has_value();
  spec.pipe_stdout = true;
  spec.pipe_stderr = !opts.merge_stderr;
  spec.merge_stderr = opts.merge_stderr;
  std::unique_ptr<Child> child;
  try {
    child = std::make_unique<Child>(spec);
  } catch (const std::exception& e) {
    res.error = e.what();
    return res;
  }
  res.started = true;

  int in = child->stdin_fd(), out = child->stdout_fd(), err = child->stderr_fd();
  size_t in_pos = 0;
  const std::string& input = opts.input ? *opts.input : std::string();
  // Non-blocking stdin lets a write take only what the pipe holds, so a child that is not reading
  // cannot stall the loop. Empty input closes stdin at once, so the child sees end of file.
  if (in >= 0) set_nonblock(in);
  if (in >= 0 && input.empty()) child->close_stdin(), in = -1;
  double start = mono();
  char buf[65536];
  while (out >= 0 || err >= 0 || in >= 0) {
    std::vector<pollfd> fds;
    if (in >= 0) fds.push_back({in, POLLOUT, 0});
    if (out >= 0) fds.push_back({out, POLLIN, 0});
    if (err >= 0) fds.push_back({err, POLLIN, 0});
    // The loop wakes at least every 200 ms; with a time-out the wait shrinks to what is left plus
    // 1 ms, so 0.05 s left gives 51 ms.
    int wait_ms = 200;
    if (opts.timeout) {
      double left = *opts.timeout - (mono() - start);
      if (left <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min(left * 1000.0 + 1, 200.0));
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    // EINTR simply loops again; any other poll error ends the loop, and the child is then waited
    // for.
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in) {
        ssize_t w = write(in, input.data() + in_pos, input.size() - in_pos);
        if (w > 0) in_pos += static_cast<size_t>(w);
        // A hard write error, such as EPIPE once the child has closed its input, abandons the rest
        // of the input.
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_pos = input.size();
        if (in_pos >= input.size()) {
          child->close_stdin();
          in = -1;
        }
        continue;
      }
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r > 0) {
        std::string& dst = p.fd == out ? res.out : res.err;
        // Output beyond max_output is still read and then dropped, so the pipe keeps draining and
        // the child never blocks on a full pipe.
        size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
        dst.append(buf, std::min(room, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (p.fd == out)
          out = -1;
        else
          err = -1;
      }
    }
  }
  // On time-out, terminate signals the group and reaps the child; the wait below then returns the
  // stored status.
  if (res.timed_out) {
    child->terminate(opts.grace);
  }
  // This blocks until the child exits, even if it closed its outputs early. A death by signal sets
  // signal instead of exit_code.
  int ws = child->wait();
  if (WIFEXITED(ws))
    res.exit_code = WEXITSTATUS(ws);
  else if (WIFSIGNALED(ws))
    res.signal = WTERMSIG(ws);
  return res;
}

}  // namespace quelm::process
