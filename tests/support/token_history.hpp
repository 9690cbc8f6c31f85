// Random token histories for holding the token queries that read the sums
// (store/token_sums) to the answers of the queries over the events: events
// whose ids repeat (merged by maximum), projects that arrive with the event,
// before it, after it or change, absent and empty models, sessions and
// projects (and the text "0", which must not pass for an absent one), times
// on and around bucket boundaries down to SQLite's millisecond rounding, and
// changes made straight through SQL (events moved, renamed or deleted,
// metadata changed or deleted).
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quelm/store/db.hpp"
#include "quelm/store/token_sums.hpp"

namespace quelm::testing {

class TokenHistory {
 public:
  TokenHistory(uint64_t seed, double start, double span) : rng_(seed), start_(start), span_(span) {}

  // Writes about `n` rows through upsert_tokens, in batches of up to 12.
  void write(store::Store& st, int n) {
    while (n > 0) {
      const int batch = std::min(n, 1 + pick(12));
      std::vector<store::TokenRow> rows;
      store::MetaMap projects, turns;
      for (int k = 0; k < batch; ++k) {
        store::TokenRow r;
        r.id = "e" + std::to_string(pick(ids_));
        r.ts = time();
        r.provider = pick_of<std::string>({"claude", "claude", "codex", "codex", "other"});
        r.session = maybe({"s1", "s2", "s3", "s4", "", "0"});
        r.model = maybe({"claude-opus-4", "claude-haiku-4", "gpt-5", "", "0"});
        r.input = count();
        r.output = count();
        r.cache_read = count();
        r.cache_write = count();
        r.reasoning = count();
        rows.push_back(r);
        // A project noted with the event, or for another id (before or
        // after its event, or a new value for a stored one).
        if (chance(0.6)) {
          const std::string id = chance(0.7) ? r.id : "e" + std::to_string(pick(ids_));
          if (auto p = maybe({"/p/a", "/p/b", "/p/c", "", "0", "(unknown)"})) projects[id] = *p;
        }
        if (chance(0.3)) turns[r.id] = "t" + std::to_string(pick(5));
      }
      st.upsert_tokens(rows, &projects, &turns);
      n -= batch;
    }
  }

  // Makes `n` changes straight through SQL.
  void scramble(store::Store& st, int n) {
    auto& db = st.conn();
    st.begin();
    for (int k = 0; k < n; ++k) {
      const std::string id = "e" + std::to_string(pick(ids_));
      const std::string other = "e" + std::to_string(pick(ids_));
      switch (pick(9)) {
        case 0: {
          auto s = db.prepare("UPDATE token_events SET ts = ? WHERE id = ?");
          s.bind(1, time()).bind(2, id).run();
          break;
        }
        case 1: {
          auto s = db.prepare("UPDATE token_events SET model = ?, session = ? WHERE id = ?");
          s.bind(1, maybe({"claude-opus-4", "gpt-5", ""})).bind(2, maybe({"s1", "s9", ""}));
          s.bind(3, id).run();
          break;
        }
        case 2: {
          auto s =
              db.prepare("UPDATE token_events SET input = input + ?, provider = ? WHERE id = ?");
          s.bind(1, count()).bind(2, pick_of<std::string>({"claude", "codex"})).bind(3, id).run();
          break;
        }
        case 3: {
          auto s = db.prepare("DELETE FROM token_events WHERE id = ?");
          s.bind(1, id).run();
          break;
        }
        case 4: {
          auto s = db.prepare("DELETE FROM event_meta WHERE id = ?");
          s.bind(1, id).run();
          break;
        }
        case 5: {
          auto s = db.prepare("UPDATE event_meta SET project = ? WHERE id = ?");
          s.bind(1, maybe({"/p/a", "/p/d", ""})).bind(2, id).run();
          break;
        }
        case 6: {
          auto s = db.prepare("UPDATE OR IGNORE event_meta SET id = ? WHERE id = ?");
          s.bind(1, other).bind(2, id).run();
          break;
        }
        case 7: {
          auto s = db.prepare("UPDATE OR IGNORE token_events SET id = ? WHERE id = ?");
          s.bind(1, other).bind(2, id).run();
          break;
        }
        default: {
          auto s = db.prepare(
              "INSERT INTO event_meta (id, project) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET "
              "project = excluded.project");
          s.bind(1, id).bind(2, maybe({"/p/a", "/p/e"})).run();
          break;
        }
      }
    }
  }

