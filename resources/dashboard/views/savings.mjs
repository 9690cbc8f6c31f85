// Potential savings: the range of what the warnings saved, the stop
// scenarios (the one the user picks adds its stop money to the headline),
// and the windows behind the figures.
import { getJSON } from "../api.mjs";
import { $, el, swap } from "../lib/dom.mjs";
import { fmtClock, fmtMoney, isNum, winLabel } from "../lib/format.mjs";
import { PROVIDER_NAME, state } from "../state.mjs";
import { changed } from "./common.mjs";

const SCENARIO_LABEL = { "5m": "5 min", "30m": "30 min", "1h": "1 h" };
const OUTCOME_TEXT = { saved: "stayed under", hit: "hit anyway", quiet: "no warning" };

// The scenario whose stop money joins the headline; null: saves only.
let picked = null;

export async function refreshSavings() {
  try {
    const s = await getJSON("/api/savings?days=30");
    if (s) state.savings = s;
  } catch (e) {
    // keep the last drawn figures
  }
  renderSavings();
}

// Stop money of a scenario over both providers (Claude's API-equivalent
// amount, Codex credits in dollars when a credit rate is known).
function stopMoney(s, key) {
  const st = s.stops || {};
  let sum = 0;
  for (const p of ["claude", "codex"]) {
    const v = st[p] && st[p].by && st[p].by[key];
    if (v && isNum(v.usd)) sum += v.usd;
  }
  return sum;
}

function scenarioPicker(s) {
  const keys = (s.stops && s.stops.scenarios) || [];
  const button = (value, label) => el("button", {
    text: label,
    key: `savings-scenario-${value || "none"}`,
    attrs: { type: "button", "data-value": value || "none", "aria-pressed": String(picked === value) },
    on: { click: () => { picked = value; renderSavings(); } },
  });
  return el("div", { cls: "seg", attrs: { id: "savings-scenario", role: "group", "aria-label": "Stop scenario" } },
    button(null, "Saves only"), keys.map((k) => button(k, `+ stops, ${SCENARIO_LABEL[k] || k}`)));
}

function headline(s) {
  const c = s.claude || {};
  const cur = s.currency || "USD";
  const add = picked ? stopMoney(s, picked) : 0;
  const lo = (isNum(c.usd_low) ? c.usd_low : 0) + add;
  const hi = (isNum(c.usd_high) ? c.usd_high : 0) + add;
  const parts = [el("span", { cls: "v", attrs: { id: "savings-range" }, text: `${fmtMoney(lo, cur)} – ${fmtMoney(hi, cur)}` })];
  const notes = [`${c.windows || 0} Claude window(s) warned and stayed under the limit`];
  if (picked) notes.push(`plus ${fmtMoney(add, cur)} of stops at ${SCENARIO_LABEL[picked] || picked} of further work`);
  if (s.extra_enabled === false) notes.push("extra usage is off: this work would have been refused, not billed");
  parts.push(el("div", { cls: "muted small", text: notes.join("; ") }));
  return el("div", { cls: "savings-head" }, parts);
}

function stopsTable(s) {
  const st = s.stops || {};
  const keys = st.scenarios || [];
  const rows = [];
  for (const p of ["claude", "codex"]) {
    const q = st[p];
    if (!q || !q.windows) continue;
    rows.push(el("tr", { attrs: { "data-provider": p } },
      el("td", { text: `${PROVIDER_NAME[p]} (${q.windows})` }),
      keys.map((k) => {
        const v = (q.by && q.by[k]) || {};
        const money = isNum(v.usd) && (p === "claude" || isNum(st.codex.credits_per_mtok)) ? ` · ${fmtMoney(v.usd, p === "claude" ? s.currency : "USD")}` : "";
        return el("td", { cls: "r", attrs: { "data-scenario": k }, text: `${isNum(v.pts) ? v.pts.toFixed(0) : "–"} pts${money}` });
      })));
  }
  if (!rows.length) return null;
  return el("div", { cls: "table-wrap" }, el("table", { cls: "grid", attrs: { id: "savings-stops" } },
    el("thead", null, el("tr", null, el("th", { text: "Stopped at the limit" }), keys.map((k) => el("th", { cls: "r", text: `kept working ${SCENARIO_LABEL[k] || k}` })))),
    el("tbody", null, rows)));
}

function itemsTable(s) {
  const items = (s.items || []).slice(0, 12);
  if (!items.length) return null;
  const cur = s.currency || "USD";
  return el("div", { cls: "table-wrap" }, el("table", { cls: "grid", attrs: { id: "savings-items" } },
    el("thead", null, el("tr", null, el("th", { text: "Window" }), el("th", { text: "Ended" }), el("th", { text: "Outcome" }), el("th", { cls: "r", text: "Peak" }), el("th", { cls: "r", text: "Avoided" }))),
    el("tbody", null, items.map((it) => {
      let outcome = OUTCOME_TEXT[it.outcome] || it.outcome;
      if (it.outcome === "quiet" && it.capped) outcome = "hit the limit";
      else if (it.outcome === "quiet" && it.guarded) outcome = "stopped by the guard";
      const avoided = it.outcome === "saved" ? `${it.overshoot_pct.toFixed(0)} pts${isNum(it.usd) ? ` ≈ ${fmtMoney(it.usd, cur)}` : ""}` : "–";
      return el("tr", null,
        el("td", { text: `${PROVIDER_NAME[it.provider] || it.provider} ${winLabel(it.win)}` }),
        el("td", { text: fmtClock(it.resets_at, state.status ? state.status.now : undefined) }),
        el("td", { text: outcome }),
        el("td", { cls: "r", text: isNum(it.peak) ? `${it.peak.toFixed(0)}%` : "–" }),
        el("td", { cls: "r", text: avoided }));
    }))));
}

export function renderSavings() {
  const s = state.savings;
  if (!s) return;
  if (!changed("savings", s, picked)) return;
  const out = [];
  out.push(el("p", { cls: "muted small", text: `Last ${s.days} days: ${s.windows_scored} finished windows scored, ${s.saved} warned and stayed under the limit (${s.slowed} with clear evidence of slowing down), ${s.hit} warned but hit the limit anyway.` }));
  out.push(headline(s));
  const cx = s.codex || {};
  if (cx.windows) out.push(el("p", { text: `Codex: ${(cx.points_low || 0).toFixed(0)} – ${(cx.points_high || 0).toFixed(0)} quota points avoided over ${cx.windows} window(s).` }));
  if (s.stops && (s.stops.windows || s.capped || s.guarded)) {
    out.push(el("div", { cls: "sub-h", text: "Stops" }));
    out.push(scenarioPicker(s));
    const t = stopsTable(s);
    if (t) out.push(t);
    if (s.stops.refused) out.push(el("p", { cls: "muted small", text: `${s.stops.refused} stop(s) where credits were not available: work would have been refused, not billed.` }));
  }
  const t = itemsTable(s);
  if (t) out.push(el("div", { cls: "sub-h", text: "Windows" }), t);
  out.push(el("p", { cls: "muted small", text: "An estimate: it assumes you would have kept the warned pace; the low figure counts only windows where you visibly slowed down. Stops assume your pace before the stop for the chosen length of further work." }));
  swap($("savings"), out);
}
