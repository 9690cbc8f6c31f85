// Texts of durations, moments, numbers, money and window names.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fmtAxisUsd, fmtClock, fmtDur, fmtMoney, fmtPct, fmtRate, fmtTok, winLabel } from "../../resources/dashboard/lib/format.mjs";

// A zone with summer time, so that local-time mistakes show.
process.env.TZ = "Europe/Berlin";

const at = (y, mo, d, h, mi) => Date.UTC(y, mo - 1, d, h, mi) / 1000;

function table(fn, cases) {
  for (const [args, want] of cases) assert.equal(fn(...args), want, `${fn.name}(${args.map(String).join(", ")})`);
}

test("durations: seconds, minutes, hours with minutes, days with hours", () => {
  table(fmtDur, [
    [[null], "–"], [[undefined], "–"], [[NaN], "–"], [["90"], "–"], [[Infinity], "–"],
    [[-30], "0s"], [[0], "0s"], [[59.4], "59s"],
    [[59.5], "1m"], [[60], "1m"], [[3599], "59m"],
    [[3600], "1h00m"], [[3600 + 65], "1h01m"], [[86399], "23h59m"],
    [[86400], "1d00h"], [[86400 + 3600 + 61], "1d01h"], [[10 * 86400 + 23 * 3600], "10d23h"],
  ]);
});

test("moments: the time alone today, the weekday within six days, the date further off", () => {
  const now = at(2024, 3, 15, 12, 0); // Friday 13:00 in Berlin (winter time)
  table(fmtClock, [
    [[null, now], "–"],
    [[at(2024, 3, 15, 10, 5), now], "11:05"],
    [[at(2024, 3, 15, 22, 59), now], "23:59"],
    [[at(2024, 3, 15, 23, 0), now], "Sat 00:00"], // past local midnight: another day
    [[at(2024, 3, 14, 22, 59), now], "Thu 23:59"],
    [[at(2024, 3, 17, 12, 0), now], "Sun 13:00"],
    [[at(2024, 3, 9, 13, 0), now], "Sat 14:00"], // 5 days 23 hours back
    [[at(2024, 3, 9, 12, 0), now], "03-09 13:00"], // exactly six days back
    [[at(2024, 3, 21, 12, 1), now], "03-21 13:01"],
    [[at(2024, 4, 4, 12, 0), now], "04-04 14:00"], // summer time by then
  ]);
  // Without a reference the present is the reference.
  const soon = Date.now() / 1000 + 60;
  assert.match(fmtClock(soon), /^(\d\d:\d\d|\w{3} \d\d:\d\d)$/);
});

test("percentages, rates and token counts", () => {
  table(fmtPct, [[[62], "62%"], [[61.6], "62%"], [[0], "0%"], [[61.25, 1], "61.3%"], [[100, 2], "100.00%"], [[null], "–"], [[NaN, 1], "–"]]);
  table(fmtRate, [[[2.34], "2.3%/h"], [[0], "0.0%/h"], [[null], "–"]]);
  table(fmtTok, [
    [[0], "0"], [[999.4], "999"], [[1000], "1.0k"], [[12345], "12.3k"], [[999949], "999.9k"],
    [[1e6], "1.0M"], [[45.6e6], "45.6M"], [[2.5e9], "2.5B"], [[-1500], "-1.5k"], [[null], "–"],
  ]);
});

test("money: dollars with a dollar sign, another currency by its code, grouped thousands", () => {
  table(fmtMoney, [
    [[1234.5], "$1,234.50"], [[1234.5, "USD"], "$1,234.50"], [[0.004], "$0.00"], [[3, "EUR"], "EUR 3.00"],
    [[1e6, "GBP"], "GBP 1,000,000.00"], [[null, "EUR"], "–"],
  ]);
  table(fmtAxisUsd, [[[0], "$0"], [[0.05], "$0.05"], [[0.1234], "$0.123"], [[0.0004], "$0"], [[1], "$1.00"], [[9.999], "$10.00"], [[12.6], "$13"]]);
});

test("window names: the fixed windows by name, others by their length", () => {
  table(winLabel, [
    [["5h"], "5-hour"], [["7d"], "Weekly"], [["7d_opus"], "Weekly · Opus"], [["7d_sonnet"], "Weekly · Sonnet"],
    [["300m"], "5-hour"], [["10080m"], "7-day"], [["90m"], "90-minute"], [["1440m"], "1-day"],
    [["spark/300m"], "spark · 5-hour"], [["a/b/45m"], "a/b · 45-minute"],
    [["weekly"], "weekly"], [["300"], "300"], [[undefined], "undefined"],
  ]);
});
