// storecheck: compares the token events in a quelm store with the totals that
// loggen expected for the logs it wrote.
//
//   storecheck --db PATH --expected FILE [--events FILE]
//
// For each provider it counts the events, sums the five counters and forms
// the same order-independent digest as loggen (over id, model, time in
// milliseconds and counters); it also checks that every file has an offset
// row and that the offsets add up to the bytes written. With --events (the
// per-event file loggen wrote) a mismatch is traced to the events that are
// missing, unexpected or different. Exit status 0 when everything matches,
// 1 when something differs, 2 on a usage or read error.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>

#include "quelm/base/json.hpp"
#include "quelm/store/db.hpp"

namespace {

uint64_t fnv(std::string_view s, uint64_t h = 1469598103934665603ULL) {
  for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ULL;
  return h;
}

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::string hex64(uint64_t v) {
  char b[20];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

const char* FIELDS[] = {"events", "input", "output", "cache_read", "cache_write", "reasoning"};

struct Totals {
  int64_t v[6] = {0, 0, 0, 0, 0, 0};  // in the order of FIELDS
  uint64_t digest = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: storecheck --db PATH --expected FILE [--events FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string db_path, expected_path, events_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--db")
      db_path = v;
    else if (a == "--expected")
      expected_path = v;
    else if (a == "--events")
      events_path = v;
    else
      usage();
  }
  if (db_path.empty() || expected_path.empty() || argc % 2 == 0) usage();

  quelm::Json expected;
  {
    std::ifstream in(expected_path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = quelm::json::parse(ss.str());
    if (!j || !j->is_object()) {
      std::fprintf(stderr, "storecheck: cannot read %s\n", expected_path.c_str());
      return 2;
    }
    expected = std::move(*j);
  }

  try {
    quelm::store::Store st(db_path, quelm::store::Access::ReadOnly);
    auto& db = st.conn();

    // id -> the line loggen writes for it, kept only when tracing events.
    std::unordered_map<std::string, std::string> stored;
    const bool trace = !events_path.empty();
    std::map<std::string, Totals> got;
    {
      auto s = db.prepare(
          "SELECT id, provider, coalesce(model, ''), ts, input, output, cache_read, cache_write, "
          "reasoning "
          "FROM token_events");
      while (s.step()) {
        std::string id = s.col_text(0);
        std::string line =
            id + "\t" + s.col_text(2) + "\t" + std::to_string(std::llround(s.col_double(3) * 1000));
        Totals& t = got[s.col_text(1)];
        t.v[0] += 1;
        for (int c = 0; c < 5; ++c) {
          int64_t n = s.col_int(4 + c);
          t.v[1 + c] += n;
          line += "\t" + std::to_string(n);
        }
        t.digest += mix(fnv(line));
        if (trace) stored.emplace(std::move(id), std::move(line));
      }
    }
    int64_t offset_rows = 0, offset_bytes = 0, limit_rows = 0, credit_rows = 0;
    {
      auto s = db.prepare("SELECT count(*), coalesce(sum(offset), 0) FROM file_offsets");
      if (s.step()) {
        offset_rows = s.col_int(0);
        offset_bytes = s.col_int(1);
      }
      auto l = db.prepare("SELECT count(*) FROM limit_samples WHERE provider = 'codex'");
      if (l.step()) limit_rows = l.col_int(0);
      auto c = db.prepare("SELECT count(*) FROM credit_samples WHERE provider = 'codex'");
      if (c.step()) credit_rows = c.col_int(0);
    }

    bool ok = true;
    std::printf("%-8s %-12s %20s %20s\n", "provider", "field", "expected", "in store");
    for (const char* prov : {"claude", "codex"}) {
      const quelm::Json& e = quelm::json::get(expected, prov);
      const Totals& t = got[prov];
      for (int k = 0; k < 6; ++k) {
        int64_t want = quelm::json::get(e, FIELDS[k]).is_number()
                           ? quelm::json::get(e, FIELDS[k]).get<int64_t>()
                           : -1;
        bool same = want == t.v[k];
        ok = ok && same;
        std::printf("%-8s %-12s %20lld %20lld%s\n", prov, FIELDS[k], static_cast<long long>(want),
                    static_cast<long long>(t.v[k]), same ? "" : "   <-- DIFFERS");
      }
      std::string want = quelm::json::get(e, "digest").is_string()
                             ? quelm::json::get(e, "digest").get<std::string>()
                             : "";
      bool same = want == hex64(t.digest);
      ok = ok && same;
      std::printf("%-8s %-12s %20s %20s%s\n", prov, "digest", want.c_str(), hex64(t.digest).c_str(),
                  same ? "" : "   <-- DIFFERS");
    }
    for (const auto& [prov, t] : got) {
      if (prov != "claude" && prov != "codex") {
        ok = false;
        std::printf("unexpected provider %s with %lld events\n", prov.c_str(),
                    static_cast<long long>(t.v[0]));
      }
    }
    auto check = [&](const char* what, int64_t want, int64_t have) {
      bool same = want == have;
      ok = ok && same;
      std::printf("%-21s %20lld %20lld%s\n", what, static_cast<long long>(want),
                  static_cast<long long>(have), same ? "" : "   <-- DIFFERS");
    };
    check("files (offset rows)", quelm::json::get(expected, "files").get<int64_t>(), offset_rows);
    check("bytes (sum of offsets)", quelm::json::get(expected, "bytes").get<int64_t>(),
          offset_bytes);
    // Readings go through the stale-echo filter and thinning, so only their
    // presence is checked.
    std::printf("codex limit samples: %lld, credit samples: %lld\n",
                static_cast<long long>(limit_rows), static_cast<long long>(credit_rows));
    if (limit_rows == 0 || credit_rows == 0) {
      ok = false;
      std::printf("no Codex quota or credit readings were stored   <-- DIFFERS\n");
    }

    if (!ok && trace) {
      std::ifstream in(events_path);
      std::string line;
      int missing = 0, differ = 0, shown = 0;
      while (std::getline(in, line)) {
        std::string id = line.substr(0, line.find('\t'));
        auto it = stored.find(id);
        if (it == stored.end()) {
          ++missing;
          if (shown++ < 20) std::printf("missing:    %s\n", line.c_str());
          continue;
        }
        if (it->second != line) {
          ++differ;
          if (shown++ < 20)
            std::printf("expected:   %s\nin store:   %s\n", line.c_str(), it->second.c_str());
        }
        stored.erase(it);
      }
      for (const auto& [id, l] : stored)
        if (shown++ < 40) std::printf("unexpected: %s\n", l.c_str());
      std::printf("events missing: %d, different: %d, unexpected: %zu\n", missing, differ,
                  stored.size());
    }
    std::printf("%s\n", ok ? "store matches the generated logs"
                           : "STORE DOES NOT MATCH THE GENERATED LOGS");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storecheck: %s\n", e.what());
    return 2;
  }
}
