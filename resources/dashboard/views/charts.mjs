// The history and forecast chart of each quota window (uPlot): the readings,
// the forecast to the reset, the 100 % limit and the present moment.
import { $, el, swap } from "../lib/dom.mjs";
import { fmtClock, fmtPct, isNum, winLabel } from "../lib/format.mjs";
import { chartData, xRange } from "../lib/series.mjs";
import { PROVIDER_NAME, state } from "../state.mjs";
import { changed } from "./common.mjs";
import { axisOpts, chartColors } from "./plot.mjs";

function makeChart(box, key) {
  const c = chartColors();
  const width = Math.max(240, box.clientWidth || 360);
  const opts = {
    width, height: 200,
    padding: [8, 8, 0, 0],
    cursor: { drag: { x: false, y: false }, points: { size: 6 } },
    legend: { live: true },
    scales: {
      x: { time: true, range: () => (state.charts.get(key) || {}).xr || [0, 1] },
      y: { range: (u, min, max) => [0, Math.max(105, Math.ceil(((max || 0) * 1.05) / 10) * 10)] },
    },
    axes: [axisOpts(c), axisOpts(c, { size: 52, values: (u, vals) => vals.map((v) => `${v}%`) })],
    series: [
      { value: (u, v) => (v == null ? "–" : fmtClock(v)) },
      { label: "used", stroke: c.used, width: 2, fill: `${c.used}22`, value: (u, v) => fmtPct(v, 1) },
      { label: "forecast", stroke: c.forecast, width: 2, dash: [6, 4], spanGaps: true, points: { show: false }, value: (u, v) => fmtPct(v, 1) },
      { label: "calibrated", stroke: c.forecast, width: 1, dash: [2, 4], spanGaps: true, points: { show: false }, value: (u, v) => fmtPct(v, 1) },
    ],
    hooks: {
      draw: [(u) => {
        // The 100 % limit and the present moment.
        const ctx = u.ctx;
        ctx.save();
        const y = Math.round(u.valToPos(100, "y", true));
        ctx.strokeStyle = c.critical;
        ctx.setLineDash([4, 4]);
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(u.bbox.left, y);
        ctx.lineTo(u.bbox.left + u.bbox.width, y);
        ctx.stroke();
        const entry = state.charts.get(key);
        if (entry && entry.now) {
          const x = Math.round(u.valToPos(entry.now, "x", true));
          ctx.strokeStyle = c.text;
          ctx.setLineDash([2, 3]);
          ctx.beginPath();
          ctx.moveTo(x, u.bbox.top);
          ctx.lineTo(x, u.bbox.top + u.bbox.height);
          ctx.stroke();
        }
        ctx.restore();
      }],
    },
  };
  return new uPlot(opts, [[], [], [], []], box);
}

export function renderCharts() {
  const s = state.status;
  if (!s) return;
  const wins = (s.windows || []).map((f) => ({ provider: f.provider, win: f.win }));
  const keys = wins.map((w) => `${w.provider}/${w.win}`);
  const host = $("charts");
  // Drop charts of windows that are gone.
  for (const [key, entry] of state.charts) {
    if (!keys.includes(key)) {
      entry.plot.destroy();
      entry.card.remove();
      state.charts.delete(key);
    }
  }
  if (!wins.length) {
    if (!host.querySelector(".empty")) swap(host, el("p", { cls: "empty", text: "Charts appear once a window has readings." }));
    return;
  }
  const empty = host.querySelector(".empty");
  if (empty) empty.remove();
  wins.forEach((w, i) => {
    const key = keys[i];
    let entry = state.charts.get(key);
    if (!entry) {
      const title = el("h3", null, el("span", { text: `${PROVIDER_NAME[w.provider] || w.provider} · ${winLabel(w.win)}` }), el("span", { cls: "muted small" }));
      const box = el("div", { cls: "chart-box" });
      const note = el("div", { cls: "chart-note" });
      const cardEl = el("div", { cls: "chart-card", attrs: { "data-window": key } }, title, box, note);
      host.appendChild(cardEl);
      entry = { card: cardEl, box, note, sub: title.lastChild, plot: null, xr: null, now: null };
      state.charts.set(key, entry);
      entry.plot = makeChart(box, key);
    }
    // Keep the DOM order the same as the windows' order.
    if (host.children[i] !== entry.card) host.insertBefore(entry.card, host.children[i] || null);
    const data = state.series[key];
    if (data && changed(`chart:${key}`, data, state.prefs.range, entry.gen || 0)) {
      entry.xr = xRange(data, state.prefs.range);
      entry.now = data.now;
      entry.plot.setData(chartData(data));
      const f = data.forecast;
      entry.sub.textContent = f && isNum(f.resets_at) && !f.rolled_over ? `resets ${fmtClock(f.resets_at, data.now)}` : "";
      entry.note.textContent = f && isNum(f.projected_at_reset) && !f.rolled_over
        ? `Projected ${fmtPct(f.projected_at_reset)} at the reset${f.rate_basis ? ` · ${f.rate_basis}` : ""}`
        : (data.samples || []).length ? "" : "No readings in this range.";
    }
  });
}

// Makes every window chart anew (the theme changed its colours).
export function rebuildCharts() {
  for (const [, entry] of state.charts) {
    entry.plot.destroy();
    entry.box.replaceChildren();
    entry.plot = makeChart(entry.box, keyOf(entry));
    entry.gen = (entry.gen || 0) + 1;
  }
  renderCharts();
}

function keyOf(entry) {
  for (const [k, e] of state.charts) if (e === entry) return k;
  return "";
}

export function resizeCharts() {
  for (const [, e] of state.charts) {
    const w = Math.max(240, e.box.clientWidth);
    if (Math.abs(e.plot.width - w) > 2) e.plot.setSize({ width: w, height: 200 });
  }
}
