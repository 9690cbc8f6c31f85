// Token buckets in local time, and the sums the token chart draws.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bucketTime, localBucket, sumTokens, tokenColumns, tokenXRange } from "../../resources/dashboard/lib/buckets.mjs";

// A zone with summer time, so that local-time mistakes show.
process.env.TZ = "Europe/Berlin";

const at = (y, mo, d, h, mi = 0) => Date.UTC(y, mo - 1, d, h, mi) / 1000;
const H = 3600;

test("a bucket text starts at its local hour or local midnight", () => {
  for (const [text, want] of [
    ["2024-03-15 14:00", at(2024, 3, 15, 13)],
    ["2024-03-15", at(2024, 3, 14, 23)], // midnight in winter time
    ["2024-07-01", at(2024, 6, 30, 22)], // midnight in summer time
    ["2024-03-31 03:00", at(2024, 3, 31, 1)], // the first hour after the clocks went forward
    ["2024-12-31 23:00", at(2024, 12, 31, 22)],
    ["2024-03-15 14:30", null], ["2024-3-15", null], ["15.03.2024", null], ["", null], [null, null], [undefined, null],
  ]) assert.equal(bucketTime(text), want, String(text));
});

test("a moment's bucket text, in local time", () => {
  for (const [ts, hour, day] of [
    [at(2024, 3, 15, 13, 59), "2024-03-15 14:00", "2024-03-15"],
    [at(2024, 3, 15, 23, 30), "2024-03-16 00:00", "2024-03-16"], // past local midnight
    [at(2024, 3, 31, 1, 30), "2024-03-31 03:00", "2024-03-31"], // summer time begins
    [at(2024, 10, 27, 0, 30), "2024-10-27 02:00", "2024-10-27"], // the first of the two 02:00 hours
    [at(2024, 1, 5, 8, 0), "2024-01-05 09:00", "2024-01-05"],
  ]) {
    assert.equal(localBucket(ts, "hour"), hour);
    assert.equal(localBucket(ts, "day"), day);
  }
});

test("every moment of a year falls in the bucket its text starts", () => {
  for (let ts = at(2024, 1, 1, 0, 17); ts < at(2025, 1, 1, 0); ts += 7 * H + 13 * 60) {
    const hour = bucketTime(localBucket(ts, "hour"));
    assert.ok(hour <= ts && ts < hour + H, `hour of ${new Date(ts * 1000).toISOString()}`);
    const day = bucketTime(localBucket(ts, "day"));
    assert.ok(day <= ts && ts < day + 25 * H && day % 1800 === 0, `day of ${new Date(ts * 1000).toISOString()}`);
  }
});

test("token rows add up per bucket and per agent", () => {
  const { byTime, totals } = sumTokens([
    { bucket: "2024-03-15 15:00", provider: "claude", tokens: 100, usd: 0.5 },
    { bucket: "2024-03-15 14:00", provider: "claude", tokens: 200, usd: 1.25 },
    { bucket: "2024-03-15 14:00", provider: "codex", tokens: 50, usd: 0 },
    { bucket: "2024-03-15 14:00", provider: "claude", tokens: 10 }, // another model
    { bucket: "2024-03-15 16:00", provider: "codex" },
    { bucket: "not a bucket", provider: "claude", tokens: 999, usd: 9 },
  ]);
  assert.deepEqual([...byTime], [
    [at(2024, 3, 15, 14), { claude: 100, codex: null, usd: 0.5 }],
    [at(2024, 3, 15, 13), { claude: 210, codex: 50, usd: 1.25 }],
    [at(2024, 3, 15, 15), { claude: null, codex: 0, usd: 0 }],
  ]);
  assert.deepEqual(totals, { claude: { tokens: 310, usd: 1.75 }, codex: { tokens: 50, usd: 0 } });
  // In time order for the chart.
  assert.deepEqual(tokenColumns(byTime), [
    [at(2024, 3, 15, 13), at(2024, 3, 15, 14), at(2024, 3, 15, 15)],
    [210, 100, null], [50, null, 0], [1.25, 0.5, 0],
  ]);
  assert.deepEqual(sumTokens(undefined), { byTime: new Map(), totals: { claude: { tokens: 0, usd: 0 }, codex: { tokens: 0, usd: 0 } } });
});

test("the token chart spans the whole asked-for time up to the current bucket", () => {
  const now = at(2024, 3, 15, 13, 40); // 14:40 local
  for (const [xs, hours, bucket, want] of [
    // Buckets from 10:00 to 12:00, 24 hours asked: from a day before the current hour.
    [[at(2024, 3, 15, 9), at(2024, 3, 15, 11)], 24, "hour", [at(2024, 3, 14, 13) - H / 2, at(2024, 3, 15, 13) + H / 2]],
    // An older first bucket widens the span.
    [[at(2024, 3, 14, 0), at(2024, 3, 15, 13)], 6, "hour", [at(2024, 3, 14, 0) - H / 2, at(2024, 3, 15, 13) + H / 2]],
    // A bucket later than the present one (another clock) ends the span.
    [[at(2024, 3, 15, 11), at(2024, 3, 15, 16)], 6, "hour", [at(2024, 3, 15, 10) - H / 2, at(2024, 3, 15, 16) + H / 2]],
    // Days: from the local midnight of today back.
    [[at(2024, 3, 10, 23)], 168, "day", [at(2024, 3, 7, 23) - 12 * H, at(2024, 3, 14, 23) + 12 * H]],
  ]) assert.deepEqual(tokenXRange(xs, hours, bucket, now), want, `${bucket} ${hours}`);
});
