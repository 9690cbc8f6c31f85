#include "quelm/cli/token_periods.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "quelm/base/pyfmt.hpp"
#include "quelm/base/util.hpp"
#include "quelm/money/pricing.hpp"

namespace quelm::cli::token_periods {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::string usd_text(const std::optional<double>& usd) {
  if (!usd) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *usd);
  return buf;
}

}  // namespace

std::optional<Period> parse_period(std::string_view by) {
  if (by == "day") return Period::Day;
  if (by == "week") return Period::Week;
  if (by == "month") return Period::Month;
  return std::nullopt;
}

const char* text(Period p) {
  switch (p) {
    case Period::Day:
      return "day";
    case Period::Week:
      return "week";
    case Period::Month:
      return "month";
  }
  return "day";
}

std::optional<int64_t> parse_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  int64_t parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = starts[i]; k < starts[i] + lens[i]; ++k) {
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (t[k] - '0');
    }
  }
  const auto m = static_cast<unsigned>(parts[1]), d = static_cast<unsigned>(parts[2]);
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  const int64_t day = days_from_civil(parts[0], m, d);
  // A day past the month's end lands in the next month.
  if (civil_from_days(day).m != m) return std::nullopt;
  return day;
}

std::string date_text(int64_t days) {
  const Civil c = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return buf;
}

int64_t period_start(int64_t day, Period p) {
  switch (p) {
    case Period::Day:
      return day;
    case Period::Week: {
      // 1970-01-01 was a Thursday: day 0 is 3 days after a Monday.
      const int64_t since_monday = ((day + 3) % 7 + 7) % 7;
      return day - since_monday;
    }
    case Period::Month: {
      const Civil c = civil_from_days(day);
      return days_from_civil(c.y, c.m, 1);
    }
  }
  return day;
}

std::string period_label(int64_t day, Period p) {
  const std::string d = date_text(period_start(day, p));
  return p == Period::Month ? d.substr(0, 7) : d;
}

int64_t default_first_day(int64_t today, Period p) {
  switch (p) {
    case Period::Day:
      return today - 29;
    case Period::Week:
      return period_start(today, Period::Week) - int64_t{77};  // 11 weeks before this one
    case Period::Month: {
      const Civil c = civil_from_days(today);
      const int64_t months = c.y * 12 + (c.m - 1) - 11;
      return days_from_civil(months / 12, static_cast<unsigned>(months % 12) + 1, 1);
    }
  }
  return today;
}

int64_t local_today(double now) {
  const auto t = static_cast<time_t>(std::floor(now));
  tm local{};
  localtime_r(&t, &local);
  return days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
}

double local_day_start(int64_t day) {
  const Civil c = civil_from_days(day);
  tm local{};
  local.tm_year = static_cast<int>(c.y - 1900);
  local.tm_mon = static_cast<int>(c.m) - 1;
  local.tm_mday = static_cast<int>(c.d);
  local.tm_isdst = -1;
  return static_cast<double>(mktime(&local));
}

std::vector<Row> group(const std::vector<store::TokenBucketSum>& days, Period p,
                       std::optional<int64_t> last_day) {
  std::map<std::pair<int64_t, std::string>, Row> rows;
  for (const store::TokenBucketSum& s : days) {
    auto day = parse_date(s.bucket);
    if (!day || (last_day && *day > *last_day)) continue;
    Row& r = rows[{period_start(*day, p), s.provider}];
    if (r.period.empty()) {
      r.period = period_label(*day, p);
      r.provider = s.provider;
    }
    const auto in = std::llround(s.input), cr = std::llround(s.cache_read),
               cw = std::llround(s.cache_write), out = std::llround(s.output);
    r.input += in;
    r.cache_read += cr;
    r.cache_write += cw;
    r.output += out;
    if (s.provider == "claude") {
      const money::Prices& pr = money::prices(
          money::family(s.model ? std::optional<std::string_view>(*s.model) : std::nullopt));
      r.usd = r.usd.value_or(0) + (s.input * pr.input + s.output * pr.output +
                                   s.cache_read * pr.cache_read + s.cache_write * pr.cache_write) /
                                      1e6;
    }
  }
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& [key, r] : rows) out.push_back(std::move(r));
  return out;
}

std::vector<Row> totals(const std::vector<Row>& rows) {
  std::map<std::string, Row> sums;
  for (const Row& r : rows) {
    Row& s = sums[r.provider];
    s.period = "total";
    s.provider = r.provider;
    s.input += r.input;
    s.cache_read += r.cache_read;
    s.cache_write += r.cache_write;
    s.output += r.output;
    if (r.usd) s.usd = s.usd.value_or(0) + *r.usd;
  }
  std::vector<Row> out;
  for (auto& [provider, s] : sums) out.push_back(std::move(s));
  return out;
}

std::string table(const std::vector<Row>& rows, const std::vector<Row>& sums,
                  const std::string& title, Period p) {
  if (rows.empty()) return title + ": no token events";
  using pyfmt::ljust;
  using pyfmt::rjust;
  auto tok = [](int64_t v) { return rjust(util::fmt_tokens(static_cast<double>(v)), 9); };
  auto line = [&](const Row& r) {
    return ljust(r.provider, 9) + ljust(r.period, 12) + tok(r.input) + tok(r.cache_read) +
           tok(r.cache_write) + tok(r.output) + tok(r.total()) + rjust(usd_text(r.usd), 11);
  };
  std::string out = title + "\n" + ljust("provider", 9) + ljust(text(p), 12) + rjust("input", 9) +
                    rjust("cache_r", 9) + rjust("cache_w", 9) + rjust("output", 9) +
                    rjust("total", 9) + rjust("list_usd", 11);
  for (const Row& r : rows) out += "\n" + line(r);
  for (const Row& s : sums) out += "\n" + line(s);
  return out;
}

Json record(const Row& r) {
  return Json{{"period", r.period},
              {"provider", r.provider},
              {"input", r.input},
              {"cache_read", r.cache_read},
              {"cache_write", r.cache_write},
              {"output", r.output},
              {"total", r.total()},
              {"usd", r.usd ? Json(*r.usd) : Json(nullptr)}};
}

}  // namespace quelm::cli::token_periods
