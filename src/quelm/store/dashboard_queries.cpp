#include "quelm/store/dashboard_queries.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "quelm/store/token_sums.hpp"

namespace quelm::store {

namespace {

const char* label_format(bool by_hour) { return by_hour ? "%Y-%m-%d %H:00" : "%Y-%m-%d"; }

// The last whole second SQLite's date functions convert with the C library's
// local time as it is; later (and earlier) years are mapped onto others.
constexpr int64_t LOCALTIME_UNTIL = 2147385600;

// The local labels of the buckets of the sums, as SQLite's
// strftime(fmt, t, 'unixepoch', 'localtime') writes them for each second t
// of the bucket, or absent for a bucket whose seconds do not all carry the
// same label. A bucket's seconds carry one label when the offset from UTC is
// the same at its first and last second (then it is the same between) and
// both seconds carry it. SQLite takes local time from localtime(), which
// follows TZ on every call; localtime_r follows it after tzset().
class BucketLabels {
 public:
  BucketLabels(Store& st, bool by_hour) : st_(st), by_hour_(by_hour) { tzset(); }

  std::optional<std::string> operator()(int64_t bucket) {
    auto it = memo_.find(bucket);
    if (it != memo_.end()) return it->second;
    return memo_.emplace(bucket, label(bucket)).first->second;
  }

 private:
  std::optional<std::string> label(int64_t bucket) {
    if (bucket < 1 || bucket > (LOCALTIME_UNTIL - TOKEN_BUCKET_S) / TOKEN_BUCKET_S)
      return label_by_sqlite(bucket);
    const time_t first = static_cast<time_t>(bucket * TOKEN_BUCKET_S);
    const time_t last = first + TOKEN_BUCKET_S - 1;
    std::tm a{}, b{};
    if (!localtime_r(&first, &a) || !localtime_r(&last, &b)) return std::nullopt;
    std::string la = format(a), lb = format(b);
    if (a.tm_gmtoff != b.tm_gmtoff || la != lb) return std::nullopt;
    return la;
  }

  // As SQLite's %Y-%m-%d (%H:00) of the same local time.
  std::string format(const std::tm& t) const {
    char buf[48];
    if (by_hour_)
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:00", t.tm_year + 1900, t.tm_mon + 1,
                    t.tm_mday, t.tm_hour);
    else
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
  }

  // Buckets before 1970 (whose seconds differ) are refused; after 2038 SQLite
  // itself tells.
  std::optional<std::string> label_by_sqlite(int64_t bucket) {
    if (bucket < 1) return std::nullopt;
    auto s = st_.conn().prepare(
        std::string("SELECT strftime(?1, ?2, 'unixepoch', 'localtime'), strftime(?1, ?3, "
                    "'unixepoch', 'localtime'), unixepoch(?3, 'unixepoch', 'localtime') - "
                    "unixepoch(?2, 'unixepoch', 'localtime')"));
    s.bind(1, label_format(by_hour_))
        .bind(2, bucket * TOKEN_BUCKET_S)
        .bind(3, bucket * TOKEN_BUCKET_S + TOKEN_BUCKET_S - 1);
    if (!s.step() || s.is_null(0) || s.is_null(1) || s.is_null(2)) return std::nullopt;
    if (s.col_text(0) != s.col_text(1) || s.col_int(2) != TOKEN_BUCKET_S - 1) return std::nullopt;
    return s.col_text(0);
  }

