// The chart ranges the page offers and the hours of history each asks for.
// No DOM access.

// Hours back from now for the fixed ranges of the window charts.
export const RANGE_HOURS = { "6h": 6, "24h": 24, "7d": 168, "30d": 720 };
// Hours of token history for each range ("window" shows a week of tokens).
export const TOKEN_HOURS = { "6h": 6, "24h": 24, window: 168, "7d": 168, "30d": 720 };
const NOMINAL_H = { "5h": 5, "7d": 168, "7d_opus": 168, "7d_sonnet": 168 };

// The hours of history a window chart asks for.
export function seriesHours(range, win) {
  if (range === "window") return NOMINAL_H[win] || 168;
  return RANGE_HOURS[range] || 24;
}

export function tokenHours(range) {
  return TOKEN_HOURS[range] || 168;
}

// "last 24 hours, by hour", "last 7 days, by day".
export function tokenSpanText(hours, bucket) {
  return `last ${hours <= 48 ? `${hours} hours` : `${Math.round(hours / 24)} days`}, by ${bucket === "hour" ? "hour" : "day"}`;
}
