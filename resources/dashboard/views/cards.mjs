// The quota window cards: used (or available) share, the reset, the forecast
// at the reset, the burn rate and what the window is worth.
import { $, el, swap } from "../lib/dom.mjs";
import { fmtClock, fmtDur, fmtMoney, fmtPct, fmtRate, isNum, winLabel } from "../lib/format.mjs";
import { PROVIDER_NAME, state } from "../state.mjs";
import { changed, levelPill } from "./common.mjs";

export function renderCards() {
  const s = state.status;
  if (!s) return;
  const view = state.prefs.cardView;
  if (!changed("cards", s.windows, s.now, view)) return;
  const wins = s.windows || [];
  if (!wins.length) {
    swap($("cards"), el("p", { cls: "empty", text: "No quota readings yet. They arrive from the status-line hook, the logs and the opt-in polls." }));
    return;
  }
  swap($("cards"), wins.map((f) => card(f, s.now, view)));
}

function card(f, now, view) {
  const used = isNum(f.used) ? f.used : null;
  const avail = view === "avail";
  const shown = used == null ? null : avail ? Math.max(0, 100 - used) : used;
  const proj = f.projected_at_reset;
  const projShown = isNum(proj) ? (avail ? Math.max(0, 100 - proj) : proj) : null;
  const rows = [];
  const row = (k, ...v) => rows.push(el("dt", { text: k }), el("dd", null, ...v));
  if (f.rolled_over) row("Reset", "window reset since the last reading");
  else if (isNum(f.resets_at)) row("Resets", `in ${fmtDur(f.resets_at - now)} · ${fmtClock(f.resets_at, now)}`);
  if (isNum(proj)) {
    const cal = isNum(f.projected_calibrated) ? ` (calibrated ${fmtPct(avail ? Math.max(0, 100 - f.projected_calibrated) : f.projected_calibrated)})` : "";
    row(avail ? "Left at reset" : "At reset", `${fmtPct(projShown)}${cal}`);
  }
  if (isNum(f.rate) && f.rate > 0) row("Burn", `${fmtRate(f.rate)}${isNum(f.safe_rate) ? ` · safe ${fmtRate(f.safe_rate)}` : ""}`);
  if (isNum(f.exhaust_at) && (!isNum(f.resets_at) || f.exhaust_at < f.resets_at)) row("Runs out", `in ${fmtDur(f.exhaust_at - now)} · ${fmtClock(f.exhaust_at, now)}`);
  const r = f.runway;
  if (r && isNum(r.per_pct)) {
    if (isNum(r.extra_raw) && r.extra_raw > 0) row("Past limit", `≈ ${fmtMoney(r.extra_raw, r.currency)}${isNum(r.extra_cal) ? ` (calibrated ${fmtMoney(r.extra_cal, r.currency)})` : ""}`);
    row("1% worth", fmtMoney(r.per_pct, r.currency));
  }
  if (isNum(f.credits_past_limit)) row("Credits past limit", f.credits_past_limit.toFixed(1));
  if (f.overage && f.overage.detail) row("Past 100%", f.overage.detail);

  const barFill = shown == null ? 0 : Math.min(100, shown);
  const bar = el("div", { cls: "bar", attrs: { role: "img", "aria-label": `${fmtPct(shown)} ${avail ? "available" : "used"}` } },
    el("div", { cls: "fill", style: { width: `${barFill}%` } }),
    projShown != null && !f.rolled_over ? el("div", { cls: "proj", title: `${avail ? "left" : "projected"} at reset: ${fmtPct(projShown)}`, style: { left: `calc(${Math.min(100, Math.max(0, projShown))}% - 1px)` } }) : null);

  const notes = [f.rate_basis, f.confidence ? `${f.confidence} confidence` : null, f.reset_source && f.reset_source !== "reported" ? f.reset_source : null,
    isNum(f.last_sample_ts) ? `read ${fmtDur(now - f.last_sample_ts)} ago` : null].filter(Boolean);

  return el("article", { cls: `card lvl-${f.level || "ok"}`, attrs: { "data-window": `${f.provider}/${f.win}` } },
    el("div", { cls: "card-head" },
      el("div", { cls: "card-title" }, el("span", { cls: "prov", text: `${PROVIDER_NAME[f.provider] || f.provider} · ` }), winLabel(f.win)),
      levelPill(f.level || "ok")),
    el("div", { cls: "big" }, el("span", { cls: "v", text: fmtPct(shown) }), el("span", { cls: "u", text: avail ? "available" : "used" })),
    bar,
    el("dl", { cls: "kv" }, rows),
    f.reasons && f.reasons.length ? el("ul", { cls: "reasons" }, f.reasons.map((t) => el("li", { text: t }))) : null,
    f.advice && f.advice.length ? el("ul", { cls: "advice" }, f.advice.map((t) => el("li", { text: t }))) : null,
    notes.length ? el("div", { cls: "foot-note", text: notes.join(" · ") }) : null);
}
