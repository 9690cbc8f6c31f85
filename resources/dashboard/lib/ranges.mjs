// The chart ranges the page offers and the hours of history each asks for.
// No DOM access.
import { isNum } from "./format.mjs";

// Hours back from now for the fixed ranges of the window charts.
export const RANGE_HOURS = { "6h": 6, "24h": 24, "7d": 168, "30d": 720 };
// Hours of token history for each range ("window" shows a week of tokens).
export const TOKEN_HOURS = { "6h": 6, "24h": 24, window: 168, "7d": 168, "30d": 720 };
// The "window" range of a window whose length the server does not state: a
// week, the longest window there is.
export const WINDOW_FALLBACK_H = 168;

// The hours of history a window chart asks for. `nominalH` is the window's
// own length as the series answer states it (null or missing when unknown).
export function seriesHours(range, nominalH) {
  if (range === "window") return isNum(nominalH) && nominalH > 0 ? nominalH : WINDOW_FALLBACK_H;
  return RANGE_HOURS[range] || 24;
}

export function tokenHours(range) {
  return TOKEN_HOURS[range] || 168;
}

// "last 24 hours, by hour", "last 7 days, by day".
export function tokenSpanText(hours, bucket) {
  return `last ${hours <= 48 ? `${hours} hours` : `${Math.round(hours / 24)} days`}, by ${bucket === "hour" ? "hour" : "day"}`;
}
