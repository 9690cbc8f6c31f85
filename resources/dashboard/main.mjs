// The dashboard page: polls the loopback JSON API and redraws the parts whose
// data changed. Every text that comes from the API (log lines, project names,
// reasons) is inserted as text nodes, never parsed as HTML.
//
// build-page.mjs joins this module and the ones it imports into the page's
// one inline script: lib/ holds the helpers (all but dom.mjs pure, without
// DOM access, and tested with node), views/ one module per part of the page.
import { getJSON } from "./api.mjs";
import { applyPrefs, restyleCharts, wireSwitch } from "./prefs.mjs";
import { poll } from "./refresh.mjs";
import { POLL_MS, setPoller, state } from "./state.mjs";
import { resizeCharts } from "./views/charts.mjs";
import { resizeTokenChart } from "./views/tokens.mjs";

async function start() {
  setPoller(poll);
  wireSwitch("theme", "theme");
  wireSwitch("card-view", "cardView");
  wireSwitch("range", "range");
  try {
    const p = await getJSON("/api/prefs");
    if (p && typeof p === "object") Object.assign(state.prefs, p);
  } catch (e) {
    // defaults
  }
  applyPrefs();
  const mq = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  if (mq && mq.addEventListener) mq.addEventListener("change", () => { if (state.prefs.theme === "auto") restyleCharts(); });
  if (window.ResizeObserver) {
    new ResizeObserver(() => {
      resizeCharts();
      resizeTokenChart();
    }).observe(document.querySelector("main"));
  }
  await poll();
  document.documentElement.dataset.ready = "1";
  // A hidden tab stops asking; it catches up as soon as it is shown again.
  setInterval(() => { if (!document.hidden) poll(); }, POLL_MS);
  document.addEventListener("visibilitychange", () => { if (!document.hidden) poll(); });
}

start();
