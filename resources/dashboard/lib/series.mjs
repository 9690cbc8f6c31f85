// What a window chart draws from a /api/series answer
// ({now, samples: [[ts, used], ...], forecast: {...}}). No DOM access.
import { isNum } from "./format.mjs";
import { seriesHours } from "./ranges.mjs";

// The window's own length in hours as the answer states it, else null.
export function nominalHours(data) {
  const f = data && data.forecast;
  return f && isNum(f.nominal_h) ? f.nominal_h : null;
}

// The x range shown: the chosen span back from now (the window's start for
// the "window" range), and ahead to the reset when the forecast reaches it.
export function xRange(data, range) {
  const now = data.now;
  const f = data.forecast;
  let lo = now - seriesHours(range, nominalHours(data)) * 3600;
  if (range === "window" && f && isNum(f.window_start)) lo = f.window_start;
  let hi = now;
  if (f && !f.rolled_over && isNum(f.resets_at) && f.resets_at > now) hi = f.resets_at;
  return [lo, Math.max(hi, lo + 60)];
}

// uPlot's columns [x, used, forecast, calibrated]: the readings, then the
// forecast from the latest value (now) to the projected value at the reset.
export function chartData(data) {
  const xs = [], used = [], fc = [], cal = [];
  for (const [t, v] of data.samples || []) {
    xs.push(t); used.push(v); fc.push(null); cal.push(null);
  }
  const f = data.forecast;
  if (f && isNum(f.used) && !f.rolled_over) {
    const now = data.now;
    if (!xs.length || xs[xs.length - 1] < now) {
      xs.push(now); used.push(f.used); fc.push(f.used); cal.push(f.used);
    } else {
      fc[fc.length - 1] = used[used.length - 1];
      cal[cal.length - 1] = used[used.length - 1];
    }
    if (isNum(f.resets_at) && f.resets_at > now && isNum(f.projected_at_reset)) {
      xs.push(f.resets_at); used.push(null); fc.push(f.projected_at_reset);
      cal.push(isNum(f.projected_calibrated) ? f.projected_calibrated : null);
    }
  }
  return [xs, used, fc, cal];
}