  // Starts of spans worth asking about: bucket boundaries among the events,
  // each exactly, around SQLite's rounding to milliseconds and a second away,
  // and times before and after every event.
  std::vector<double> edges() {
    std::vector<double> out = {start_ - 86400, start_, start_ + span_ / 2, start_ + span_ + 86400};
    for (int k = 0; k < 12; ++k) {
      const double b = boundary();
      for (double d : {0.0, -0.0006, -0.0005, -0.0004, 0.0004, 0.0005, -1.0, 1.0, 450.0})
        out.push_back(b + d);
    }
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  template <typename T>
  T pick_of(std::initializer_list<T> v) {
    return *(v.begin() + pick(static_cast<int>(v.size())));
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // One of the texts, or absent (one time in five).
  std::optional<std::string> maybe(std::initializer_list<const char*> v) {
    if (chance(0.2)) return std::nullopt;
    return std::string(pick_of(v));
  }
  int64_t count() { return chance(0.1) ? -pick(50) : pick(1'000'000); }
  double boundary() {
    const double b = std::floor((start_ + std::uniform_real_distribution<double>(0, span_)(rng_)) /
                                store::TOKEN_BUCKET_S);
    return b * store::TOKEN_BUCKET_S;
  }
  double time() {
    if (chance(0.3)) {
      // On or next to a bucket boundary, within SQLite's rounding or not.
      return boundary() + pick_of({0.0, -0.0006, -0.0005, -0.0004, 0.0004, 0.0005, -0.001, 0.999});
    }
    return start_ + std::uniform_real_distribution<double>(0, span_)(rng_);
  }

  std::mt19937_64 rng_;
  double start_, span_;
  const int ids_ = 400;
};

// Empty when token_sums holds exactly what adding up the events gives (and
// zeros in sums left without events), else a row that differs.
inline std::string sums_mismatch(store::Db& db) {
  const std::string fresh =
      "SELECT " + store::token_bucket_sql("t.ts") +
      " AS bucket, t.provider AS provider, coalesce(t.model, 0) AS model, coalesce(m.project, 0) "
      "AS project, coalesce(t.session, 0) AS session, count(*) AS n, sum(t.input) AS input, "
      "sum(t.output), sum(t.cache_read), sum(t.cache_write), sum(t.reasoning) FROM token_events t "
      "LEFT JOIN event_meta m ON m.id = t.id GROUP BY 1, 2, 3, 4, 5";
  // A sum left without events must hold nothing.
  const std::string emptied =
      "SELECT * FROM token_sums WHERE n = 0 AND (input, output, cache_read, cache_write, "
      "reasoning) <> (0, 0, 0, 0, 0)";
  for (const std::string& q : {"SELECT * FROM token_sums WHERE n <> 0 EXCEPT " + fresh,
                               fresh + " EXCEPT SELECT * FROM token_sums", emptied}) {
    auto s = db.prepare(
        "SELECT bucket, provider, quote(model), quote(project), quote(session), n, "
        "input FROM (" +
        q + ") LIMIT 1");
    if (s.step()) {
      std::string row;
      for (int c = 0; c < 7; ++c) row += (c ? " | " : "") + s.col_opt_text(c).value_or("NULL");
      return row;
    }
  }
  return "";
}

// A read-only copy of the store without its sums (so that every token query
// reads the events), written to `path`.
inline void copy_without_sums(store::Store& st, const std::filesystem::path& path) {
  st.commit();
  std::filesystem::remove(path);
  auto s = st.conn().prepare("VACUUM INTO ?");
  s.bind(1, path.string()).run();
  store::Db copy(path.string(), store::Db::Mode::ReadWriteCreate);
  copy.exec("DROP TABLE token_sums");
}

}  // namespace quelm::testing
