// The header (collector state, last update), the footer and the banners
// above the windows (Claude sign-in, stale Claude readings).
import { post } from "../api.mjs";
import { $, el, swap } from "../lib/dom.mjs";
import { fmtDur, isNum } from "../lib/format.mjs";
import { state } from "../state.mjs";
import { changed } from "./common.mjs";

export function renderHeader() {
  const s = state.status;
  const c = s && s.collector;
  const pill = $("collector");
  if (c) {
    const cls = { running: "pill-ok", stale: "pill-warn", never: "pill-bad" }[c.state] || "";
    pill.className = `pill ${cls}`;
    pill.textContent =
      c.state === "running" ? `collector running · ${fmtDur(c.age)} ago` :
      c.state === "stale" ? `collector stale · last ran ${fmtDur(c.age)} ago` : "collector has never run";
  }
  if (s && isNum(s.now)) $("updated").textContent = `updated ${new Date(s.now * 1000).toLocaleTimeString("en-GB")}`;
  if (s && s.app && changed("foot", s.app)) {
    const label = s.app.label || s.app.version || "";
    swap($("foot"), `quelm ${label}`, " · loopback only, read-only data; buttons run the listed actions");
  }
}

export function renderBanners() {
  const s = state.status;
  if (!s) return;
  const login = s.claude_login || {};
  const busy = !!state.busy.login;
  if (!changed("banners", s.claude_needs_login, s.claude_stale, login, busy, state.results.login)) return;
  const out = [];
  if (s.claude_needs_login || login.state === "running") {
    const running = login.state === "running";
    out.push(
      el("div", { cls: "banner banner-warn" },
        el("div", { cls: "grow" },
          el("strong", { text: running ? "Signing in to Claude…" : "Claude needs you to sign in again." }), " ",
          el("span", { text: running ? (login.msg || "finish the sign-in in the browser window that opened")
            : login.state === "failed" && login.msg ? login.msg : "Without it quelm cannot read your Claude usage while Claude Code is idle." })),
        el("button", { cls: "btn btn-primary", key: "login", text: running ? "Signing in…" : "Sign in to Claude", attrs: { disabled: running || busy }, on: { click: signIn } })));
  } else if ((login.state === "failed" || login.state === "done") && login.msg) {
    out.push(el("div", { cls: `banner ${login.state === "failed" ? "banner-warn" : "banner-info"}` }, el("span", { cls: "grow", text: login.msg })));
  }
  if (state.results.login && state.results.login.error) {
    out.push(el("div", { cls: "banner banner-warn" }, el("span", { cls: "grow", text: state.results.login.error })));
  }
  if (s.claude_stale) out.push(el("div", { cls: "banner banner-info" }, el("span", { cls: "grow", text: s.claude_stale })));
  swap($("banners"), out);
}

async function signIn() {
  state.busy.login = true;
  renderBanners();
  try {
    const r = await post("/api/connect/claude");
    state.results.login = r;
    if (state.status && r && r.state) state.status.claude_login = { state: r.state, msg: r.msg };
  } catch (e) {
    state.results.login = { error: "the dashboard server did not answer" };
  }
  state.busy.login = false;
  renderBanners();
}
