// Token use: the totals of the span, the bar chart per hour or day (uPlot)
// and the projects that used the most.
import { $, el, swap } from "../lib/dom.mjs";
import { sumTokens, tokenColumns, tokenXRange } from "../lib/buckets.mjs";
import { fmtAxisUsd, fmtClock, fmtMoney, fmtTok, isNum } from "../lib/format.mjs";
import { tokenHours, tokenSpanText } from "../lib/ranges.mjs";
import { PROVIDER_NAME, state } from "../state.mjs";
import { changed } from "./common.mjs";
import { axisOpts, chartColors } from "./plot.mjs";

export function renderTokens() {
  const t = state.tokens;
  if (!t) return;
  if (!changed("tokens", t)) return;
  const kappa = isNum(t.kappa) ? t.kappa : 1;
  const { byTime, totals } = sumTokens(t.series);
  const hours = tokenHours(state.prefs.range);
  $("tokens-span").textContent = tokenSpanText(hours, t.bucket);

  const stat = (label, value, title) => el("div", { cls: "stat", title }, el("div", { cls: "l", text: label }), el("div", { cls: "v", text: value }));
  const usd = totals.claude.usd;
  swap($("tokens-summary"),
    stat("Claude tokens", fmtTok(totals.claude.tokens)),
    stat("Codex tokens", fmtTok(totals.codex.tokens)),
    stat("Claude at API prices", fmtMoney(usd), "what the same tokens would cost at the public per-token list prices"),
    kappa !== 1 ? stat(`Calibrated (κ ${kappa.toFixed(2)})`, fmtMoney(usd * kappa), "list prices scaled by what Claude Code itself reported for your sessions") : null);

  const data = tokenColumns(byTime);
  const xs = data[0];
  const box = $("tokens-chart");
  if (!xs.length) {
    if (state.tokenChart) { state.tokenChart.destroy(); state.tokenChart = null; }
    swap(box, el("p", { cls: "empty", text: "No token use recorded in this span." }));
  } else {
    state.tokenXr = tokenXRange(xs, hours, t.bucket, Date.now() / 1000);
    if (!state.tokenChart || state.tokenChart.bucket !== t.bucket) {
      if (state.tokenChart) state.tokenChart.destroy();
      box.replaceChildren();
      state.tokenChart = tokenChart(box, t.bucket);
      state.tokenChart.bucket = t.bucket;
    }
    state.tokenChart.setData(data);
  }

  const projects = t.projects || [];
  swap($("tokens-projects"),
    el("div", { cls: "sub-h", text: "By project" }),
    projects.length
      ? el("div", { cls: "table-wrap" }, el("table", { cls: "grid", attrs: { id: "projects-table" } },
          el("thead", null, el("tr", null, el("th", { text: "Project" }), el("th", { text: "Agent" }), el("th", { cls: "r", text: "Tokens" }), el("th", { cls: "r", text: "Sessions" }))),
          el("tbody", null, projects.map((p) => el("tr", null,
            el("td", { cls: "wrap", text: p.project }),
            el("td", { text: PROVIDER_NAME[p.provider] || p.provider }),
            el("td", { cls: "r", text: fmtTok(p.tokens) }),
            el("td", { cls: "r", text: p.sessions }))))))
      : el("p", { cls: "empty", text: "No projects in this span." }));
}

function tokenChart(box, bucket) {
  const c = chartColors();
  const bars = uPlot.paths && uPlot.paths.bars;
  const opts = {
    width: Math.max(240, box.clientWidth || 600), height: 220,
    padding: [8, 8, 0, 0],
    cursor: { drag: { x: false, y: false } },
    scales: {
      // The whole asked-for span, whether or not every bucket has tokens.
      x: { time: true, range: () => state.tokenXr || [0, 1] },
      tok: { range: (u, min, max) => [0, Math.max(1, max || 0) * 1.1] },
      usd: { range: (u, min, max) => [0, Math.max(0.01, max || 0) * 1.1] },
    },
    axes: [
      axisOpts(c),
      axisOpts(c, { scale: "tok", size: 60, values: (u, vals) => vals.map(fmtTok) }),
      axisOpts(c, { scale: "usd", side: 1, size: 56, grid: { show: false }, values: (u, vals) => vals.map(fmtAxisUsd) }),
    ],
    series: [
      { value: (u, v) => (v == null ? "–" : bucket === "hour" ? fmtClock(v) : new Date(v * 1000).toLocaleDateString()) },
      { label: "Claude tokens", scale: "tok", stroke: c.used, fill: `${c.used}99`, width: 1, paths: bars ? bars({ size: [0.4, 40], align: -1 }) : undefined, points: { show: false }, value: (u, v) => fmtTok(v) },
      { label: "Codex tokens", scale: "tok", stroke: c.codex, fill: `${c.codex}99`, width: 1, paths: bars ? bars({ size: [0.4, 40], align: 1 }) : undefined, points: { show: false }, value: (u, v) => fmtTok(v) },
      { label: "Claude $ (list)", scale: "usd", stroke: c.forecast, width: 2, value: (u, v) => fmtMoney(v) },
    ],
  };
  return new uPlot(opts, [[], [], [], []], box);
}

// Makes the token chart anew on the next draw (the theme changed its colours).
export function rebuildTokenChart() {
  if (state.tokenChart) {
    state.tokenChart.destroy();
    state.tokenChart = null;
  }
  state.drawn.tokens = null;
  renderTokens();
}

export function resizeTokenChart() {
  if (state.tokenChart) {
    const box = $("tokens-chart");
    const w = Math.max(240, box.clientWidth);
    if (Math.abs(state.tokenChart.width - w) > 2) state.tokenChart.setSize({ width: w, height: 220 });
  }
}
