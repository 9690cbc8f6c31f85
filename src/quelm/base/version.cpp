/*
 * Works out the version label once per process. A compiled-in build record with a numeric build
 * marks a packaged build. Otherwise git is asked about the source tree for the commit count, the
 * short hash and the dirty state. compute() takes the git runner as a parameter, and info() caches
 * its result behind call_once, so the git queries run at most once.
 */
#include "quelm/base/version.hpp"

#include <mutex>
#include <vector>

#include "quelm/base/process.hpp"
#include "quelm/base/text.hpp"

#if defined(QUELM_HAVE_BUILD_RECORD)
#include "quelm_build_record.h"
#endif

namespace quelm::version {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<BuildRecord> compiled_record() {
#if defined(QUELM_HAVE_BUILD_RECORD)
  BuildRecord r;
  r.build = QUELM_BUILD_RECORD_BUILD;
  r.commit = QUELM_BUILD_RECORD_COMMIT;
  r.dirty = QUELM_BUILD_RECORD_DIRTY;
  std::string built = QUELM_BUILD_RECORD_BUILT;
  if (!built.empty()) r.built = built;
  return r;
#else
  return std::nullopt;
#endif
}

}  // namespace

std::string make_label(const Info& i) {
  std::vector<std::string> parts;
  // e.g. version "1.4", package build 12 and dirty commit abc1234 give "1.4 (build 12,
  // abc1234+dirty)"; with no build, no commit and source "package", just "1.4".
  if (i.build) {
    parts.push_back((i.source == "package" ? "build " : "dev build ") + std::to_string(*i.build));
  } else if (i.source != "package") {
    parts.push_back("dev");
  }
  if (i.commit) parts.push_back(*i.commit + (i.dirty ? "+dirty" : ""));
  if (parts.empty()) return i.version;
  std::string joined;
  for (size_t k = 0; k < parts.size(); ++k) joined += (k ? ", " : "") + parts[k];
  return i.version + " (" + joined + ")";
}

Info compute(const std::optional<BuildRecord>& record, const GitRunner& git) {
  Info i;
  // The record counts only when its trimmed build is all digits; stoll can still throw on a number
  // too large, and then a fresh Info goes down the git path.
  if (record && all_digits(text::trim(record->build))) {
    try {
      i.build = std::stoll(text::trim(record->build));
      if (!record->commit.empty()) i.commit = record->commit;
      i.dirty = record->dirty;
      i.built = record->built;
      i.source = "package";
      i.label = make_label(i);
      return i;
    } catch (const std::exception&) {
      i = Info{};
    }
  }
  // Each git query stands alone: a failed query leaves its field unset without stopping the
  // others.
  if (auto n = git({"rev-list", "--count", "HEAD"}); n && all_digits(*n)) {
    try {
      i.build = std::stoll(*n);
    } catch (const std::exception&) {
    }
  }
  if (auto c = git({"rev-parse", "--short=7", "HEAD"}); c && !c->empty()) i.commit = *c;
  if (auto s = git({"status", "--porcelain"})) i.dirty = !s->empty();
  // The source is "git" only when a commit hash was found.
  i.source = i.commit ? "git" : "unknown";
  i.label = make_label(i);
  return i;
}

Info info() {
  static std::once_flag once;
  static Info cached;
  std::call_once(once, [] {
    GitRunner git = [](const std::vector<std::string>& args) -> std::optional<std::string> {
      std::vector<std::string> argv{"git", "-C", QUELM_SOURCE_DIR};
      argv.insert(argv.end(), args.begin(), args.end());
      process::Options o;
      o.timeout = 5.0;
      o.grace = 0.5;
      auto r = process::run(argv, o);
      // A failure to start, a non-zero exit or a timeout counts as no answer. The output is
      // trimmed, so a bare trailing line feed does not make the tree look dirty.
      if (!r.ok()) return std::nullopt;
      return text::trim(r.out);
    };
    cached = compute(compiled_record(), git);
  });
  return cached;
}

std::string label() { return info().label; }

}  // namespace quelm::version
