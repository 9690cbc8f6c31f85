// Money: the runway lines, Claude's extra usage, Codex credits, the price
// basis, the rest of the Claude week by demand, and recent Codex credit use.
import { $, el, swap } from "../lib/dom.mjs";
import { fmtClock, fmtMoney, isNum } from "../lib/format.mjs";
import { state } from "../state.mjs";
import { changed } from "./common.mjs";

export function renderMoney() {
  const s = state.status;
  if (!s) return;
  if (!changed("money", s.runway_lines, s.horizon, s.claude_extra, s.codex_credits, s.price, s.now)) return;
  const out = [];
  const lines = (s.runway_lines || []).map((l) => String(l).replace(/^\s+/, "")).filter(Boolean);
  out.push(lines.length ? el("div", { cls: "lines mono", attrs: { id: "runway-lines" }, text: lines.join("\n") }) : el("p", { cls: "empty", text: "No money figures yet: they need Claude readings of at least 5% with token history, or Codex credit readings." }));

  const ex = s.claude_extra || {};
  const div = isNum(ex.div) && ex.div > 0 ? ex.div : 100;
  const cur = ex.currency || "USD";
  const stats = [];
  const stat = (label, value, title) => stats.push(el("div", { cls: "stat", title }, el("div", { cls: "l", text: label }), el("div", { cls: "v", text: value })));
  if (ex.enabled != null) {
    const on = ex.enabled && !ex.blocked;
    stat("Claude extra usage", ex.enabled ? (ex.blocked ? "blocked" : "on") : "off");
    if (on && isNum(ex.used) && isNum(ex.limit)) stat("Extra used", `${fmtMoney(ex.used / div, cur)} of ${fmtMoney(ex.limit / div, cur)}`);
  }
  const cc = s.codex_credits || {};
  if (isNum(cc.balance)) stat("Codex credits", cc.balance.toFixed(2));
  if (isNum(cc.burn_per_h) && cc.burn_per_h > 0) stat("Codex burn", `${cc.burn_per_h.toFixed(2)}/h`);
  const p = s.price || {};
  if (isNum(p.kappa)) stat("Price basis", p.calibrated ? `κ ${p.kappa.toFixed(2)}` : "list prices", p.calibrated ? `calibrated from ${p.sessions} sessions that Claude Code reported` : "not calibrated yet: fewer than two sessions with reported costs");
  if (stats.length) out.push(el("div", { cls: "stats" }, stats));

  const h = s.horizon;
  if (h && h.scenarios) {
    out.push(el("div", { cls: "sub-h", text: `Rest of the Claude week (reset ${fmtClock(h.reset, s.now)})` }));
    const hc = h.currency;
    const rows = ["lighter", "typical", "heavier"].filter((k) => h.scenarios[k]).map((k) => {
      const r = h.scenarios[k];
      return el("tr", null,
        el("td", { text: k }),
        el("td", { cls: "r", text: fmtMoney(r.credit, hc) }),
        el("td", { cls: "r", text: isNum(r.blocked) && r.blocked > 0 ? fmtMoney(r.blocked, hc) : "–" }),
        el("td", { text: isNum(r.weekly_out) ? fmtClock(r.weekly_out, s.now) : "not reached" }),
        el("td", { text: isNum(r.first_credit) ? fmtClock(r.first_credit, s.now) : "–" }));
    });
    out.push(el("div", { cls: "table-wrap" }, el("table", { cls: "grid" },
      el("thead", null, el("tr", null, el("th", { text: "Demand" }), el("th", { cls: "r", text: "Billed extra" }), el("th", { cls: "r", text: "Refused" }), el("th", { text: "Weekly runs out" }), el("th", { text: "First billed" }))),
      el("tbody", null, rows))));
    const facts = [];
    if (isNum(h.quota7_left_usd)) facts.push(`weekly quota left worth ≈ ${fmtMoney(h.quota7_left_usd, hc)}`);
    if (isNum(h.per7)) facts.push(`1% of the week ≈ ${fmtMoney(h.per7, hc)}`);
    if (isNum(h.cap_left)) facts.push(`extra-usage cap left ${fmtMoney(h.cap_left, hc)}`);
    if (facts.length) out.push(el("p", { cls: "muted small", text: facts.join(" · ") }));
  }
  const uses = (cc.uses || []).slice(0, 5);
  if (uses.length) {
    out.push(el("div", { cls: "sub-h", text: "Recent Codex credit use" }));
    out.push(el("div", { cls: "table-wrap" }, el("table", { cls: "grid" },
      el("tbody", null, uses.map((u) => el("tr", null,
        el("td", { text: u.kind === "reload" ? "top-up" : "spent" }),
        el("td", { text: fmtClock(u.ts, s.now) }),
        el("td", { cls: "r", text: isNum(u.spent) ? u.spent.toFixed(2) : "–" })))))));
  }
  swap($("money"), out);
}
