/*
 * Environment lookups, the clock, date parsing and short display formats. home() puts QUELM_HOME
 * ahead of platform_data_dir(), which builds on user_home(). parse_iso() turns each Z into +00:00
 * and hands the text to a parser that reads with Cursor. With an offset it converts through
 * days_from_civil; without one it converts through mktime in local time. The fmt_ helpers, iso_utc
 * and local_minute turn epoch seconds into display text.
 */
#include "quelm/base/util.hpp"

#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "quelm/base/error.hpp"

namespace quelm::util {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path user_home() {
  // An empty HOME counts as unset; without a password entry the result is "/".
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path platform_data_dir() {
#if defined(__APPLE__)
  return user_home() / ".local" / "share" / "quelm";
#elif defined(_WIN32)
  if (auto l = env("LOCALAPPDATA"); l && !l->empty()) return fs::path(*l) / "quelm";
  return user_home() / "AppData" / "Local" / "quelm";
#else
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty()) return fs::path(*x) / "quelm";
  return user_home() / ".local" / "share" / "quelm";
#endif
}

fs::path home() {
  fs::path dir;
  if (auto q = env("QUELM_HOME"); q && !q->empty())
    dir = *q;
  else
    dir = platform_data_dir();
  std::error_code ec;
  // A creation error is not thrown here; the directory test after it decides, and ec only supplies
  // the message, so a directory that already exists passes.
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) {
    throw EnvironmentError("cannot use " + dir.string() + " as the data directory: " +
                           (ec ? ec.message() : std::string("it is not a directory")));
  }
  return dir;
}

double now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Shifts the year to start in March so the leap day falls last; e.g. 1970-01-01: y 1969, era 4,
  // yoe 369, doy 306, doe 135080, 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; parse_iso_impl checks this before calling.
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

struct Cursor {
  std::string_view s;
  size_t i = 0;
  // Reads exactly n ASCII digits and advances only on success; on failure neither i nor out
  // changes.
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool at_end() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  char peek() const { return i < s.size() ? s[i] : '\0'; }
};

std::optional<double> parse_iso_impl(std::string_view text) {
  Cursor c{text};
  int Y, M, D;
  if (!c.digits(4, Y) || !c.eat('-') || !c.digits(2, M) || !c.eat('-') || !c.digits(2, D))
    return std::nullopt;
  // Year 0000 and days a month lacks, such as 2023-02-29, give absent.
  if (M < 1 || M > 12 || D < 1 || D > days_in_month(Y, M) || Y < 1) return std::nullopt;
  int h = 0, mi = 0, sec = 0;
  double frac = 0;
  std::optional<int> offset;  // seconds east of UTC
  if (!c.at_end()) {
    ++c.i;  // one separator character of any kind
    // The time needs at least an hour; minutes, seconds and a fraction are each read only after
    // the part before them.
    if (!c.digits(2, h) || h > 23) return std::nullopt;
    if (c.eat(':')) {
      if (!c.digits(2, mi) || mi > 59) return std::nullopt;
      if (c.eat(':')) {
        if (!c.digits(2, sec) || sec > 59) return std::nullopt;
        if (c.eat('.')) {
          size_t start = c.i;
          while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') ++c.i;
          size_t n = c.i - start;
          // Only millisecond or microsecond fractions are accepted: ".5" or ".1234" give absent.
          if (n != 3 && n != 6) return std::nullopt;
          int v = 0;
          for (size_t k = start; k < c.i; ++k) v = v * 10 + (text[k] - '0');
          frac = v / (n == 3 ? 1e3 : 1e6);
        }
      }
    }
    // The offset may follow any time part given, e.g. "2024-01-02T10+02:00"; Z has already become
    // +00:00.
    char sign = c.peek();
    if (sign == '+' || sign == '-') {
      ++c.i;
      int oh, om, os = 0;
      if (!c.digits(2, oh) || !c.eat(':') || !c.digits(2, om) || oh > 23 || om > 59)
        return std::nullopt;
      if (c.eat(':') && (!c.digits(2, os) || os > 59)) return std::nullopt;
      offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60 + os);
    }
    // Any trailing text makes the whole value absent.
    if (!c.at_end()) return std::nullopt;
  }
  if (offset) {
    int64_t days = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
    // With an offset the result is exact UTC: the wall time minus the seconds east, e.g.
    // 1970-01-01T01:00:00+01:00 gives 0.
    int64_t secs = days * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + sec - *offset;
    return static_cast<double>(secs) + frac;
  }
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // Without an offset the time is local; tm_isdst -1 lets mktime decide whether daylight saving
  // applies.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return static_cast<double>(t) + frac;
}

}  // namespace

