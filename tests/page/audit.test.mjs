// Texts of the forecast audit view.
import { test } from "node:test";
import assert from "node:assert/strict";
import { auditCells, calibrationLine, fixedEven, liveLine } from "../../resources/dashboard/lib/audit.mjs";

test("exact halves go to the even neighbour, as in the terminal report", () => {
  for (const [v, d, want] of [
    [0.25, 1, "0.2"], [0.35, 1, "0.3"], [0.45, 1, "0.5"], [2.675, 2, "2.67"], [0.5, 0, "0"], [1.5, 0, "2"], [0.75, 1, "0.8"], [12.5, 0, "12"], [13.5, 0, "14"],
    [-0.25, 1, "-0.2"], [-0.04, 1, "-0.0"], [16.666666, 1, "16.7"], [2 / 3 * 100, 0, "67"], [100, 0, "100"],
  ]) assert.equal(fixedEven(v, d), want, `${v} to ${d}`);
});

test("a score row's cells, with absent values as dashes", () => {
  const row = {
    provider: "claude", win: "5h", frac: 0.25, n: 2, hits: 1,
    mae_model: 5, p_model: 1, r_model: 1, mae_avg: 10, p_avg: null, r_avg: 0,
    mae_none: 55, p_none: null, r_none: 0, bias_model: -0.41666,
  };
  assert.deepEqual(auditCells(row),
    ["claude/5h", "25%", "2", "1", "5.0", "10.0", "55.0", "-0.4", "100%", "-", "-", "100%", "0%", "0%"]);
  const all = { ...row, frac: undefined, p_avg: 0.125 };
  delete all.frac;
  assert.deepEqual(auditCells(all).slice(0, 2), ["claude/5h", "all"]);
  assert.equal(auditCells(all)[9], "12%");
});

test("the calibration line lists windows with a known share, by key", () => {
  assert.equal(calibrationLine({}), null);
  assert.equal(calibrationLine(null), null);
  assert.equal(calibrationLine({ "codex:5h": { n_raw: 0, p_raw: null } }), null);
  assert.equal(calibrationLine({
    "codex:7d": { n_raw: 3, p_raw: 2 / 3 },
    "claude:5h": { n_raw: 8, p_raw: 0.125 },
    "codex:5h": { n_raw: 0, p_raw: null },
  }), "calibration stored (live warnings quote it): claude:5h raw 12% (n=8), codex:7d raw 67% (n=3)");
});

test("the live log line says how much is scored", () => {
  assert.equal(liveLine({ live_logged: 0, live_scored: 0 }),
    "Live log: 0 projections logged, none scored yet (a window must end first; 5h windows score within hours).");
  assert.equal(liveLine({ live_logged: 40, live_scored: 12 }), "Live log: 40 projections logged, 12 scored after their window ended.");
});
