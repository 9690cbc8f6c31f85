// Texts of numbers, durations, moments, money and window names, as the page
// shows them. No DOM access: the node tests import this file as it is.

export const isNum = (v) => typeof v === "number" && isFinite(v);

// 42s, 7m, 3h05m, 2d04h; "–" for no value.
export function fmtDur(s) {
  if (!isNum(s)) return "–";
  s = Math.max(0, Math.round(s));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h${String(m % 60).padStart(2, "0")}m`;
  return `${Math.floor(h / 24)}d${String(h % 24).padStart(2, "0")}h`;
}

// A moment in local time: "14:05" on the day of `now`, "Tue 14:05" within six
// days of it, "03-17 14:05" further off.
export function fmtClock(ts, now) {
  if (!isNum(ts)) return "–";
  const d = new Date(ts * 1000);
  const ref = new Date((isNum(now) ? now : Date.now() / 1000) * 1000);
  const hm = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  if (d.toDateString() === ref.toDateString()) return hm;
  const days = Math.abs(ts - ref.getTime() / 1000) / 86400;
  if (days < 6) return `${d.toLocaleDateString("en-US", { weekday: "short" })} ${hm}`;
  return `${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")} ${hm}`;
}

export const fmtPct = (v, digits) => (isNum(v) ? `${v.toFixed(digits == null ? 0 : digits)}%` : "–");
export const fmtRate = (v) => (isNum(v) ? `${v.toFixed(1)}%/h` : "–");

// Token counts: 950, 12.3k, 4.5M, 1.2B.
export function fmtTok(n) {
  if (!isNum(n)) return "–";
  const a = Math.abs(n);
  if (a >= 1e9) return `${(n / 1e9).toFixed(1)}B`;
  if (a >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (a >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(Math.round(n));
}

// "$1,234.50" for dollars (or no currency), "EUR 1,234.50" for another.
export function fmtMoney(v, cur) {
  if (!isNum(v)) return "–";
  const t = v.toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return cur && cur !== "USD" ? `${cur} ${t}` : `$${t}`;
}

// A dollar tick of the token chart: whole dollars from 10 up, cents from 1,
// and below that as many digits (up to three) as the tick needs.
export const fmtAxisUsd = (v) => `$${v >= 10 ? v.toFixed(0) : v >= 1 ? v.toFixed(2) : String(+v.toFixed(3))}`;

// The name of a quota window: the fixed windows by name, others ("300m",
// "spark/10080m") by their length in days, hours or minutes.
export function winLabel(win) {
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
