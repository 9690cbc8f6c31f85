// The dashboard page: polls the loopback JSON API and redraws the parts whose
// data changed. Every text that comes from the API (log lines, project names,
// reasons) is inserted as text nodes, never parsed as HTML.
(function () {
  "use strict";

  const POLL_MS = 5000;
  const SLOW_EVERY = 3; // charts, tokens and hook state every third poll
  const RANGE_HOURS = { "6h": 6, "24h": 24, "7d": 168, "30d": 720 };
  const TOKEN_HOURS = { "6h": 6, "24h": 24, window: 168, "7d": 168, "30d": 720 };
  const NOMINAL_H = { "5h": 5, "7d": 168, "7d_opus": 168, "7d_sonnet": 168 };
  const PROVIDERS = ["claude", "codex"];
  const PROVIDER_NAME = { claude: "Claude", codex: "Codex" };
  const AGENT_NAME = { claude: "Claude Code", codex: "Codex" };
  const DEFAULT_PREFS = { cardView: "used", range: "24h", theme: "auto" };

  const state = {
    prefs: Object.assign({}, DEFAULT_PREFS),
    status: null,
    guard: null,
    install: {},
    log: null,
    tokens: null,
    series: {},
    busy: {},
    results: {},
    open: {},
    confirmRedeem: false,
    tick: 0,
    drawn: {},
    charts: new Map(),
    tokenChart: null,
    tokenXr: null,
    polling: false,
  };

  // ---------- small helpers ----------

  const $ = (id) => document.getElementById(id);

  // Builds an element. props: cls, text, title, attrs, on, key (focus key);
  // children are nodes, strings (as text) or null/false (skipped).
  function el(tag, props, ...kids) {
    const n = document.createElement(tag);
    if (props) {
      if (props.cls) n.className = props.cls;
      if (props.text != null) n.textContent = String(props.text);
      if (props.title != null) n.title = String(props.title);
      if (props.key) n.dataset.key = props.key;
      if (props.attrs) for (const [k, v] of Object.entries(props.attrs)) if (v != null && v !== false) n.setAttribute(k, v === true ? "" : String(v));
      if (props.on) for (const [k, f] of Object.entries(props.on)) n.addEventListener(k, f);
      if (props.style) for (const [k, v] of Object.entries(props.style)) n.style.setProperty(k, v);
    }
    for (const k of kids.flat()) {
      if (k == null || k === false) continue;
      n.appendChild(typeof k === "string" || typeof k === "number" ? document.createTextNode(String(k)) : k);
    }
    return n;
  }

  // Replaces a container's children, keeping keyboard focus on the element
  // with the same key so that a refresh does not lose the user's place.
  function swap(container, ...kids) {
    const active = document.activeElement;
    const key = active && container.contains(active) ? active.dataset.key : null;
    container.replaceChildren(...kids.flat().filter((k) => k != null && k !== false));
    if (key) {
      const again = container.querySelector(`[data-key="${CSS.escape(key)}"]`);
      if (again) again.focus({ preventScroll: true });
    }
  }

  // Whether the user is selecting text on the page; redraws wait meanwhile,
  // so that a refresh does not drop the selection.
  function selecting() {
    const sel = window.getSelection ? window.getSelection() : null;
    return !!sel && !sel.isCollapsed;
  }

  // Redraws only when the inputs of a part changed.
  function changed(part, ...inputs) {
    if (selecting()) return false;
    const sig = JSON.stringify(inputs);
    if (state.drawn[part] === sig) return false;
    state.drawn[part] = sig;
    return true;
  }

  // A <details> block whose open state survives redraws.
  function details(key, summary, ...kids) {
    const d = el("details", { attrs: { open: !!state.open[key] } }, el("summary", { cls: "muted small", text: summary }), ...kids);
    d.addEventListener("toggle", () => { state.open[key] = d.open; });
    return d;
  }

  const isNum = (v) => typeof v === "number" && isFinite(v);

  function fmtDur(s) {
    if (!isNum(s)) return "–";
    s = Math.max(0, Math.round(s));
    if (s < 60) return `${s}s`;
    const m = Math.floor(s / 60);
    if (m < 60) return `${m}m`;
    const h = Math.floor(m / 60);
    if (h < 24) return `${h}h${String(m % 60).padStart(2, "0")}m`;
    return `${Math.floor(h / 24)}d${String(h % 24).padStart(2, "0")}h`;
  }

  function fmtClock(ts, now) {
    if (!isNum(ts)) return "–";
    const d = new Date(ts * 1000);
    const ref = new Date((isNum(now) ? now : Date.now() / 1000) * 1000);
    const hm = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
    if (d.toDateString() === ref.toDateString()) return hm;
    const days = Math.abs(ts - ref.getTime() / 1000) / 86400;
    if (days < 6) return `${d.toLocaleDateString("en-US", { weekday: "short" })} ${hm}`;
    return `${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")} ${hm}`;
  }

  const fmtPct = (v, digits) => (isNum(v) ? `${v.toFixed(digits == null ? 0 : digits)}%` : "–");
  const fmtRate = (v) => (isNum(v) ? `${v.toFixed(1)}%/h` : "–");

  function fmtTok(n) {
    if (!isNum(n)) return "–";
    const a = Math.abs(n);
    if (a >= 1e9) return `${(n / 1e9).toFixed(1)}B`;
    if (a >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
    if (a >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
    return String(Math.round(n));
  }

  function fmtMoney(v, cur) {
    if (!isNum(v)) return "–";
    const t = v.toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    return cur && cur !== "USD" ? `${cur} ${t}` : `$${t}`;
  }

  function winLabel(win) {
    const names = { "5h": "5-hour", "7d": "Weekly", "7d_opus": "Weekly · Opus", "7d_sonnet": "Weekly · Sonnet" };
    if (names[win]) return names[win];
    const m = /^(?:(.+)\/)?(\d+)m$/.exec(win || "");
    if (m) {
      const mins = Number(m[2]);
      const len = mins % 1440 === 0 ? `${mins / 1440}-day` : mins % 60 === 0 ? `${mins / 60}-hour` : `${mins}-minute`;
      return m[1] ? `${m[1]} · ${len}` : len;
    }
    return String(win);
  }

  function levelPill(level, text) {
    const cls = { ok: "pill-ok", info: "pill-info", warn: "pill-warn", critical: "pill-critical", block: "pill-block", error: "pill-error", allow: "pill-ok" }[level] || "";
    return el("span", { cls: `pill ${cls}`, text: text || level });
  }

  function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  // ---------- talking to the server ----------

  async function getJSON(path) {
    const res = await fetch(path, { cache: "no-store" });
    if (res.status === 404) return null; // a part this server does not offer
    if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
    return res.json();
  }

  async function post(path, body) {
    const res = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body || {}),
    });
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) return { ok: false, error: (data && data.error) || `the server answered ${res.status}` };
    return data || {};
  }

  // ---------- preferences ----------

  function applyPrefs() {
    const p = state.prefs;
    document.documentElement.dataset.theme = p.theme;
    for (const [id, key] of [["theme", "theme"], ["card-view", "cardView"], ["range", "range"]]) {
      for (const b of $(id).querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.value === p[key]));
    }
  }

  async function setPref(key, value) {
    if (state.prefs[key] === value) return;
    const before = state.prefs.theme;
    state.prefs[key] = value;
    applyPrefs();
    if (key === "theme" && before !== value) rebuildCharts();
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

  function wireSwitch(id, key) {
    for (const b of $(id).querySelectorAll("button")) {
      b.addEventListener("click", () => setPref(key, b.dataset.value));
    }
  }

  // ---------- header, banners ----------

  function renderHeader() {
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

  function renderBanners() {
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

  // ---------- window cards ----------

  function renderCards() {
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

  // ---------- Codex limit resets ----------

  function renderResets() {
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
    poll();
  }

  // ---------- charts ----------

  function chartColors() {
    return {
      text: cssVar("--muted"), grid: cssVar("--line"), used: cssVar("--accent"), forecast: cssVar("--forecast"),
      critical: cssVar("--critical"), codex: cssVar("--codex"), panel: cssVar("--panel"),
    };
  }

  function axisOpts(c, extra) {
    return Object.assign({ stroke: c.text, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 } }, extra || {});
  }

  function seriesHours(win) {
    const r = state.prefs.range;
    if (r === "window") return NOMINAL_H[win] || 168;
    return RANGE_HOURS[r] || 24;
  }

  // The x range shown: the chosen span back from now, and ahead to the reset
  // when the forecast reaches it.
  function xRange(data, win) {
    const now = data.now;
    const f = data.forecast;
    let lo = now - seriesHours(win) * 3600;
    if (state.prefs.range === "window" && f && isNum(f.window_start)) lo = f.window_start;
    let hi = now;
    if (f && !f.rolled_over && isNum(f.resets_at) && f.resets_at > now) hi = f.resets_at;
    return [lo, Math.max(hi, lo + 60)];
  }

  function chartData(data) {
    const xs = [], used = [], fc = [], cal = [];
    for (const [t, v] of data.samples || []) {
      xs.push(t); used.push(v); fc.push(null); cal.push(null);
    }
    const f = data.forecast;
    if (f && isNum(f.used) && !f.rolled_over) {
      const now = data.now;
      if (!xs.length || xs[xs.length - 1] < now) {
        xs.push(now); used.push(f.used); fc.push(f.used); cal.push(f.used);
      } else {
        fc[fc.length - 1] = used[used.length - 1];
        cal[cal.length - 1] = used[used.length - 1];
      }
      if (isNum(f.resets_at) && f.resets_at > now && isNum(f.projected_at_reset)) {
        xs.push(f.resets_at); used.push(null); fc.push(f.projected_at_reset);
        cal.push(isNum(f.projected_calibrated) ? f.projected_calibrated : null);
      }
    }
    return [xs, used, fc, cal];
  }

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

  function renderCharts() {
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
        entry.xr = xRange(data, w.win);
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

  function rebuildCharts() {
    for (const [, entry] of state.charts) {
      entry.plot.destroy();
      entry.box.replaceChildren();
      entry.plot = makeChart(entry.box, keyOf(entry));
      entry.gen = (entry.gen || 0) + 1;
    }
    if (state.tokenChart) {
      state.tokenChart.destroy();
      state.tokenChart = null;
    }
    state.drawn.tokens = null;
    renderCharts();
    renderTokens();
  }

  function keyOf(entry) {
    for (const [k, e] of state.charts) if (e === entry) return k;
    return "";
  }

  function resizeCharts() {
    for (const [, e] of state.charts) {
      const w = Math.max(240, e.box.clientWidth);
      if (Math.abs(e.plot.width - w) > 2) e.plot.setSize({ width: w, height: 200 });
    }
    if (state.tokenChart) {
      const box = $("tokens-chart");
      const w = Math.max(240, box.clientWidth);
      if (Math.abs(state.tokenChart.width - w) > 2) state.tokenChart.setSize({ width: w, height: 220 });
    }
  }

  // ---------- tokens ----------

  function bucketTime(b) {
    const m = /^(\d{4})-(\d\d)-(\d\d)(?: (\d\d):00)?$/.exec(b || "");
    if (!m) return null;
    return new Date(+m[1], +m[2] - 1, +m[3], m[4] ? +m[4] : 0).getTime() / 1000;
  }

  // The bucket text of a moment, in local time, as the token query forms it.
  function localBucket(ts, bucket) {
    const d = new Date(ts * 1000);
    const p = (n) => String(n).padStart(2, "0");
    const day = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
    return bucket === "hour" ? `${day} ${p(d.getHours())}:00` : day;
  }

  function renderTokens() {
    const t = state.tokens;
    if (!t) return;
    if (!changed("tokens", t)) return;
    const kappa = isNum(t.kappa) ? t.kappa : 1;
    const byTime = new Map();
    const totals = { claude: { tokens: 0, usd: 0 }, codex: { tokens: 0, usd: 0 } };
    for (const r of t.series || []) {
      const x = bucketTime(r.bucket);
      if (x == null) continue;
      if (!byTime.has(x)) byTime.set(x, { claude: null, codex: null, usd: 0 });
      const slot = byTime.get(x);
      const p = r.provider === "codex" ? "codex" : "claude";
      slot[p] = (slot[p] || 0) + (r.tokens || 0);
      slot.usd += r.usd || 0;
      totals[p].tokens += r.tokens || 0;
      totals[p].usd += r.usd || 0;
    }
    const hours = TOKEN_HOURS[state.prefs.range] || 168;
    $("tokens-span").textContent = `last ${hours <= 48 ? `${hours} hours` : `${Math.round(hours / 24)} days`}, by ${t.bucket === "hour" ? "hour" : "day"}`;

    const stat = (label, value, title) => el("div", { cls: "stat", title }, el("div", { cls: "l", text: label }), el("div", { cls: "v", text: value }));
    const usd = totals.claude.usd;
    swap($("tokens-summary"),
      stat("Claude tokens", fmtTok(totals.claude.tokens)),
      stat("Codex tokens", fmtTok(totals.codex.tokens)),
      stat("Claude at API prices", fmtMoney(usd), "what the same tokens would cost at the public per-token list prices"),
      kappa !== 1 ? stat(`Calibrated (κ ${kappa.toFixed(2)})`, fmtMoney(usd * kappa), "list prices scaled by what Claude Code itself reported for your sessions") : null);

    const xs = [...byTime.keys()].sort((a, b) => a - b);
    const box = $("tokens-chart");
    if (!xs.length) {
      if (state.tokenChart) { state.tokenChart.destroy(); state.tokenChart = null; }
      swap(box, el("p", { cls: "empty", text: "No token use recorded in this span." }));
    } else {
      const step = t.bucket === "hour" ? 3600 : 86400;
      const end = Math.max(xs[xs.length - 1], bucketTime(localBucket(Date.now() / 1000, t.bucket)) || 0);
      state.tokenXr = [Math.min(xs[0], end - hours * 3600) - step / 2, end + step / 2];
      const data = [xs, xs.map((x) => byTime.get(x).claude), xs.map((x) => byTime.get(x).codex), xs.map((x) => byTime.get(x).usd)];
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
        axisOpts(c, { scale: "usd", side: 1, size: 56, grid: { show: false }, values: (u, vals) => vals.map((v) => `$${v >= 10 ? v.toFixed(0) : v >= 1 ? v.toFixed(2) : String(+v.toFixed(3))}`) }),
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

  // ---------- money ----------

  function renderMoney() {
    const s = state.status;
    if (!s) return;
    if (!changed("money", s.runway_lines, s.horizon, s.claude_extra, s.codex_credits, s.price, s.now)) return;
    const out = [];
    const lines = (s.runway_lines || []).map((l) => String(l).replace(/^\s+/, "")).filter(Boolean);
    out.push(lines.length ? el("div", { cls: "lines mono", attrs: { id: "runway-lines" }, text: lines.join("\n") }) : el("p", { cls: "empty", text: "No money figures yet: they need Claude readings of at least 5% with token history, or Codex credit readings." }));

    const ex = s.claude_extra || {};
    const div = isNum(ex.div) && ex.div > 0 ? ex.div : 100;
    const cur = ex.currency || "USD";
    const stats = [];
    const stat = (label, value, title) => stats.push(el("div", { cls: "stat", title }, el("div", { cls: "l", text: label }), el("div", { cls: "v", text: value })));
    if (ex.enabled != null) {
      const on = ex.enabled && !ex.blocked;
      stat("Claude extra usage", ex.enabled ? (ex.blocked ? "blocked" : "on") : "off");
      if (on && isNum(ex.used) && isNum(ex.limit)) stat("Extra used", `${fmtMoney(ex.used / div, cur)} of ${fmtMoney(ex.limit / div, cur)}`);
    }
    const cc = s.codex_credits || {};
    if (isNum(cc.balance)) stat("Codex credits", cc.balance.toFixed(2));
    if (isNum(cc.burn_per_h) && cc.burn_per_h > 0) stat("Codex burn", `${cc.burn_per_h.toFixed(2)}/h`);
    const p = s.price || {};
    if (isNum(p.kappa)) stat("Price basis", p.calibrated ? `κ ${p.kappa.toFixed(2)}` : "list prices", p.calibrated ? `calibrated from ${p.sessions} sessions that Claude Code reported` : "not calibrated yet: fewer than two sessions with reported costs");
    if (stats.length) out.push(el("div", { cls: "stats" }, stats));

    const h = s.horizon;
    if (h && h.scenarios) {
      out.push(el("div", { cls: "sub-h", text: `Rest of the Claude week (reset ${fmtClock(h.reset, s.now)})` }));
      const hc = h.currency;
      const rows = ["lighter", "typical", "heavier"].filter((k) => h.scenarios[k]).map((k) => {
        const r = h.scenarios[k];
        return el("tr", null,
          el("td", { text: k }),
          el("td", { cls: "r", text: fmtMoney(r.credit, hc) }),
          el("td", { cls: "r", text: isNum(r.blocked) && r.blocked > 0 ? fmtMoney(r.blocked, hc) : "–" }),
          el("td", { text: isNum(r.weekly_out) ? fmtClock(r.weekly_out, s.now) : "not reached" }),
          el("td", { text: isNum(r.first_credit) ? fmtClock(r.first_credit, s.now) : "–" }));
      });
      out.push(el("div", { cls: "table-wrap" }, el("table", { cls: "grid" },
        el("thead", null, el("tr", null, el("th", { text: "Demand" }), el("th", { cls: "r", text: "Billed extra" }), el("th", { cls: "r", text: "Refused" }), el("th", { text: "Weekly runs out" }), el("th", { text: "First billed" }))),
        el("tbody", null, rows))));
      const facts = [];
      if (isNum(h.quota7_left_usd)) facts.push(`weekly quota left worth ≈ ${fmtMoney(h.quota7_left_usd, hc)}`);
      if (isNum(h.per7)) facts.push(`1% of the week ≈ ${fmtMoney(h.per7, hc)}`);
      if (isNum(h.cap_left)) facts.push(`extra-usage cap left ${fmtMoney(h.cap_left, hc)}`);
      if (facts.length) out.push(el("p", { cls: "muted small", text: facts.join(" · ") }));
    }
    const uses = (cc.uses || []).slice(0, 5);
    if (uses.length) {
      out.push(el("div", { cls: "sub-h", text: "Recent Codex credit use" }));
      out.push(el("div", { cls: "table-wrap" }, el("table", { cls: "grid" },
        el("tbody", null, uses.map((u) => el("tr", null,
          el("td", { text: u.kind === "reload" ? "top-up" : "spent" }),
          el("td", { text: fmtClock(u.ts, s.now) }),
          el("td", { cls: "r", text: isNum(u.spent) ? u.spent.toFixed(2) : "–" })))))));
    }
    swap($("money"), out);
  }

  // ---------- guard ----------

  const PROTECTION = {
    active: ["ok", "Protected: a block stops new prompts and tool calls"],
    no_fresh_data: ["warn", "Hook running, but no fresh readings to judge by"],
    hook_not_confirmed: ["warn", "Hook installed, not seen running yet"],
    hook_not_installed: ["block", "Not protected: the hook is not installed"],
  };

  function renderGuard() {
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

  // ---------- log ----------

  function renderLog() {
    const lg = state.log;
    if (!lg) return;
    if (!changed("log", lg)) return;
    const entries = lg.entries || [];
    const out = [];
    if (!entries.length) out.push(el("p", { cls: "empty", text: "No alerts or collector errors." }));
    else {
      out.push(el("ul", { cls: "log-list" }, entries.map((e) => el("li", { cls: "log-item" },
        levelPill(e.level || "error"),
        el("div", null,
          el("div", { cls: "log-title", text: e.title }),
          e.parts && e.parts.length ? el("ul", { cls: "log-parts" }, e.parts.map((t) => el("li", { text: t }))) : null),
        el("div", { cls: "log-when" },
          el("div", { text: e.ts || "" }),
          e.count > 1 ? el("div", { text: `×${e.count} since ${e.first || "?"}` }) : null)))));
    }
    if ((lg.lines || []).length) {
      out.push(details("log-lines", "Raw log lines", el("pre", { cls: "lines mono", text: lg.lines.join("\n") })));
    }
    swap($("log"), out);
  }

  // ---------- polling ----------

  async function refreshGuard(withInstall) {
    try {
      const g = await getJSON("/api/guard");
      if (g) state.guard = g;
      if (withInstall) await refreshInstall();
      renderGuard();
    } catch (e) {
      // shown by the offline marker on the next poll
    }
  }

  async function refreshInstall() {
    await Promise.all(PROVIDERS.map(async (p) => {
      try {
        const info = await getJSON(`/api/guard/install?provider=${p}`);
        if (info) state.install[p] = info;
      } catch (e) {
        // keep the last known state
      }
    }));
  }

  async function refreshSeries() {
    const s = state.status;
    if (!s) return;
    const range = state.prefs.range;
    await Promise.all((s.windows || []).map(async (f) => {
      const key = `${f.provider}/${f.win}`;
      const q = `provider=${encodeURIComponent(f.provider)}&win=${encodeURIComponent(f.win)}&hours=${seriesHours(f.win)}`;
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
      const t = await getJSON(`/api/tokens?hours=${TOKEN_HOURS[state.prefs.range] || 168}`);
      if (t) state.tokens = t;
      renderTokens();
    } catch (e) {
      // keep the last drawn figures
    }
  }

  function refreshSlow() {
    return Promise.all([refreshSeries(), refreshTokens(), refreshInstall().then(renderGuard)]);
  }

  async function poll() {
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

  async function start() {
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
    if (mq && mq.addEventListener) mq.addEventListener("change", () => { if (state.prefs.theme === "auto") rebuildCharts(); });
    if (window.ResizeObserver) new ResizeObserver(() => resizeCharts()).observe(document.querySelector("main"));
    await poll();
    document.documentElement.dataset.ready = "1";
    // A hidden tab stops asking; it catches up as soon as it is shown again.
    setInterval(() => { if (!document.hidden) poll(); }, POLL_MS);
    document.addEventListener("visibilitychange", () => { if (!document.hidden) poll(); });
  }

  start();
})();
