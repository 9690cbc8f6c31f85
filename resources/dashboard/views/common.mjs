// Pieces every part of the page draws with.
import { el, selecting } from "../lib/dom.mjs";
import { state } from "../state.mjs";

// Redraws only when the inputs of a part changed.
export function changed(part, ...inputs) {
  if (selecting()) return false;
  const sig = JSON.stringify(inputs);
  if (state.drawn[part] === sig) return false;
  state.drawn[part] = sig;
  return true;
}

// A <details> block whose open state survives redraws.
export function details(key, summary, ...kids) {
  const d = el("details", { attrs: { open: !!state.open[key] } }, el("summary", { cls: "muted small", text: summary }), ...kids);
  d.addEventListener("toggle", () => { state.open[key] = d.open; });
  return d;
}

const LEVEL_CLASS = { ok: "pill-ok", info: "pill-info", warn: "pill-warn", critical: "pill-critical", block: "pill-block", error: "pill-error", allow: "pill-ok" };

export function levelPill(level, text) {
  return el("span", { cls: `pill ${LEVEL_CLASS[level] || ""}`, text: text || level });
}
