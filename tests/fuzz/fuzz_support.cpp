#include "fuzz_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quelm::fuzz {

namespace fs = std::filesystem;

const fs::path& sandbox() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quelm-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), pattern);
    fs::path d(pattern);
    fs::create_directories(d / "home");
    fs::create_directories(d / "data");
    fs::create_directories(d / "bin");
    setenv("HOME", (d / "home").c_str(), 1);
    setenv("QUELM_HOME", (d / "data").c_str(), 1);
    setenv("PATH", (d / "bin").c_str(), 1);
    // Registered before any target's own statics are made, so it runs after
    // they are gone (a server stopped, a file closed). The path is copied:
    // this static itself is destroyed before the handler runs.
    static const fs::path* const doomed = new fs::path(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*doomed, ec);
    });
    return d;
  }();
  return dir;
}

MemFile::MemFile() : fd_(memfd_create("quelm-fuzz", 0)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() { ::close(fd_); }

void MemFile::set(const uint8_t* data, size_t size) {
  if (ftruncate(fd_, 0) != 0) throw std::system_error(errno, std::generic_category(), "ftruncate");
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "pwrite");
    done += static_cast<size_t>(n);
  }
}

}  // namespace quelm::fuzz
