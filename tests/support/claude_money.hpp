// Test fixtures of the Claude money runway: a store in UTC with helpers to
// add priced Claude token events and extra-usage readings, and a store with a
// week of usage history before a weekly window that is 80 % used.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "forecasts.hpp"
#include "quelm/forecast/forecast.hpp"
#include "quelm/store/db.hpp"
#include "testing.hpp"

namespace quelm::testing::claude_money {

inline constexpr double H = 3600;
inline constexpr double DAY = 86400;
inline constexpr double WEEK = 604800;
// Monday 2025-06-02 00:00 UTC: the start of the Claude week in most tests.
inline constexpr double W = 1748822400;

// Sets the local time zone for the life of the object.
class Tz {
 public:
  explicit Tz(const std::string& tz) {
    env_.emplace(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{"TZ", tz}});
    tzset();
  }
  ~Tz() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<EnvGuard> env_;
};

class ClaudeMoney : public ::testing::Test {
 protected:
  Tz tz{"UTC0"};
  TempDir dir;
  store::Store st{dir / "quelm.db"};
  int next_id = 0;

  // A Claude token event; a null model or session is absent.
  void tok(double ts, const char* model, int64_t in, int64_t out, int64_t cr, int64_t cw,
           const char* session = nullptr) {
    store::TokenRow r;
    r.id = "e" + std::to_string(next_id++);
    r.ts = ts;
    r.provider = "claude";
    if (session) r.session = session;
    if (model) r.model = model;
    r.input = in;
    r.output = out;
    r.cache_read = cr;
    r.cache_write = cw;
    st.upsert_tokens({r});
  }
  // One Claude event worth exactly `usd` at list prices (opus output, $25/M).
  void spend(double ts, double usd, const char* session = nullptr) {
    tok(ts, "claude-opus-4", 0, static_cast<int64_t>(usd * 40000), 0, 0, session);
  }
  void extra(double enabled, std::optional<double> limit, std::optional<double> used,
             double blocked = 0, double ts = W) {
    st.add_credit("claude", "extra_enabled", ts, enabled, "api");
    st.add_credit("claude", "extra_blocked", ts, blocked, "api");
    if (limit) st.add_credit("claude", "extra_limit", ts, *limit, "api");
    if (used) st.add_credit("claude", "extra_used", ts, *used, "api");
  }
};

class WeeklyHorizon : public ClaudeMoney {
 protected:
  const double now = W + 2 * DAY;  // Wednesday 00:00
  const double reset = W + WEEK;
  // One week of history at 0.5 per hour, $40 this week: the week runs 40/24
  // of the usual, calibrated to x4/3, so 2/3 per hour is expected from now.
  void SetUp() override {
    for (double t = W - WEEK; t < W; t += H) spend(t, 0.5);
    spend(W + H, 31);
    spend(now - H, 9);
  }
  std::vector<forecast::WindowForecast> weekly(double used = 80) {
    return {forecast_for("claude", "7d")
                .at(now)
                .used(used)
                .resets_at(reset)
                .projected(120, 110)
                .rate(1.0)};
  }
};

}  // namespace quelm::testing::claude_money
