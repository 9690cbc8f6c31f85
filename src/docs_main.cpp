// quelm_docs: writes the shell completions and the manual page of quelm from
// its command table. Run by the build:
//   quelm_docs OUTDIR MANDIR VERSION
// OUTDIR receives the files at the places they take under /usr/share
// (bash-completion/completions/quelm, zsh/vendor-completions/_quelm,
// fish/vendor_completions.d/quelm.fish, man/man1/quelm.1); MANDIR holds the
// manual's hand-written parts, head.roff and tail.roff.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quelm/cli/docs.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: quelm_docs OUTDIR MANDIR VERSION\n";
    return 2;
  }
  try {
    const fs::path out = argv[1], man = argv[2];
    const std::string version = argv[3];
    namespace docs = quelm::cli::docs;
    const docs::CommandDoc top = docs::describe();
    std::string head = read(man / "head.roff");
    for (size_t at; (at = head.find("@VERSION@")) != std::string::npos;)
      head.replace(at, 9, version);
    write(out / "bash-completion/completions/quelm", docs::bash_completion(top));
    write(out / "zsh/vendor-completions/_quelm", docs::zsh_completion(top));
    write(out / "fish/vendor_completions.d/quelm.fish", docs::fish_completion(top));
    write(out / "man/man1/quelm.1", docs::manual(top, head, read(man / "tail.roff")));
  } catch (const std::exception& e) {
    std::cerr << "quelm_docs: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
