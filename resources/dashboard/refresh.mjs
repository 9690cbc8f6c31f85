// Asking the server: the quick parts on every poll, the charts, tokens and
// hook state on every third; each part redraws when its answer changed.
import { getJSON } from "./api.mjs";
import { $ } from "./lib/dom.mjs";
import { seriesHours, tokenHours } from "./lib/ranges.mjs";
import { SLOW_EVERY, state } from "./state.mjs";
import { renderCards } from "./views/cards.mjs";
import { renderCharts } from "./views/charts.mjs";
import { refreshInstall, renderGuard } from "./views/guard.mjs";
import { renderBanners, renderHeader } from "./views/header.mjs";
import { renderLog } from "./views/log.mjs";
import { renderMoney } from "./views/money.mjs";
import { renderResets } from "./views/resets.mjs";
import { renderTokens } from "./views/tokens.mjs";

async function refreshSeries() {
  const s = state.status;
  if (!s) return;
  const range = state.prefs.range;
  await Promise.all((s.windows || []).map(async (f) => {
    const key = `${f.provider}/${f.win}`;
    const q = `provider=${encodeURIComponent(f.provider)}&win=${encodeURIComponent(f.win)}&hours=${seriesHours(range, f.win)}`;
    try {
      const d = await getJSON(`/api/series?${q}`);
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
  return Promise.all([refreshSeries(), refreshTokens(), refreshInstall().then(renderGuard)]);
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
    if (state.tick % SLOW_EVERY === 0) await refreshSlow();
    state.tick++;
  } catch (e) {
    $("offline").hidden = false;
  } finally {
    state.polling = false;
  }
}