std::optional<double> parse_iso(std::string_view text) {
  // Each Z becomes "+00:00", so "2024-01-02T12:00:00Z" parses as UTC.
  if (text.find('Z') == std::string_view::npos) return parse_iso_impl(text);
  std::string s;
  s.reserve(text.size() + 8);
  for (char ch : text) {
    if (ch == 'Z')
      s += "+00:00";
    else
      s += ch;
  }
  return parse_iso_impl(s);
}

std::optional<double> parse_iso(const Json& v) {
  if (v.is_null()) return std::nullopt;
  // Booleans become 1 or 0 epoch seconds.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_iso(std::string_view(v.get_ref<const std::string&>()));
  return std::nullopt;
}

std::string fmt_dur(std::optional<double> seconds) {
  if (!seconds || std::isnan(*seconds)) return "-";
  double a = std::fabs(*seconds);
  if (std::isinf(a)) return *seconds < 0 ? "-inf" : "inf";
  // Truncates the absolute value to whole seconds and puts the sign back at the end; e.g. -3725
  // gives h 1, m 2, "-1h02m".
  auto s = static_cast<int64_t>(a);
  int64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
  char buf[64];
  if (d >= 1)
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(d),
                  static_cast<long long>(h));
  else if (h >= 1)
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(h),
                  static_cast<long long>(m));
  else
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(m));
  return (*seconds < 0 ? "-" : "") + std::string(buf);
}

std::string fmt_clock(std::optional<double> ts) {
  if (!ts || !std::isfinite(*ts)) return "-";
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Floored so a time just before a minute boundary is not rounded up to the next minute.
  time_t t = static_cast<time_t>(std::floor(*ts));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d", days[tm.tm_wday], tm.tm_hour, tm.tm_min);
  return buf;
}

std::string fmt_tokens(double n) {
  double a = std::fabs(n);
  char buf[64];
  // At or above each threshold the value is shown with one decimal in that unit, e.g. 1234567
  // gives "1.2M"; below 1000 it is truncated toward zero.
  if (a >= 1e9)
    std::snprintf(buf, sizeof buf, "%.1fB", n / 1e9);
  else if (a >= 1e6)
    std::snprintf(buf, sizeof buf, "%.1fM", n / 1e6);
  else if (a >= 1e3)
    std::snprintf(buf, sizeof buf, "%.1fk", n / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(std::trunc(n)));
  return buf;
}

std::string iso_utc(double ts) {
  // Floors to whole seconds: 0.9 gives "1970-01-01T00:00:00+00:00".
  time_t t = static_cast<time_t>(std::floor(ts));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string utcnow_iso() { return iso_utc(now()); }

fs::path launcher_path() {
  std::error_code ec;
#if defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) {
    fs::path p = fs::canonical(buf, ec);
    if (!ec) return p;
  }
#else
  // /proc/self/exe names the running binary on Linux; when no path is found, the bare name "quelm"
  // is returned.
  fs::path p = fs::canonical("/proc/self/exe", ec);
  if (!ec) return p;
#endif
  return "quelm";
}

std::string local_minute(double ts) {
  time_t t = static_cast<time_t>(std::floor(ts));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace quelm::util
