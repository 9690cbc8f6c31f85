#!/usr/bin/env bash
# Speed of the money lines: `quelm status --no-ingest` (which prints them
# under the status table) and `quelm runway --no-ingest` on a store holding a
# year of readings, token events, reported session costs and credit readings
# (bench/gen_year_store.cpp), with the phases of the money lines measured in
# one process (bench/runway_parts.cpp).
#
#   bench/runway_bench.sh [RUNS]
#
# Builds the release tree (build/), writes the store once into $BENCH_DIR
# (default /tmp/quelm-bench-runway; delete it to regenerate), and prints the
# median wall time of each command next to a C++ program that does nothing,
# all measured in this run. Target: status under 50 ms median.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-100}
work=${BENCH_DIR:-/tmp/quelm-bench-runway}

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quelm gen_year_store spawn_timer runway_parts >/dev/null
build="$root/build"

export TZ="${TZ:-UTC}"
source "$root/bench/year_store.sh"
c++ -O2 -o "$work/noop" "$root/bench/baseline/noop.cpp"

echo "store: $(du -h "$work/data/quelm.db" | cut -f1)"
"$build/bench/runway_parts" "$work/data/quelm.db"
timer="$build/bench/spawn_timer"
noop=$("$timer" "$runs" - "$work/noop")
status=$("$timer" "$runs" - "$build/quelm" status --no-ingest)
runway=$("$timer" "$runs" - "$build/quelm" runway --no-ingest)
noop2=$("$timer" "$runs" - "$work/noop")
echo "noop C++ program:         $noop"
echo "quelm status --no-ingest: $status"
echo "quelm runway --no-ingest: $runway"
echo "noop again:               $noop2"
python3 - "$noop" "$noop2" "$status" "$runway" <<'PY'
import re, sys
med = lambda s: float(re.search(r"median=([0-9.]+)", s).group(1))
base = min(med(sys.argv[1]), med(sys.argv[2]))
print(f"status median {med(sys.argv[3]):.1f} ms (target < 50 ms), runway {med(sys.argv[4]):.1f} ms, "
      f"noop {base:.1f} ms")
PY
