// Recent Claude Code and Codex threads by project (state, latest prompt and
// reply, git state, Open or the resume command) and the conversation view of
// one thread. Message text is shown as text: links inside it become buttons
// that ask the server to open them in the default browser, so nothing in a
// message can load anything or navigate the page.
import { getJSON, post } from "../api.mjs";
import { $, el, swap } from "../lib/dom.mjs";
import { fmtClock, fmtTok, isNum } from "../lib/format.mjs";
import { firstLine, linkToken, splitLinks } from "../lib/textlinks.mjs";
import { AGENT_NAME, state } from "../state.mjs";
import { changed } from "./common.mjs";

const STATE_CLASS = { working: "pill-info", waiting: "pill-warn", idle: "" };

// What this part knows between polls.
const view = {
  list: null,
  open: null, // {provider, session} of the conversation shown
  convo: null,
  notes: {}, // action results by key, shown until the next one
};

// Text with its links as buttons that go through the server's opener.
export function richText(text) {
  return splitLinks(text).map((p) => (p.url ? linkButton(p.url, p.url) : p.text));
}

function linkButton(url, label) {
  return el("button", {
    cls: "linkish", text: label, title: url,
    attrs: { type: "button", "data-url": url },
    on: { click: () => openWeb(url) },
  });
}

async function openWeb(url) {
  const r = await post(`/api/open/web/${linkToken(url)}`);
  view.notes.web = r && r.ok ? null : `Could not open the link: ${(r && r.error) || "no answer"}`;
  renderNote();
}

async function openThread(t) {
  const key = `${t.provider}/${t.session}`;
  const r = await post(`/api/open/${t.provider}/${t.session}`);
  view.notes[key] = r && r.ok ? { ok: true, text: "Opened." } : { ok: false, text: `Could not open it: ${(r && r.error) || "no answer"}` };
  state.drawn.threads = null;
  renderThreads();
  renderConversation();
}

function renderNote() {
  const n = $("threads-note");
  if (!n) return;
  n.textContent = view.notes.web || "";
  n.hidden = !view.notes.web;
}

function statePill(s) {
  return el("span", { cls: `pill ${STATE_CLASS[s] || ""}`, text: s || "?" });
}

function gitLine(g) {
  if (!g) return null;
  const kids = [el("span", { cls: "mono", text: g.branch }), el("span", { cls: "muted", text: ` vs ${g.base} ` }),
    el("span", { cls: "git-add", text: `+${g.add}` }), " ", el("span", { cls: "git-del", text: `−${g.del}` })];
  if (g.pr && g.pr.url) {
    const checks = g.pr.ci ? ` · checks ${g.pr.ci}` : "";
    kids.push(" · ", linkButton(g.pr.url, `PR #${g.pr.number} ${String(g.pr.state || "").toLowerCase()}${g.pr.draft ? " (draft)" : ""}${checks}`));
  } else if (g.create_url && g.pr_known) {
    kids.push(" · ", linkButton(g.create_url, "Open a pull request"));
  }
  return el("div", { cls: "th-git small" }, kids);
}

function resumeLine(t) {
  if (!t.resume_cmd) return null;
  return el("div", { cls: "th-resume small" }, el("span", { cls: "muted", text: "Resume: " }), el("code", { text: t.resume_cmd }));
}

function actions(t, inConvo) {
  const key = `${t.provider}/${t.session}`;
  const note = view.notes[key];
  return el("div", { cls: "btn-row th-actions" },
    inConvo ? null : el("button", { cls: "btn", text: "Conversation", attrs: { type: "button", "data-action": "view" }, key: `view-${key}`, on: { click: () => showConversation(t.provider, t.session) } }),
    t.open_url ? el("button", { cls: "btn", text: "Open", attrs: { type: "button", "data-action": "open" }, key: `open-${key}`, on: { click: () => openThread(t) } }) : null,
    note ? el("span", { cls: `result ${note.ok ? "good" : "bad"}`, text: note.text }) : null);
}

function threadItem(t, now) {
  const name = t.title || firstLine(t.prompt, 90) || firstLine(t.reply, 90) || t.session;
  const fork = t.fork ? el("div", { cls: "th-fork small muted", text: `Branch ${String(t.fork.session).slice(0, 8)}: ${t.fork.state}` }) : null;
  return el("li", { cls: "thread", attrs: { "data-session": t.session, "data-provider": t.provider, "data-state": t.state } },
    el("div", { cls: "th-head" },
      el("span", { cls: `agent agent-${t.provider}`, text: AGENT_NAME[t.provider] || t.provider }),
      el("strong", { cls: "th-title", text: name }),
      statePill(t.state),
      el("span", { cls: "muted small", text: fmtClock(t.last_ts, now) })),
    t.prompt ? el("div", { cls: "th-prompt msg-text" }, el("span", { cls: "muted small", text: "You: " }), ...richText(t.prompt)) : null,
    t.reply ? el("div", { cls: "th-reply msg-text" }, el("span", { cls: "muted small", text: "Agent: " }), ...richText(t.reply)) : null,
    gitLine(t.git),
    t.open_url ? null : resumeLine(t),
    fork,
    actions(t, false));
}

