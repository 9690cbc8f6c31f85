/*
 * Implements the shared test helpers: scratch folders that clean up after themselves, environment
 * overrides undone on destruction, small file read and write helpers, a fork-based check for
 * running out of file-size room, text matching, and the Sandbox runner. A Sandbox owns a TempDir,
 * and run() builds the program's command line and environment from it before handing off to
 * process::run.
 */
#include "testing.hpp"

#include <fnmatch.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quelm::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quelm-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

// Errors go to `ec` and are ignored, so a destructor never throws even when the folder is already
// gone.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that tests took away so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only folders get owner rwx added back, which is what remove_all needs to list and unlink
    // their entries.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // Only the first value seen for a key is saved, so a key listed twice is restored to its value
    // from before the guard, not to the guard's first setting.
    if (!saved_.count(k)) saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
}

EnvGuard::~EnvGuard() {
  for (const auto& [k, v] : saved_) {
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

void append_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void set_mtime(const fs::path& p, double ts) {
  struct utimbuf u;
  // The fraction is truncated, so 1700000000.9 stores 1700000000.
  u.actime = static_cast<time_t>(ts);
  u.modtime = static_cast<time_t>(ts);
  utime(p.c_str(), &u);
}

std::string quelm_bin() { return QUELM_BIN; }
std::string fakes_dir() { return QUELM_FAKES_DIR; }

std::vector<Json> recorded_calls(const fs::path& log) {
  std::vector<Json> out;
  std::ifstream f(log);
  for (std::string line; std::getline(f, line);) {
    auto j = json::parse(line);
    if (!j) throw std::runtime_error("not a JSON line in " + log.string() + ": " + line);
    out.push_back(std::move(*j));
  }
  return out;
}

// SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of killing the child.
// Exit codes: 0 means fn threw std::system_error, 1 means it returned normally, 2 means it threw
// anything else. Only 0 yields true, and so does a child that was killed by a signal.
bool fails_past_size_limit(std::uint64_t limit, const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    int code = 1;
    try {
      fn();
    } catch (const std::system_error&) {
      code = 0;
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool like(const std::string& text, const std::string& pattern) {
  // With no flags, "*" and "?" also match "/" and a leading dot, and a backslash escapes the next
  // character.
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // std::getline drops each "\n" and a trailing one adds no empty line: "a\nb" and "a\nb\n" both
  // give {"a","b"}, and "" gives none.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Sandbox::Sandbox() {
  // home and data are sibling folders inside the TempDir.
  fs::create_directories(home());
  fs::create_directories(data());
}

process::Result Sandbox::run(const std::vector<std::string>& args,
                             const std::optional<std::string>& input,
                             const std::map<std::string, std::optional<std::string>>& env) const {
  // The command line is the launcher words, then the binary, then `args`.
  std::vector<std::string> argv = launcher;
  argv.push_back(quelm_bin());
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options o;
  o.input = input;
  o.timeout = 120;
  o.env["HOME"] = home().string();
  o.env["QUELM_HOME"] = data().string();
  o.env["XDG_DATA_HOME"] = std::nullopt;
  o.env["XDG_CONFIG_HOME"] = std::nullopt;  // user units go under the sandbox's HOME
  o.env["PATH"] =
      fakes_dir() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // Caller entries are applied last, so they replace any default above, PATH included.
  for (const auto& [k, v] : env) o.env[k] = v;
  return process::run(argv, o);
}

}  // namespace quelm::testing
