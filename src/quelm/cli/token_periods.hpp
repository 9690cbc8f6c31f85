// Token use per local calendar period (`tokens --by day|week|month`): the
// day sums of the token events grouped into days, weeks (Monday to Sunday)
// or months, each with Claude's cost at list prices, the totals per
// provider, and their table and JSON records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/base/json.hpp"
#include "quelm/store/dashboard_queries.hpp"

namespace quelm::cli::token_periods {

enum class Period { Day, Week, Month };

// "day", "week" or "month"; absent for any other grouping.
std::optional<Period> parse_period(std::string_view by);
const char* text(Period p);

// A date written YYYY-MM-DD as days since 1970-01-01; absent when the text is
// not a date of that form (2026-02-30 is not one).
std::optional<int64_t> parse_date(std::string_view text);
// Days since 1970-01-01 as YYYY-MM-DD.
std::string date_text(int64_t days);
// The first day of the period holding `day`: itself, the Monday of its week,
// or the first of its month.
int64_t period_start(int64_t day, Period p);
// The label of the period holding `day`: its date, the date of its week's
// Monday, or YYYY-MM.
std::string period_label(int64_t day, Period p);
// The first day of the default reach that ends with `today`: 30 days, or
// the 12 weeks or months up to and including today's.
int64_t default_first_day(int64_t today, Period p);

// Today's local date, and the epoch time at which a local date begins.
int64_t local_today(double now);
double local_day_start(int64_t day);

struct Row {
  std::string period;  // the period's label, or "total" for a provider's totals
  std::string provider;
  int64_t input = 0, cache_read = 0, cache_write = 0, output = 0;
  std::optional<double> usd;  // Claude's list-price cost; absent for Codex
  int64_t total() const { return input + cache_read + cache_write + output; }
};

// The day sums (labelled YYYY-MM-DD) grouped by period and provider, in
// period order and then provider; days after `last_day` are left out.
// Claude's rows are priced by model family at list prices.
std::vector<Row> group(const std::vector<store::TokenBucketSum>& days, Period p,
                       std::optional<int64_t> last_day);
// One row per provider adding up `rows`, labelled "total".
std::vector<Row> totals(const std::vector<Row>& rows);

// The table: a title line, a header, the rows, then the totals.
std::string table(const std::vector<Row>& rows, const std::vector<Row>& sums,
                  const std::string& title, Period p);
// One row as a JSON record: period, provider, the four counts, total, usd
// (null without a price).
Json record(const Row& r);

}  // namespace quelm::cli::token_periods
