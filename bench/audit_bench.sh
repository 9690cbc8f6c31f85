#!/usr/bin/env bash
# Speed of the forecaster's reports on a store holding a year of readings (a
# reading a minute for eight windows, plus token events and credit balances)
# and, as a collector that ran all year would have logged it, a forecast
# every 15 minutes for every window with a reset time:
# `quelm audit --no-ingest` (a full backtest, the calibration stored) and
# `quelm resets --no-ingest`, each as a fresh process; "/api/audit" cold (the
# first request to a freshly started `quelm serve`, which runs the backtest)
# and then cached (later requests within its 600 s). Targets: the cached
# audit under 20 ms, no report over 2 s cold.
#
#   bench/audit_bench.sh [RUNS]
#
# Builds the release tree (build/), writes the store once into $BENCH_DIR
# (default /tmp/quelm-audit-bench; delete it to regenerate).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
work=${BENCH_DIR:-/tmp/quelm-audit-bench}

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quelm gen_year_store >/dev/null
build="$root/build"

source "$root/bench/year_store.sh"
python3 - "$work/data/quelm.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
if db.execute("SELECT 1 FROM forecast_log LIMIT 1").fetchone():
    sys.exit(0)
print("adding a year of logged forecasts ...", file=sys.stderr)
db.execute("""
  INSERT OR IGNORE INTO forecast_log
    (ts, provider, win, resets_at, used, projected, rate, confidence, level)
  SELECT ts, provider, win, resets_at, used_pct, used_pct * 1.6, 10.0, 'high', 'ok'
  FROM limit_samples WHERE resets_at IS NOT NULL AND CAST(ts AS INTEGER) % 900 < 60""")
db.commit()
PY
echo "store: $(du -h "$work/data/quelm.db" | cut -f1), load: $(cut -d' ' -f1-3 /proc/loadavg)"

median() {  # the median of the numbers on standard input
  sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

command_ms() {  # ARGS...: median wall time of RUNS runs of the program, in ms
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$build/quelm" "$@" >/dev/null
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | awk '{ print $1 / 1000 }' | median
}

server=""
start_server() {
  "$build/quelm" serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
  server=$!
  for _ in $(seq 200); do grep -q 'http://' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
  base=$(sed -n 's|.*\(http://127.0.0.1:[0-9]*\)/.*|\1|p' "$work/serve.out")
}
stop_server() {
  if [[ -n "$server" ]]; then
    kill -INT "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}
trap stop_server EXIT

request_ms() {  # PATH: wall time of one request in ms (a non-200 answer is reported)
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$base$1" |
    awk '$1 != 200 { print "non-200 answer: " $1 > "/dev/stderr" } { print $2 * 1000 }'
}

audit=$(command_ms audit --no-ingest)
resets=$(command_ms resets --no-ingest)
cold=$(for _ in $(seq "$runs"); do
  start_server
  request_ms /api/audit
  stop_server
done | median)
start_server
request_ms /api/audit >/dev/null
cached=$(for _ in $(seq $((runs * 10))); do request_ms /api/audit; done | median)
stop_server

echo "quelm audit --no-ingest   median ${audit} ms over $runs runs (target < 2000)"
echo "quelm resets --no-ingest  median ${resets} ms over $runs runs (target < 2000)"
echo "/api/audit cold           median ${cold} ms over $runs fresh servers (target < 2000)"
echo "/api/audit cached         median ${cached} ms over $((runs * 10)) requests (target < 20)"
