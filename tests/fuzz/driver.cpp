// A standalone runner for the fuzz targets where libFuzzer is not linked
// (the GCC builds of the test suite): runs every input file given (seed and
// kept regression inputs; folders are read recursively), then, for a given
// time, random mutations of them: bit flips, random bytes, inserted,
// deleted, repeated and truncated stretches, and pieces spliced in from
// other inputs. Unlike libFuzzer it does not follow coverage; it keeps the
// targets' checks and the sanitizers running on fresh inputs in every test
// run. scripts/fuzz runs the same targets under libFuzzer.
//
//   <target> [--runs N] [--seconds S] [--seed N] [--max-len N] PATH...
//
// --runs gives the number of mutated inputs: the same inputs on every run
// and machine (the mutations follow the seed alone), as a test suite needs.
// --seconds bounds the time instead (or as well).
//
// An input that crashes the target is written to the working folder as
// crash-<target>-<hash> before the process dies, so it can be kept as a
// regression input. Files whose names start with a dot are not inputs.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The input being run, kept where the death handlers can reach it without
// allocating.
const Bytes* current = nullptr;
char crash_name[256] = "crash-input";

void save_current() {
  if (!current) return;
  int fd = ::open(crash_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < current->size()) {
    ssize_t n = ::write(fd, current->data() + done, current->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  const char msg[] = "\nfuzz driver: the crashing input is in ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, crash_name, std::strlen(crash_name));
  (void)!::write(2, "\n", 1);
}

void on_signal(int sig) {
  save_current();
  signal(sig, SIG_DFL);
  raise(sig);
}

void run(const Bytes& input) {
  current = &input;
  // The FNV-1a hash of the input names its crash file.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : input) h = (h ^ b) * 1099511628211ull;
  std::snprintf(crash_name + std::strlen("crash-"), sizeof crash_name - std::strlen("crash-"),
                "%s-%016llx", program_invocation_short_name, static_cast<unsigned long long>(h));
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current = nullptr;
}

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  Bytes mutate(const std::vector<Bytes>& corpus) {
    Bytes b = corpus.empty() ? Bytes{} : corpus[below(corpus.size())];
    const size_t steps = 1 + below(4);
    for (size_t i = 0; i < steps; ++i) step(b, corpus);
    if (b.size() > max_len_) b.resize(max_len_);
    return b;
  }

 private:
  size_t below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }
  uint8_t byte() {
    // Bytes that mean something to the formats: JSON punctuation, line and
    // header ends, digits, signs and the high bytes of broken UTF-8.
    static const char special[] = "{}[]\",:\\\r\n 0123456789-+.eE%&=?/\x80\xbf\xc3\xff";
    return below(2) ? static_cast<uint8_t>(special[below(sizeof special - 1)])
                    : static_cast<uint8_t>(below(256));
  }
  void step(Bytes& b, const std::vector<Bytes>& corpus) {
    switch (below(7)) {
      case 0:  // flip a bit
        if (!b.empty()) b[below(b.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // set a byte
        if (!b.empty()) b[below(b.size())] = byte();
        break;
      case 2: {  // insert a few bytes
        const size_t at = below(b.size() + 1), n = 1 + below(8);
        for (size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<ptrdiff_t>(at), byte());
        break;
      }
      case 3:  // delete a stretch
        if (!b.empty()) {
          const size_t at = below(b.size()), n = 1 + below(std::min<size_t>(b.size() - at, 64));
          b.erase(b.begin() + static_cast<ptrdiff_t>(at),
                  b.begin() + static_cast<ptrdiff_t>(at + n));
        }
        break;
      case 4:  // repeat a stretch
        if (!b.empty() && b.size() < max_len_) {
          const size_t at = below(b.size()), n = 1 + below(std::min<size_t>(b.size() - at, 256));
          const Bytes piece(b.begin() + static_cast<ptrdiff_t>(at),
                            b.begin() + static_cast<ptrdiff_t>(at + n));
          const size_t times = 1 + below(16);
          for (size_t i = 0; i < times && b.size() + piece.size() <= max_len_; ++i)
            b.insert(b.begin() + static_cast<ptrdiff_t>(at), piece.begin(), piece.end());
        }
        break;
      case 5:  // splice in a piece of another input
        if (!corpus.empty()) {
          const Bytes& o = corpus[below(corpus.size())];
          if (o.empty()) break;
          const size_t from = below(o.size()),
                       n = 1 + below(std::min<size_t>(o.size() - from, 512));
          b.insert(b.begin() + static_cast<ptrdiff_t>(below(b.size() + 1)),
                   o.begin() + static_cast<ptrdiff_t>(from),
                   o.begin() + static_cast<ptrdiff_t>(from + n));
        }
        break;
      default:  // cut the end
        if (!b.empty()) b.resize(below(b.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  size_t max_runs = 0;
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--seconds" || a == "--runs" || a == "--seed" || a == "--max-len") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--seconds") seconds = std::strtod(v, nullptr);
      if (a == "--runs") max_runs = std::strtoull(v, nullptr, 10);
      if (a == "--seed") seed = std::strtoull(v, nullptr, 10);
      if (a == "--max-len") max_len = std::strtoull(v, nullptr, 10);
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "usage: %s [--runs N] [--seconds S] [--seed N] [--max-len N] PATH...\n",
                   argv[0]);
      return 2;
    } else {
      paths.emplace_back(a);
    }
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  __sanitizer_set_death_callback(save_current);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, on_signal);

  std::vector<Bytes> corpus;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> found;
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
          found.push_back(e.path());
      std::sort(found.begin(), found.end());
      for (const auto& f : found) corpus.push_back(read_all(f));
    } else if (fs::is_regular_file(p, ec)) {
      corpus.push_back(read_all(p));
    } else {
      std::fprintf(stderr, "%s: no such input file or folder\n", p.c_str());
      return 2;
    }
  }
  for (const Bytes& b : corpus) run(b);
  std::fprintf(stderr, "%s: %zu inputs ran\n", program_invocation_short_name, corpus.size());

  if (seconds > 0 || max_runs > 0) {
    Mutator m(seed, max_len);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    size_t runs = 0;
    while ((max_runs == 0 || runs < max_runs) &&
           (seconds <= 0 || std::chrono::steady_clock::now() < until)) {
      run(m.mutate(corpus));
      ++runs;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%s: %zu mutated inputs ran in %.1f s (seed %llu)\n",
                 program_invocation_short_name, runs, took.count(),
                 static_cast<unsigned long long>(seed));
  }
  return 0;
}
