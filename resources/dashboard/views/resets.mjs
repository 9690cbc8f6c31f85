// The Codex limit resets: how many are left, when the next expires, and
// redeeming one after a confirmation.
import { post } from "../api.mjs";
import { $, el, swap } from "../lib/dom.mjs";
import { fmtClock, fmtDur, isNum } from "../lib/format.mjs";
import { pollNow, state } from "../state.mjs";
import { changed } from "./common.mjs";

export function renderResets() {
  const s = state.status;
  if (!s) return;
  const rc = s.reset_credits && s.reset_credits.codex;
  if (!changed("resets", rc, s.now, state.confirmRedeem, state.busy.redeem, state.results.redeem)) return;
  if (!rc) {
    swap($("resets"));
    return;
  }
  const credits = rc.credits || [];
  const count = isNum(rc.count) ? rc.count : credits.length;
  const next = credits.find((c) => isNum(c.expires_at));
  const out = el("div", { cls: "banner", attrs: { id: "codex-resets" } });
  out.append(
    el("div", { cls: "grow" },
      el("strong", { text: `Codex limit resets: ${count} available` }),
      next ? el("span", { cls: "muted", text: ` · the next expires in ${fmtDur(next.expires_at - s.now)} (${fmtClock(next.expires_at, s.now)})` }) : null));
  if (count > 0 && !state.confirmRedeem) {
    out.append(el("button", { cls: "btn", key: "redeem", text: "Redeem…", attrs: { disabled: !!state.busy.redeem }, on: { click: () => { state.confirmRedeem = true; state.results.redeem = null; renderResets(); } } }));
  }
  const parts = [out];
  if (state.confirmRedeem) {
    parts.push(el("div", { cls: "confirm", attrs: { role: "alertdialog", "aria-label": "Confirm redeem" } },
      el("div", { text: `Redeem one limit reset now? It resets the Codex 5-hour and weekly windows and uses the credit that expires first${next && next.title ? ` (${next.title})` : ""}.` }),
      el("div", { cls: "btn-row" },
        el("button", { cls: "btn btn-primary", key: "redeem-yes", text: "Redeem now", attrs: { disabled: !!state.busy.redeem }, on: { click: redeem } }),
        el("button", { cls: "btn", key: "redeem-no", text: "Cancel", on: { click: () => { state.confirmRedeem = false; renderResets(); } } }))));
  }
  const res = state.results.redeem;
  if (res) parts.push(el("div", { cls: `result ${res.error || res.ok === false ? "bad" : "good"}`, text: res.error || res.message || res.outcome || "done" }));
  swap($("resets"), parts);
}

async function redeem() {
  state.busy.redeem = true;
  renderResets();
  try {
    state.results.redeem = await post("/api/codex/redeem");
  } catch (e) {
    state.results.redeem = { error: "the dashboard server did not answer" };
  }
  state.busy.redeem = false;
  state.confirmRedeem = false;
  renderResets();
  pollNow();
}
