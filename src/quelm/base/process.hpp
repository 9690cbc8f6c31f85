// Child processes: every outside program quelm runs goes through here.
//
// Children start in a new process group with only stdin/stdout/stderr open,
// are found on PATH (or run by path), and are stopped by signalling their
// group: SIGTERM first, SIGKILL after a grace period. A group is never
// signalled after its leader has been reaped: every child is reaped under one
// process-wide lock, which also guards the list of children still running,
// so that end_children() can stop them all when the program ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quelm::process {

struct Options {
  std::optional<std::string> input;          // bytes for stdin; absent: /dev/null
  std::optional<double> timeout;             // seconds; absent: wait forever
  double grace = 2.0;                        // seconds between SIGTERM and SIGKILL
  std::optional<std::filesystem::path> cwd;  // working folder of the child
  // Environment changes on top of this process's environment: a value sets
  // the variable, an absent value removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;                        // start from an empty environment
  bool merge_stderr = false;                     // stderr into the stdout pipe
  size_t max_output = size_t{64} * 1024 * 1024;  // bytes kept per stream
};

struct Result {
  bool started = false;          // false: the program could not be run
  std::string error;             // why it could not be run
  std::optional<int> exit_code;  // absent when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return started && !timed_out && exit_code && *exit_code == 0; }
};

// Runs argv[0] (a path, or a name looked up on PATH) to completion.
Result run(const std::vector<std::string>& argv, const Options& opts = {});

// Full path of an executable regular file called `name` on `path_var`
// (default: $PATH), or absent. A name containing "/" is checked as is.
std::optional<std::filesystem::path> which(const std::string& name,
                                           std::optional<std::string> path_var = std::nullopt);
bool is_executable_file(const std::filesystem::path& p);

// A running child with pipes, for conversations (reading lines as they come).
class Child {
 public:
  struct Spawn {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    bool pipe_stderr = false;   // false: stderr goes to /dev/null unless a file is given
    bool merge_stderr = false;  // stderr into the stdout pipe
    std::optional<std::filesystem::path> stdout_file;  // append stdout+stderr to this file
    std::optional<std::filesystem::path> stdin_file;   // read stdin from this file
    // Start a new session (detached from the terminal) instead of only a new
    // process group; the child still leads its own group.
    bool new_session = false;
  };
  // Throws std::runtime_error when the program cannot be started.
  explicit Child(const Spawn& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  // Non-blocking check; the exit status once the child has ended.
  std::optional<int> poll();
  // Waits for the end; returns the raw wait status.
  int wait();
  bool reaped() const { return reaped_; }
  // The owner gives up on the child: SIGTERM to its group; once the child
  // has ended, or after `grace` seconds, SIGKILL to what is left of the
  // group; then reaps the child.
  void terminate(double grace = 2.0);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// For the end of the program: no child starts any more (a Child cannot be
// made, run() reports "not started"), every child still running gets SIGTERM
// to its group, and SIGKILL to the group once it has ended or after `grace`
// seconds. The children stay unreaped for their owners; the call returns
// when the signals are sent. From any thread.
void end_children(double grace);

// Exit status as a number for a raw wait status (128+signal when signalled).
int exit_status_of(int wait_status);

}  // namespace quelm::process