  Store& st_;
  bool by_hour_;
  std::unordered_map<int64_t, std::optional<std::string>> memo_;
};

// Sums of one (label, provider, model), kept exact; absent models first and
// texts in SQLite's binary order (that of std::string), as GROUP BY gives them.
using BucketKey = std::tuple<std::string, std::string, std::optional<std::string>>;
struct Counts {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

// Adds the rows of `q` (label or bucket, provider, model, input, output,
// cache_read, cache_write) to `out`; false at a floating-point sum, a sum
// beyond 64 bits, or a bucket without one label.
bool add_rows(Stmt& q, std::map<BucketKey, Counts>& out, BucketLabels* labels) {
  while (q.step()) {
    for (int c = 3; c <= 6; ++c)
      if (q.is_real(c)) return false;
    std::string label;
    if (labels) {
      auto l = (*labels)(q.col_int(0));
      if (!l) return false;
      label = std::move(*l);
    } else {
      label = q.col_text(0);
    }
    Counts& c = out[BucketKey(std::move(label), q.col_text(1), q.col_opt_text(2))];
    if (__builtin_add_overflow(c.input, q.col_int(3), &c.input) ||
        __builtin_add_overflow(c.output, q.col_int(4), &c.output) ||
        __builtin_add_overflow(c.cache_read, q.col_int(5), &c.cache_read) ||
        __builtin_add_overflow(c.cache_write, q.col_int(6), &c.cache_write))
      return false;
  }
  return true;
}

// token_sums_by_bucket from the sums: whole buckets summed by the database
// and labelled here (one local-time conversion per bucket instead of one per
// row), the edge bucket's events labelled by SQLite. Absent when the sums
// cannot give the answer of the events.
std::optional<std::vector<TokenBucketSum>> buckets_from_sums(Store& st, double since,
                                                             bool by_hour) {
  std::map<BucketKey, Counts> sums;
  BucketLabels labels(st, by_hour);
  {
    auto q = st.conn().prepare(
        "SELECT bucket, provider, NULLIF(model, 0), SUM(input), SUM(output), SUM(cache_read), "
        "SUM(cache_write) FROM token_sums WHERE bucket > " +
        token_bucket_sql("?1") + " AND n > 0 GROUP BY bucket, provider, model");
    q.bind(1, since);
    if (!add_rows(q, sums, &labels)) return std::nullopt;
  }
  {
    auto q = st.conn().prepare(
        std::string("SELECT strftime('") + label_format(by_hour) +
        "', time, 'unixepoch', 'localtime'), provider, model, SUM(input), SUM(output), "
        "SUM(cache_read), SUM(cache_write) FROM (" +
        token_edge_rows_sql(
            {"time", "provider", "model", "input", "output", "cache_read", "cache_write"}, false) +
        ") GROUP BY 1, 2, 3");
    q.bind(1, since);
    if (!add_rows(q, sums, nullptr)) return std::nullopt;
  }
  std::vector<TokenBucketSum> out;
  out.reserve(sums.size());
  for (auto& [key, c] : sums) {
    TokenBucketSum s;
    s.bucket = std::get<0>(key);
    s.provider = std::get<1>(key);
    s.model = std::get<2>(key);
    s.input = static_cast<double>(c.input);
    s.output = static_cast<double>(c.output);
    s.cache_read = static_cast<double>(c.cache_read);
    s.cache_write = static_cast<double>(c.cache_write);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::vector<TokenBucketSum> token_sums_by_bucket(Store& st, double since, bool by_hour) {
  if (token_sums_serve(st.conn(), since)) {
    if (auto out = buckets_from_sums(st, since, by_hour)) return std::move(*out);
  }
  auto q = st.conn().prepare(
      std::string("SELECT strftime('") + label_format(by_hour) +
      "', ts, 'unixepoch', 'localtime') AS b, provider, model, SUM(input), SUM(output), "
      "SUM(cache_read), SUM(cache_write) FROM token_events WHERE ts >= ? "
      "GROUP BY b, provider, model ORDER BY b, provider");
  q.bind(1, since);
  std::vector<TokenBucketSum> out;
  while (q.step()) {
    TokenBucketSum s;
    s.bucket = q.col_text(0);
    s.provider = q.col_text(1);
    if (!q.is_null(2)) s.model = q.col_text(2);
    s.input = q.col_double(3);
    s.output = q.col_double(4);
    s.cache_read = q.col_double(5);
    s.cache_write = q.col_double(6);
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// top_projects_by_tokens from the sums, grouped here. The groups come in the
// order of SQLite's GROUP BY (provider, project); the query over the events
// orders them by total with a LIMIT, which SQLite does with an index whose
// key ends in the rows' sequence number, so equal totals keep that order: a
// stable sort. Absent when a total read as a floating-point number or left
// 64 bits.
std::optional<std::vector<ProjectTokens>> projects_from_sums(Store& st, double since) {
  auto q = st.conn().prepare(
      "SELECT provider, COALESCE(project, '(unknown)'), session, input + cache_read + "
      "cache_write + output FROM (" +
      token_rows_since_sql(
          {"provider", "project", "session", "input", "cache_read", "cache_write", "output"},
          false) +
      ")");
  q.bind(1, since);
  struct Group {
    int64_t total = 0;
    std::set<std::string> sessions;  // COUNT(DISTINCT) leaves nulls out
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  while (q.step()) {
    if (q.is_real(3)) return std::nullopt;
    Group& g = groups[{q.col_text(0), q.col_text(1)}];
    if (__builtin_add_overflow(g.total, q.col_int(3), &g.total)) return std::nullopt;
    if (!q.is_null(2)) g.sessions.insert(q.col_text(2));
  }
  std::vector<ProjectTokens> out;
  out.reserve(groups.size());
  for (const auto& [key, g] : groups)
    out.push_back({key.first, key.second, g.total, static_cast<int64_t>(g.sessions.size())});
  std::stable_sort(out.begin(), out.end(), [](const ProjectTokens& a, const ProjectTokens& b) {
    return a.tokens > b.tokens;
  });
  if (out.size() > 12) out.resize(12);
  return out;
}

}  // namespace

std::vector<ProjectTokens> top_projects_by_tokens(Store& st, double since) {
  if (token_sums_serve(st.conn(), since)) {
    if (auto out = projects_from_sums(st, since)) return std::move(*out);
  }
  auto q = st.conn().prepare(
      "SELECT t.provider, COALESCE(m.project, '(unknown)') AS proj, "
      "SUM(t.input + t.cache_read + t.cache_write + t.output) AS total, COUNT(DISTINCT t.session) "
      "FROM token_events t LEFT JOIN event_meta m ON m.id = t.id WHERE t.ts >= ? "
      "GROUP BY t.provider, proj ORDER BY total DESC LIMIT 12");
  q.bind(1, since);
  std::vector<ProjectTokens> out;
  while (q.step()) out.push_back({q.col_text(0), q.col_text(1), q.col_int(2), q.col_int(3)});
  return out;
}

}  // namespace quelm::store
