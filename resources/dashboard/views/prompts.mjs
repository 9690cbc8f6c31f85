// Expensive Codex prompts (a large token bill for a small answer) with their
// causes and tips, and idle threads whose next prompt re-reads a long
// history uncached.
import { getJSON } from "../api.mjs";
import { $, el, swap } from "../lib/dom.mjs";
import { fmtClock, fmtDur, fmtTok, isNum } from "../lib/format.mjs";
import { state } from "../state.mjs";
import { changed, details } from "./common.mjs";

export async function refreshPrompts() {
  try {
    const p = await getJSON("/api/prompts?days=7");
    if (p) state.prompts = p;
  } catch (e) {
    // keep the last drawn list
  }
  renderPrompts();
}

function projectName(path) {
  const parts = String(path || "").split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "?";
}

function pointsText(it) {
  if (!isNum(it.pct)) return "5h points: not measurable (no reading from the same window just before it)";
  if (it.parallel) return `5h points: up to ${it.pct.toFixed(0)} (other sessions ran at the same time)`;
  return `5h points: ${it.pct.toFixed(0)}`;
}

export function renderPrompts() {
  const o = state.prompts;
  if (!o) return;
  const now = state.status ? state.status.now : undefined;
  if (!changed("prompts", o, now && Math.floor(now / 60))) return;
  const out = [];
  out.push(el("p", { cls: "muted small", text: `Codex, last ${o.days} days: ${o.prompts} prompts, ${o.flagged} expensive for a small answer (${fmtTok(o.flagged_tokens)} of ${fmtTok(o.total_tokens)} tokens).` }));
  const items = o.items || [];
  if (items.length) {
    out.push(el("ul", { cls: "prompt-list", attrs: { id: "prompt-items" } }, items.map((it) => el("li", { cls: "prompt-item", attrs: { "data-turn": it.turn } },
      el("div", { cls: "prompt-head" },
        el("strong", { text: it.headline }),
        el("span", { cls: "muted small", text: ` · ${projectName(it.project)} [${String(it.session || "").slice(0, 8)}] · ${fmtClock(it.end, now)}` })),
      el("ul", { cls: "log-parts" }, (it.causes || []).map((c) => el("li", { text: c })), el("li", { text: pointsText(it) })),
      details(`tips-${it.turn}`, "What helps", el("ul", { cls: "tips" }, (it.tips || []).map((t) => el("li", { text: t }))))))));
  } else {
    out.push(el("p", { cls: "empty", text: "No expensive prompts in this period." }));
  }
  const idle = o.idle || [];
  if (idle.length) {
    const cost = o.cold_cost;
    const typical = cost && isNum(cost.median_pct) ? ` Prompts that started cold cost a median of ${cost.median_pct.toFixed(0)} 5h point${cost.median_pct === 1 ? "" : "s"} (${cost.n} measured).` : "";
    out.push(el("div", { cls: "sub-h", text: "Idle threads" }));
    out.push(el("p", { cls: "muted small", text: `Idle for more than ${fmtDur(o.cache_ttl_s)}: the next prompt in them re-reads the whole history at full price.${typical}` }));
    out.push(el("div", { cls: "table-wrap" }, el("table", { cls: "grid", attrs: { id: "idle-threads" } },
      el("thead", null, el("tr", null, el("th", { text: "Thread" }), el("th", { cls: "r", text: "History" }), el("th", { cls: "r", text: "Idle" }))),
      el("tbody", null, idle.map((t) => el("tr", null,
        el("td", { text: `${projectName(t.project)} [${String(t.session || "").slice(0, 8)}]` }),
        el("td", { cls: "r", text: `${fmtTok(t.ctx)} tokens` }),
        el("td", { cls: "r", text: fmtDur(t.idle) })))))));
  }
  if (items.length) out.push(el("p", { cls: "muted small", text: o.advice || "" }));
  swap($("prompts"), out);
}
