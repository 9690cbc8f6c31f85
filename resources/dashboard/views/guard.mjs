// The limit guard of each agent: its decision, whether the hook protects it,
// the live windows, Stop / Allow anyway, and installing or removing the hook.
import { getJSON, post } from "../api.mjs";
import { $, el, swap } from "../lib/dom.mjs";
import { fmtClock, fmtDur, fmtPct, isNum, winLabel } from "../lib/format.mjs";
import { AGENT_NAME, PROVIDERS, state } from "../state.mjs";
import { changed, details, levelPill } from "./common.mjs";

const PROTECTION = {
  active: ["ok", "Protected: a block stops new prompts and tool calls"],
  no_fresh_data: ["warn", "Hook running, but no fresh readings to judge by"],
  hook_not_confirmed: ["warn", "Hook installed, not seen running yet"],
  hook_not_installed: ["block", "Not protected: the hook is not installed"],
};

export function renderGuard() {
  const g = state.guard;
  if (!g) return;
  if (!changed("guard", g, state.install, state.busy, state.results)) return;
  swap($("guard"), PROVIDERS.filter((p) => g[p]).map((p) => guardPanel(p, g[p], state.install[p])));
}

function guardPanel(p, gs, info) {
  const now = state.status ? state.status.now : Date.now() / 1000;
  const dec = gs.decision || "allow";
  const decText = { allow: "allowed", warn: "warning", block: gs.stop ? "stopped" : "blocked" }[dec] || dec;
  const prot = PROTECTION[gs.protection] || ["info", gs.protection || "unknown"];
  const busy = !!state.busy[`guard:${p}`];
  const res = state.results[`guard:${p}`];
  const wins = (gs.windows || []).map((w) =>
    el("span", { cls: "gwin" }, `${winLabel(w.win)} `, el("b", { text: fmtPct(w.used) }),
      w.allowed ? " · allowed anyway" : w.level !== "ok" ? ` · ${w.level}` : "",
      isNum(w.resets_at) ? el("span", { cls: "muted", text: ` · resets ${fmtClock(w.resets_at, now)}` }) : null));

  const hook = [];
  if (info) {
    const installed = !!info.installed;
    const where = info.file || "";
    hook.push(el("div", null,
      el("strong", { text: "Hook: " }),
      installed ? (info.current ? "installed" : "installed, but it runs another copy of quelm") : "not installed",
      where ? el("span", { cls: "muted", text: ` · ${where}` }) : null));
    if (info.error) hook.push(el("div", { cls: "result bad", text: info.error }));
    hook.push(el("div", { cls: "btn-row" },
      !installed || !info.current
        ? el("button", { cls: "btn", key: `install:${p}`, text: installed ? "Reinstall hook" : "Install hook", attrs: { disabled: busy, "data-action": "install" }, on: { click: () => hookAction(p, "install") } })
        : null,
      installed ? el("button", { cls: "btn", key: `remove:${p}`, text: "Remove hook", attrs: { disabled: busy, "data-action": "remove" }, on: { click: () => hookAction(p, "remove") } }) : null));
    if (info.command) {
      hook.push(details(`hook:${p}`, "Set up by hand",
        el("pre", { cls: "mono", text: info.command }),
        info.settings ? el("pre", { cls: "mono", text: JSON.stringify(info.settings, null, 2) }) : null));
    }
  }

  return el("div", { cls: "gp", attrs: { "data-provider": p, "data-decision": dec, "data-stop": String(!!gs.stop) } },
    el("div", { cls: "gp-head" }, el("h3", { text: AGENT_NAME[p] }), levelPill(dec === "allow" ? "ok" : dec, decText)),
    el("div", { cls: "protection" }, levelPill(prot[0], prot[1]),
      isNum(gs.hook_seen_ago) ? el("span", { cls: "muted small", text: ` hook last ran ${fmtDur(gs.hook_seen_ago)} ago` }) : null),
    gs.reason ? el("p", { cls: "reason", text: gs.reason }) : null,
    gs.stop && isNum(gs.stop_until) ? el("p", { cls: "reason", text: `Stopped until ${fmtClock(gs.stop_until, now)} (in ${fmtDur(gs.stop_until - now)}).` }) : null,
    wins.length ? el("div", { cls: "gwins" }, wins) : el("p", { cls: "muted small", text: "No live readings." }),
    el("div", { cls: "muted small", text: `warns at ${gs.warn_at}%, blocks at ${gs.block_at}%` }),
    el("div", { cls: "btn-row" },
      el("button", { cls: "btn btn-danger", key: `stop:${p}`, text: "Stop", title: `refuse new ${AGENT_NAME[p]} steps until the window resets`, attrs: { disabled: busy || !!gs.stop, "data-action": "stop" }, on: { click: () => guardAction(p, "stop") } }),
      el("button", { cls: "btn", key: `allow:${p}`, text: "Allow anyway", title: "lift a stop or a threshold block until the window resets", attrs: { disabled: busy || dec === "allow", "data-action": "allow" }, on: { click: () => guardAction(p, "allow") } })),
    res ? el("div", { cls: `result ${res.error ? "bad" : "good"}`, text: res.error || res.text }) : null,
    hook.length ? el("div", { cls: "hook" }, hook) : null);
}

async function guardAction(p, what) {
  const k = `guard:${p}`;
  state.busy[k] = true;
  renderGuard();
  try {
    const r = await post(`/api/guard/${p}/${what}`);
    if (r && r.error) state.results[k] = { error: r.error };
    else {
      state.results[k] = { text: what === "stop" ? `${AGENT_NAME[p]} stopped.` : `${AGENT_NAME[p]} allowed until the window resets.` };
      if (r && r.provider === p && state.guard && state.guard[p]) Object.assign(state.guard[p], r);
    }
  } catch (e) {
    state.results[k] = { error: "the dashboard server did not answer" };
  }
  state.busy[k] = false;
  renderGuard();
  refreshGuard();
}

async function hookAction(p, what) {
  const k = `guard:${p}`;
  state.busy[k] = true;
  renderGuard();
  const path = p === "claude" ? `/api/guard/hook/${what}` : `/api/guard/codex/hook/${what}`;
  try {
    const r = await post(path);
    if (r && r.error) state.results[k] = { error: r.error };
    else state.results[k] = { text: what === "install" ? "Hook installed." : "Hook removed." };
    if (r && !r.error && "installed" in r) state.install[p] = Object.assign({}, state.install[p], r);
  } catch (e) {
    state.results[k] = { error: "the dashboard server did not answer" };
  }
  state.busy[k] = false;
  renderGuard();
  refreshGuard(true);
}

export async function refreshGuard(withInstall) {
  try {
    const g = await getJSON("/api/guard");
    if (g) state.guard = g;
    if (withInstall) await refreshInstall();
    renderGuard();
  } catch (e) {
    // shown by the offline marker on the next poll
  }
}

export async function refreshInstall() {
  await Promise.all(PROVIDERS.map(async (p) => {
    try {
      const info = await getJSON(`/api/guard/install?provider=${p}`);
      if (info) state.install[p] = info;
    } catch (e) {
      // keep the last known state
    }
  }));
}
