// Asking the server: the quick parts on every poll, the charts, tokens and
// hook state on every third; each part redraws when its answer changed.
import { getJSON } from "./api.mjs";
import { $ } from "./lib/dom.mjs";
import { seriesHours, tokenHours } from "./lib/ranges.mjs";
import { nominalHours } from "./lib/series.mjs";
import { SLOW_EVERY, state } from "./state.mjs";
import { refreshAudit } from "./views/audit.mjs";
import { renderCards } from "./views/cards.mjs";
import { renderCharts } from "./views/charts.mjs";
import { refreshInstall, renderGuard } from "./views/guard.mjs";
import { renderBanners, renderHeader } from "./views/header.mjs";
import { renderLog } from "./views/log.mjs";
import { renderMoney } from "./views/money.mjs";
import { refreshPrompts } from "./views/prompts.mjs";
import { renderResets } from "./views/resets.mjs";
import { refreshSavings } from "./views/savings.mjs";
import { refreshThreads } from "./views/threads.mjs";
import { renderTokens } from "./views/tokens.mjs";

// One window's series for a range. The "window" range asks for the window's
// own length, which the series answer states (nominal_h): until a window's
// first answer is in, the page asks for the fallback length and, when the
// answer names another, asks again at once.
async function fetchSeries(f, range) {
  const key = `${f.provider}/${f.win}`;
  const ask = (hours) =>
    getJSON(`/api/series?provider=${encodeURIComponent(f.provider)}&win=${encodeURIComponent(f.win)}&hours=${hours}`);
  const hours = seriesHours(range, state.nominal[key]);
  let d = await ask(hours);
  if (d && d.forecast) {
    state.nominal[key] = nominalHours(d);
    const own = seriesHours(range, state.nominal[key]);
    if (own !== hours) d = await ask(own);
  }
  return d;
}

async function refreshSeries() {
  const s = state.status;
  if (!s) return;
  const range = state.prefs.range;
  await Promise.all((s.windows || []).map(async (f) => {
    const key = `${f.provider}/${f.win}`;
    try {
      const d = await fetchSeries(f, range);
      if (d && state.prefs.range === range) state.series[key] = d;
    } catch (e) {
      // keep the last drawn series
    }
  }));
  renderCharts();
}

async function refreshTokens() {
  try {
    const t = await getJSON(`/api/tokens?hours=${tokenHours(state.prefs.range)}`);
    if (t) state.tokens = t;
    renderTokens();
  } catch (e) {
    // keep the last drawn figures
  }
}

export function refreshSlow() {
  refreshAudit(); // every third poll too, not awaited: a first audit may take a while
  return Promise.all([
    refreshSeries(),
    refreshTokens(),
    refreshInstall().then(renderGuard),
    refreshSavings(),
    refreshPrompts(),
  ]);
}

export async function poll() {
  if (state.polling) return;
  state.polling = true;
  try {
    const [st, g, lg] = await Promise.all([getJSON("/api/status"), getJSON("/api/guard"), getJSON("/api/log")]);
    $("offline").hidden = true;
    if (st) state.status = st;
    if (g) state.guard = g;
    if (lg) state.log = lg;
    renderHeader();
    renderBanners();
    renderCards();
    renderResets();
    renderMoney();
    renderGuard();
    renderLog();
    renderCharts();
    refreshThreads(); // not awaited: reading the agents' logs must not hold up the rest
    if (state.tick % SLOW_EVERY === 0) await refreshSlow();
    state.tick++;
  } catch (e) {
    $("offline").hidden = false;
  } finally {
    state.polling = false;
  }
}
