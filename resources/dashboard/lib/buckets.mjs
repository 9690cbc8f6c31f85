// Token buckets: the /api/tokens answer groups tokens by local hour
// ("2024-03-17 14:00") or local day ("2024-03-17"). No DOM access.

// The moment (epoch seconds) a bucket text starts, in local time; null for
// anything else.
export function bucketTime(b) {
  const m = /^(\d{4})-(\d\d)-(\d\d)(?: (\d\d):00)?$/.exec(b || "");
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], m[4] ? +m[4] : 0).getTime() / 1000;
}

// The bucket text of a moment, in local time, as the token query forms it.
export function localBucket(ts, bucket) {
  const d = new Date(ts * 1000);
  const p = (n) => String(n).padStart(2, "0");
  const day = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
  return bucket === "hour" ? `${day} ${p(d.getHours())}:00` : day;
}

// Adds up the answer's rows ({bucket, provider, tokens, usd}) per bucket
// moment and per agent. byTime maps a moment to {claude, codex, usd}, where
// an agent without rows in the bucket stays null (no bar); totals holds each
// agent's tokens and list-price dollars over the span.
export function sumTokens(series) {
  const byTime = new Map();
  const totals = { claude: { tokens: 0, usd: 0 }, codex: { tokens: 0, usd: 0 } };
  for (const r of series || []) {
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
  return { byTime, totals };
}

// uPlot's columns [x, claude, codex, usd] in time order.
export function tokenColumns(byTime) {
  const xs = [...byTime.keys()].sort((a, b) => a - b);
  return [xs, xs.map((x) => byTime.get(x).claude), xs.map((x) => byTime.get(x).codex), xs.map((x) => byTime.get(x).usd)];
}

// The token chart's x range: the whole asked-for span up to the current
// bucket, whether or not every bucket has tokens, half a bucket wider on each
// side so that the bars at the ends show whole. `xs` is sorted, not empty.
export function tokenXRange(xs, hours, bucket, now) {
  const step = bucket === "hour" ? 3600 : 86400;
  const end = Math.max(xs[xs.length - 1], bucketTime(localBucket(now, bucket)) || 0);
  return [Math.min(xs[0], end - hours * 3600) - step / 2, end + step / 2];
}
