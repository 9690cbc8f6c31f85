// What the page knows between polls: the server's last answers, the user's
// choices and what each part last drew.

export const POLL_MS = 5000;
export const SLOW_EVERY = 3; // charts, tokens and hook state every third poll
export const PROVIDERS = ["claude", "codex"];
export const PROVIDER_NAME = { claude: "Claude", codex: "Codex" };
export const AGENT_NAME = { claude: "Claude Code", codex: "Codex" };
export const DEFAULT_PREFS = { cardView: "used", range: "24h", theme: "auto" };

export const state = {
  prefs: Object.assign({}, DEFAULT_PREFS),
  status: null,
  guard: null,
  install: {},
  log: null,
  tokens: null,
  audit: null,
  series: {},
  // "provider/win" -> the window's length in hours as its last series answer
  // stated it (null: the server gives none); kept across range changes.
  nominal: {},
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

// A part that has to fetch everything again after an action (a redeem) calls
// pollNow; main.mjs hands the poller in, so that the parts need not import it.
let poller = () => {};

export function setPoller(f) {
  poller = f;
}

export function pollNow() {
  return poller();
}
