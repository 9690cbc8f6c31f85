// Builds WindowForecast values for tests that feed forecasts to the views,
// the alerts, the audit and the money runway: name the window, then set only
// the fields the test is about; everything else keeps WindowForecast's
// defaults.
//
//   std::vector<forecast::WindowForecast> fs{
//       testing::forecast_for("claude", "7d").used(80).resets_at(reset).projected(120, 110)};
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "quelm/forecast/forecast.hpp"

namespace quelm::forecast {

// Levels and reset modes in test messages by their texts.
inline void PrintTo(Level level, std::ostream* os) { *os << text(level); }
inline void PrintTo(ResetMode mode, std::ostream* os) { *os << text(mode); }

}  // namespace quelm::forecast

namespace quelm::testing {

class ForecastBuilder {
 public:
  ForecastBuilder(const std::string& provider, const std::string& win) {
    f_.provider = provider;
    f_.win = win;
  }
  ForecastBuilder& at(double now) {
    f_.now = now;
    return *this;
  }
  ForecastBuilder& used(std::optional<double> pct) {
    f_.used = pct;
    return *this;
  }
  ForecastBuilder& resets_at(std::optional<double> ts) {
    f_.resets_at = ts;
    return *this;
  }
  // The projections at the reset, raw and calibrated.
  ForecastBuilder& projected(std::optional<double> raw, std::optional<double> calibrated) {
    f_.projected_at_reset = raw;
    f_.projected_calibrated = calibrated;
    return *this;
  }
  ForecastBuilder& rate(double pct_per_hour) {
    f_.rate = pct_per_hour;
    return *this;
  }
  ForecastBuilder& level(forecast::Level level) {
    f_.level = level;
    return *this;
  }
  ForecastBuilder& notify(bool on = true) {
    f_.notify = on;
    return *this;
  }
  ForecastBuilder& confidence(const std::string& confidence) {
    f_.confidence = confidence;
    return *this;
  }
  ForecastBuilder& rolled_over() {
    f_.rolled_over = true;
    return *this;
  }

  forecast::WindowForecast build() const { return f_; }
  // Converts where a WindowForecast is expected (a vector of forecasts, an argument).
  operator forecast::WindowForecast() const { return f_; }

 private:
  forecast::WindowForecast f_;
};

inline ForecastBuilder forecast_for(const std::string& provider, const std::string& win) {
  return ForecastBuilder(provider, win);
}

}  // namespace quelm::testing
