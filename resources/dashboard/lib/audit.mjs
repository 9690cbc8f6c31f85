// Texts of the forecast audit: the cells of one score row, the stored
// calibration and the live log in one line each. No DOM access: the node
// tests import this file as it is.

const isNum = (v) => typeof v === "number" && isFinite(v);

// v with `digits` decimals, a value exactly halfway going to the even
// neighbour, as the terminal report rounds (toFixed rounds it up). Whether
// it is exactly halfway is read from the double's exact decimal expansion.
export function fixedEven(v, digits) {
  const a = Math.abs(v);
  let t = a.toFixed(digits);
  if (a < 1e21) {
    const exact = a.toFixed(100);
    const cut = exact.indexOf(".") + (digits ? 1 + digits : 0);
    if (/^\.?50*$/.test(exact.slice(cut)) && Number(exact[cut - 1]) % 2 === 0) t = exact.slice(0, cut);
  }
  return v < 0 ? `-${t}` : t;
}

const pts = (v) => (isNum(v) ? fixedEven(v, 1) : "-");
const share = (v) => (isNum(v) ? `${fixedEven(v * 100, 0)}%` : "-");

// One summary row as the table's cells: window, checkpoint ("all" for a row
// over every checkpoint), records, hits, the three mean errors, the model's
// bias, the three precisions and the three recalls.
export function auditCells(row) {
  const cells = [
    `${row.provider}/${row.win}`,
    isNum(row.frac) ? `${fixedEven(row.frac * 100, 0)}%` : "all",
    String(row.n),
    String(row.hits),
  ];
  for (const k of ["mae_model", "mae_avg", "mae_none", "bias_model"]) cells.push(pts(row[k]));
  for (const k of ["p_model", "p_avg", "p_none", "r_model", "r_avg", "r_none"]) cells.push(share(row[k]));
  return cells;
}

// The line the audit command prints once it stored the calibration: each
// window with a known share of raw calls that came true, by window key; null
// when no window has one.
export function calibrationLine(cal) {
  if (!cal || typeof cal !== "object") return null;
  const parts = Object.keys(cal).sort()
    .filter((k) => cal[k] && isNum(cal[k].p_raw))
    .map((k) => `${k} raw ${share(cal[k].p_raw)} (n=${cal[k].n_raw})`);
  return parts.length ? `calibration stored (live warnings quote it): ${parts.join(", ")}` : null;
}

// How much of the collector's own log has been scored.
export function liveLine(a) {
  const logged = isNum(a.live_logged) ? a.live_logged : 0;
  const scored = isNum(a.live_scored) ? a.live_scored : 0;
  if (!scored) {
    return `Live log: ${logged} projections logged, none scored yet (a window must end first; 5h windows score within hours).`;
  }
  return `Live log: ${logged} projections logged, ${scored} scored after their window ended.`;
}
