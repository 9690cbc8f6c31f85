// The forecast audit: the forecaster replayed over ended windows and scored
// against the two simple predictors, with the verdict, the confidence labels
// against reality, the stored calibration and the live log's progress.
import { getJSON } from "../api.mjs";
import { $, el, swap } from "../lib/dom.mjs";
import { auditCells, calibrationLine, liveLine } from "../lib/audit.mjs";
import { state } from "../state.mjs";
import { changed } from "./common.mjs";

const GROUPS = [["", 4], ["MAE pts (lower=better)", 3], ["bias", 1], ["warn precision", 3], ["warn recall", 3]];
const COLUMNS = ["window", "at", "n", "hit", "model", "avg", "none", "model", "model", "avg", "none", "model", "avg", "none"];

function table(rows) {
  return el("div", { cls: "table-wrap" }, el("table", { cls: "grid", attrs: { id: "audit-table" } },
    el("thead", null,
      el("tr", null, GROUPS.map(([t, span]) => el("th", { cls: "r", text: t, attrs: { colspan: span } }))),
      el("tr", null, COLUMNS.map((t, i) => el("th", { cls: i ? "r" : "", text: t })))),
    el("tbody", null, rows.map((r) => el("tr", { cls: r.frac == null ? "audit-all" : "" },
      auditCells(r).map((t, i) => el("td", { cls: i ? "r" : "", text: t })))))));
}

export function renderAudit() {
  const a = state.audit;
  if (!a || !changed("audit", a)) return;
  const rows = (a.rows || []).concat(a.combined || []);
  const out = [];
  $("audit-span").textContent = `${a.windows || 0} ended windows, ${a.forecasts || 0} replayed forecasts`;
  if (!rows.length) {
    out.push(el("p", { cls: "empty", text: "Nothing to score yet: a window must end with readings in it first." }));
  } else {
    out.push(table(rows));
    if (a.verdict) out.push(el("p", { cls: "audit-verdict", text: a.verdict }));
    if (a.confidence) out.push(el("pre", { cls: "lines mono", attrs: { id: "audit-confidence" }, text: a.confidence }));
  }
  const cal = calibrationLine(a.calibration);
  if (cal) out.push(el("p", { cls: "muted small", attrs: { id: "audit-calibration" }, text: cal }));
  out.push(el("p", { cls: "muted small", text: liveLine(a) }));
  swap($("audit"), out);
}

// The server keeps one audit for ten minutes; asking while an answer is on
// its way would only queue behind it.
let asking = false;

export async function refreshAudit() {
  if (asking) return;
  asking = true;
  try {
    const a = await getJSON("/api/audit");
    if (a) state.audit = a;
    renderAudit();
  } catch (e) {
    // keep the last drawn audit
  } finally {
    asking = false;
  }
}
