// Alerts and the collector's log: folded entries, and the raw lines on demand.
import { $, el, swap } from "../lib/dom.mjs";
import { state } from "../state.mjs";
import { changed, details, levelPill } from "./common.mjs";

export function renderLog() {
  const lg = state.log;
  if (!lg) return;
  if (!changed("log", lg)) return;
  const entries = lg.entries || [];
  const out = [];
  if (!entries.length) out.push(el("p", { cls: "empty", text: "No alerts or collector errors." }));
  else {
    out.push(el("ul", { cls: "log-list" }, entries.map((e) => el("li", { cls: "log-item" },
      levelPill(e.level || "error"),
      el("div", null,
        el("div", { cls: "log-title", text: e.title }),
        e.parts && e.parts.length ? el("ul", { cls: "log-parts" }, e.parts.map((t) => el("li", { text: t }))) : null),
      el("div", { cls: "log-when" },
        el("div", { text: e.ts || "" }),
        e.count > 1 ? el("div", { text: `×${e.count} since ${e.first || "?"}` }) : null)))));
  }
  if ((lg.lines || []).length) {
    out.push(details("log-lines", "Raw log lines", el("pre", { cls: "lines mono", text: lg.lines.join("\n") })));
  }
  swap($("log"), out);
}
