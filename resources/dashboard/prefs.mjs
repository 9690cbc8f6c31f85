// The user's choices (theme, card view, chart range): shown on the switches,
// applied at once and kept by the server in ui.json.
import { post } from "./api.mjs";
import { $ } from "./lib/dom.mjs";
import { refreshSlow } from "./refresh.mjs";
import { state } from "./state.mjs";
import { renderCards } from "./views/cards.mjs";
import { rebuildCharts } from "./views/charts.mjs";
import { rebuildTokenChart } from "./views/tokens.mjs";

export function applyPrefs() {
  const p = state.prefs;
  document.documentElement.dataset.theme = p.theme;
  for (const [id, key] of [["theme", "theme"], ["card-view", "cardView"], ["range", "range"]]) {
    for (const b of $(id).querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.value === p[key]));
  }
}

// Draws every chart anew in the colours of the theme now in force.
export function restyleCharts() {
  rebuildCharts();
  rebuildTokenChart();
}

async function setPref(key, value) {
  if (state.prefs[key] === value) return;
  const before = state.prefs.theme;
  state.prefs[key] = value;
  applyPrefs();
  if (key === "theme" && before !== value) restyleCharts();
  if (key === "cardView") renderCards();
  if (key === "range") {
    state.series = {};
    refreshSlow();
  }
  try {
    const saved = await post("/api/prefs", { [key]: value });
    if (saved && typeof saved === "object" && !saved.error) Object.assign(state.prefs, saved);
  } catch (e) {
    // Offline: the choice still applies to this page.
  }
}

export function wireSwitch(id, key) {
  for (const b of $(id).querySelectorAll("button")) {
    b.addEventListener("click", () => setPref(key, b.dataset.value));
  }
}
