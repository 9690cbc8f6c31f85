// The chart ranges: the hours each asks for, and what a window chart draws
// from a series answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { seriesHours, tokenHours, tokenSpanText } from "../../resources/dashboard/lib/ranges.mjs";
import { chartData, nominalHours, xRange } from "../../resources/dashboard/lib/series.mjs";

test("a window chart asks for the range's hours, or the window's own length for the Window range", () => {
  const cases = [
    ["6h", undefined, 6], ["24h", 5, 24], ["7d", 5, 168], ["30d", null, 720], ["bogus", 5, 24], [undefined, 5, 24],
    ["window", 5, 5], ["window", 168, 168], ["window", 2.5, 2.5],
    // The server names no length (a window of another length): a week.
    ["window", null, 168], ["window", undefined, 168], ["window", 0, 168], ["window", -5, 168], ["window", NaN, 168], ["window", "5", 168],
  ];
  for (const [range, nominal, want] of cases) assert.equal(seriesHours(range, nominal), want, `${range} with ${nominal}`);
});

test("token history spans and their captions", () => {
  for (const [range, want] of [["6h", 6], ["24h", 24], ["window", 168], ["7d", 168], ["30d", 720], ["bogus", 168]]) {
    assert.equal(tokenHours(range), want, range);
  }
  for (const [hours, bucket, want] of [
    [6, "hour", "last 6 hours, by hour"], [48, "hour", "last 48 hours, by hour"],
    [168, "day", "last 7 days, by day"], [720, "day", "last 30 days, by day"], [100, "day", "last 4 days, by day"],
  ]) assert.equal(tokenSpanText(hours, bucket), want);
});

const NOW = 1_700_000_000;
const H = 3600;

test("the window's length comes from the series answer", () => {
  for (const [data, want] of [
    [{ now: NOW, forecast: { nominal_h: 5 } }, 5], [{ now: NOW, forecast: { nominal_h: 168 } }, 168],
    [{ now: NOW, forecast: { nominal_h: null } }, null], [{ now: NOW, forecast: {} }, null],
    [{ samples: [], forecast: null }, null], [null, null],
  ]) assert.equal(nominalHours(data), want, JSON.stringify(data));
});

test("the x range reaches back over the range and ahead to a reset still to come", () => {
  const ahead = { used: 40, resets_at: NOW + 2 * H, rolled_over: false };
  const cases = [
    ["24h", { forecast: ahead }, [NOW - 24 * H, NOW + 2 * H]],
    ["6h", { forecast: { ...ahead, window_start: NOW - H } }, [NOW - 6 * H, NOW + 2 * H]],
    ["7d", { forecast: null }, [NOW - 168 * H, NOW]],
    // A reset already past, or a window that rolled over: up to now.
    ["24h", { forecast: { ...ahead, resets_at: NOW - 10 } }, [NOW - 24 * H, NOW]],
    ["24h", { forecast: { ...ahead, rolled_over: true } }, [NOW - 24 * H, NOW]],
    // Window range: from the window's start when known, else its length back.
    ["window", { forecast: { ...ahead, nominal_h: 5, window_start: NOW - 3 * H } }, [NOW - 3 * H, NOW + 2 * H]],
    ["window", { forecast: { used: 40, resets_at: null, nominal_h: 5, window_start: null } }, [NOW - 5 * H, NOW]],
    ["window", { forecast: { used: 40, nominal_h: null } }, [NOW - 168 * H, NOW]],
    // At least a minute wide.
    ["window", { forecast: { used: 0, rolled_over: true, resets_at: NOW - 5, nominal_h: 5, window_start: NOW - 10 } }, [NOW - 10, NOW + 50]],
  ];
  for (const [range, data, want] of cases) assert.deepEqual(xRange({ now: NOW, samples: [], ...data }, range), want, `${range} ${JSON.stringify(data)}`);
});

test("chart columns: the readings, then the forecast from now to the reset", () => {
  const samples = [[NOW - 600, 10], [NOW - 300, 12]];
  const fc = { used: 13, resets_at: NOW + H, projected_at_reset: 30, projected_calibrated: 25, rolled_over: false };
  const cases = [
    ["readings only", { samples, forecast: null },
      [[NOW - 600, NOW - 300], [10, 12], [null, null], [null, null]]],
    ["forecast from a point at now to the reset", { samples, forecast: fc },
      [[NOW - 600, NOW - 300, NOW, NOW + H], [10, 12, 13, null], [null, null, 13, 30], [null, null, 13, 25]]],
    ["a reading at now starts the forecast", { samples: [[NOW - 300, 10], [NOW, 12]], forecast: fc },
      [[NOW - 300, NOW, NOW + H], [10, 12, null], [null, 12, 30], [null, 12, 25]]],
    ["no calibrated projection", { samples, forecast: { ...fc, projected_calibrated: null } },
      [[NOW - 600, NOW - 300, NOW, NOW + H], [10, 12, 13, null], [null, null, 13, 30], [null, null, 13, null]]],
    ["no projection: the forecast stops at now", { samples, forecast: { ...fc, projected_at_reset: null } },
      [[NOW - 600, NOW - 300, NOW], [10, 12, 13], [null, null, 13], [null, null, 13]]],
    ["reset already past", { samples, forecast: { ...fc, resets_at: NOW - 1 } },
      [[NOW - 600, NOW - 300, NOW], [10, 12, 13], [null, null, 13], [null, null, 13]]],
    ["rolled over: no forecast", { samples, forecast: { ...fc, rolled_over: true } },
      [[NOW - 600, NOW - 300], [10, 12], [null, null], [null, null]]],
    ["no readings yet", { forecast: fc }, [[NOW, NOW + H], [13, null], [13, 30], [13, 25]]],
  ];
  for (const [name, data, want] of cases) assert.deepEqual(chartData({ now: NOW, ...data }), want, name);
});
