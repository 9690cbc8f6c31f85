#!/usr/bin/env bash
# Speed of the cost reports: `quelm savings --days 30` and
# `quelm prompts --no-ingest --days 7` on the store with a year of readings
# and token events (bench/year_store.sh), to which this script adds what the
# reports read and the generator does not write: readings of the last 35
# days three times as high (capped at 100 %, so that windows warn, reach the
# limit and stop), a forecast logged every 15 minutes for every window over
# those days (warnings where the calibrated projection passes 100 %), a turn
# id on every Codex token event (five calls a prompt) and a guard event log.
#
#   bench/savings_bench.sh [RUNS]
#
# Builds the release tree (build/), writes the store once into $BENCH_DIR
# (default /tmp/quelm-bench-savings; delete it to regenerate), and prints
# the first run of each report after the kappa cache is removed (cold) and
# the median of RUNS runs (default 20), next to a C++ program that does
# nothing, all measured in this run. Target: no report over 2 s cold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
work=${BENCH_DIR:-/tmp/quelm-bench-savings}

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quelm gen_year_store spawn_timer >/dev/null
build="$root/build"

export TZ="${TZ:-UTC}"
source "$root/bench/year_store.sh"
c++ -O2 -o "$work/noop" "$root/bench/baseline/noop.cpp"
db="$work/data/quelm.db"

python3 - "$db" <<'PY'
import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
if db.execute("SELECT 1 FROM kv WHERE key = 'bench_savings'").fetchone():
    sys.exit(0)
print("adding the forecast log, turn ids and guard events ...", file=sys.stderr)
now = time.time()
db.execute("UPDATE limit_samples SET used_pct = MIN(100.0, used_pct * 3) WHERE ts >= ?",
           (now - 35 * 86400,))
db.execute("""
  INSERT OR IGNORE INTO forecast_log
    (ts, provider, win, resets_at, used, projected, rate, confidence, level)
  SELECT ts, provider, win, resets_at, used_pct, used_pct * 1.6, 10.0, 'high',
         CASE WHEN used_pct * 1.3 >= 100 THEN 'warn' ELSE 'ok' END
  FROM limit_samples
  WHERE ts >= ? AND resets_at IS NOT NULL AND CAST(ts AS INTEGER) % 900 < 60""",
           (now - 35 * 86400,))
db.execute("""
  UPDATE event_meta SET turn = 'turn-' || CAST(t.ts / 600 AS INTEGER)
  FROM token_events t WHERE t.id = event_meta.id AND t.provider = 'codex'""")
events = [{"ts": now - d * 86400 - 3600, "provider": "claude", "kind": "block", "win": "5h",
           "used": 96.0} for d in range(1, 30)]
db.execute("INSERT OR REPLACE INTO kv (key, value) VALUES ('guard_events', ?)",
           (json.dumps(events),))
db.execute("INSERT OR REPLACE INTO kv (key, value) VALUES ('bench_savings', 'true')")
db.commit()
PY

echo "store: $(du -h "$db" | cut -f1), forecast log rows: $(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT COUNT(*) FROM forecast_log').fetchone()[0])" "$db")"
timer="$build/bench/spawn_timer"
cold() {
  rm -f "$work/data/kappa_cache.json"
  python3 - "$@" <<'PY'
import subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(f"{(time.monotonic() - t) * 1000:.0f} ms")
PY
}
echo "savings --days 30, cold:         $(cold "$build/quelm" savings --days 30)"
echo "prompts --no-ingest --days 7, cold: $(cold "$build/quelm" prompts --no-ingest --days 7)"
noop=$("$timer" "$runs" - "$work/noop")
savings=$("$timer" "$runs" - "$build/quelm" savings --days 30)
prompts=$("$timer" "$runs" - "$build/quelm" prompts --no-ingest --days 7)
echo "noop C++ program:                  $noop"
echo "quelm savings --days 30:           $savings"
echo "quelm prompts --no-ingest --days 7: $prompts"
"$build/quelm" savings --days 30 | head -3
