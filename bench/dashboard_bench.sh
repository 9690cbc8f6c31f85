#!/usr/bin/env bash
# Speed of the dashboard API on a store holding a year of readings (a reading
# a minute for eight windows, plus token events and credit balances):
# "/api/status" and "/api/series?hours=720" one request at a time (target:
# median under 50 ms each), then 8 concurrent clients on "/api/status" for
# 10 s with wrk (no errors; median and p99 latency).
#
#   bench/dashboard_bench.sh [RUNS]
#
# Builds the release tree (build/), writes the store once into $BENCH_DIR
# (default /tmp/quelm-statusline-bench, shared with the status-line
# benchmark; delete it to regenerate).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-50}
work=${BENCH_DIR:-/tmp/quelm-statusline-bench}

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quelm gen_year_store >/dev/null
build="$root/build"

source "$root/bench/year_store.sh"

"$build/quelm" serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
server=$!
trap 'kill -INT "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q 'http://' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
base=$(sed -n 's|.*\(http://127.0.0.1:[0-9]*\)/.*|\1|p' "$work/serve.out")
echo "store: $(du -h "$work/data/quelm.db" | cut -f1), server: $base, load: $(cut -d' ' -f1-3 /proc/loadavg)"

median_ms() {  # PATH: median wall time of RUNS sequential requests, in ms
  for _ in $(seq "$runs"); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$base$1"
  done | awk '$1 != 200 { bad++ } { print $2 * 1000 } END { if (bad) print "non-200 answers: " bad > "/dev/stderr" }' |
    sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

curl -s -o /dev/null "$base/api/status"  # the first answer writes the runway cache
echo "/api/status            median $(median_ms /api/status) ms over $runs requests (target < 50)"
echo "/api/series?hours=720  median $(median_ms '/api/series?hours=720') ms over $runs requests (target < 50)"

if command -v wrk >/dev/null; then
  echo "8 clients on /api/status for 10 s:"
  wrk -t2 -c8 -d10s --latency "$base/api/status" | sed -n '/Latency Distribution/,$p'
else
  echo "wrk is not installed (bash scripts/setup installs it)"
fi