export async function refreshThreads() {
  try {
    const d = await getJSON("/api/threads");
    if (d) view.list = d;
  } catch (e) {
    // keep the last drawn list
  }
  renderThreads();
  if (view.open) await refreshConversation();
}

export function renderThreads() {
  const d = view.list;
  if (!d) return;
  if (!changed("threads", d, view.notes)) return;
  const groups = d.projects || [];
  if (!groups.length) {
    swap($("threads"), el("p", { cls: "empty", text: `No threads with activity in the last ${d.lookback_h} hours.` }));
    return;
  }
  swap($("threads"),
    groups.map((g) => el("div", { cls: "thread-group", attrs: { "data-project": g.project } },
      el("div", { cls: "tg-head" },
        el("strong", { text: g.name }),
        el("span", { cls: "muted small tg-path", text: g.project }),
        g.working ? el("span", { cls: "pill pill-info", text: `${g.working} working` }) : null),
      el("ul", { cls: "thread-list" }, (g.threads || []).map((t) => threadItem(t, d.now))))),
    d.more ? el("p", { cls: "muted small", text: "More projects had activity; only the most recent are shown." }) : null);
}

function showConversation(provider, session) {
  view.open = { provider, session };
  view.convo = null;
  state.drawn.convo = null;
  refreshConversation().then(() => {
    const box = $("thread-convo");
    if (box) box.scrollIntoView({ block: "nearest" });
  });
}

function closeConversation() {
  view.open = null;
  view.convo = null;
  state.drawn.convo = null;
  renderConversation();
}

async function refreshConversation() {
  const o = view.open;
  if (!o) return;
  try {
    const c = await getJSON(`/api/thread?provider=${encodeURIComponent(o.provider)}&session=${encodeURIComponent(o.session)}`);
    if (view.open !== o) return;
    view.convo = c || { missing: true };
  } catch (e) {
    // keep the last drawn conversation
  }
  renderConversation();
}

function ctxMeter(ctx) {
  if (!ctx || !isNum(ctx.tokens) || !isNum(ctx.window) || ctx.window <= 0) return null;
  const pct = Math.min(100, (100 * ctx.tokens) / ctx.window);
  return el("div", { cls: "ctx small", title: "Context in use" },
    el("span", { cls: "muted", text: "Context " }),
    el("span", { cls: "ctx-bar" }, el("span", { cls: "ctx-fill", style: { width: `${pct.toFixed(1)}%` } })),
    el("span", { cls: "num", text: ` ${fmtTok(ctx.tokens)} of ${fmtTok(ctx.window)} (${pct.toFixed(0)}%)` }));
}

function adviceLine(a) {
  if (!a) return null;
  const verdict = a.verdict === "lower" ? "a lighter model would do" : a.verdict === "higher" ? "a stronger model may help" : "the current model fits";
  return el("div", { cls: "advice small" },
    el("span", { cls: "muted", text: "Suggested: " }),
    el("strong", { text: `${a.model}, ${a.effort} effort` }),
    el("span", { text: ` · ${verdict}` }),
    el("span", { cls: "muted", text: ` (${(a.reasons || []).join("; ")})` }));
}

export function renderConversation() {
  const box = $("thread-convo");
  if (!box) return;
  const c = view.convo;
  if (!view.open) {
    box.hidden = true;
    swap(box);
    return;
  }
  if (!changed("convo", view.open, c, view.notes)) return;
  box.hidden = false;
  const close = el("button", { cls: "btn", text: "Close", attrs: { type: "button", "data-action": "close" }, on: { click: closeConversation } });
  if (!c) {
    swap(box, el("div", { cls: "convo-head" }, el("span", { cls: "muted", text: "Loading…" }), close));
    return;
  }
  if (c.missing) {
    swap(box, el("div", { cls: "convo-head" }, el("span", { cls: "muted", text: "This thread's log was not found." }), close));
    return;
  }
  const msgs = c.messages || [];
  const list = el("ol", { cls: "convo" }, msgs.map((m) => el("li", { cls: `msg msg-${m.role}`, attrs: { "data-role": m.role } },
    el("div", { cls: "msg-meta muted small", text: `${m.role === "user" ? "You" : m.role === "tool" ? "Tool" : "Agent"} · ${fmtClock(m.ts, c.now)}` }),
    el("div", { cls: m.role === "tool" ? "msg-text mono" : "msg-text" }, richText(m.text)))));
  swap(box,
    el("div", { cls: "convo-head" },
      el("span", { cls: `agent agent-${c.provider}`, text: AGENT_NAME[c.provider] || c.provider }),
      el("strong", { cls: "th-title", text: c.title || firstLine((msgs.find((m) => m.role === "user") || {}).text, 90) || c.session }),
      statePill(c.state),
      c.model ? el("span", { cls: "muted small mono", text: c.model }) : null,
      close),
    ctxMeter(c.ctx),
    adviceLine(c.advice),
    gitLine(c.git),
    c.open_url ? null : resumeLine(c),
    actions(c, true),
    msgs.length ? list : el("p", { cls: "empty", text: "No messages in the end of this thread's log." }));
  list.scrollTop = list.scrollHeight;
}
