#!/usr/bin/env bash
# The guard hook on a year-sized store: median wall time next to a C++
# program that does nothing (target: under 3x), then a storm of 200 hook
# processes at once, ten times, while a writer commits every second.
#
#   bench/guard_bench.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-200}
work=${BENCH_DIR:-/tmp/quelm-bench}

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quelm gen_year_store spawn_timer hookstorm >/dev/null
build="$root/build"
source "$root/bench/year_store.sh"
unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN CLAUDE_CODE_USE_BEDROCK CLAUDE_CODE_USE_VERTEX CLAUDE_CODE_USE_FOUNDRY
c++ -O2 -o "$work/noop" "$root/bench/baseline/noop.cpp"
timer="$build/bench/spawn_timer"

# A fresh 97 % reading so every hook blocks (and writes its block event).
python3 - "$work/data/quelm.db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
now = time.time()
db.execute("INSERT OR REPLACE INTO limit_samples VALUES (?, 'claude', '5h', 97.0, ?, 'api')", (now, now + 3600))
db.execute("DELETE FROM kv WHERE key IN ('guard_state', 'guard_events', 'guard_seen')")
db.commit()
PY

noop=$("$timer" "$runs" - "$work/noop")
hook=$("$timer" "$runs" - "$build/quelm" guard --hook --provider claude || true)
median() { sed -n 's/.*median=\([0-9.]*\)ms.*/\1/p' <<<"$1"; }
n=$(median "$noop"); h=$(median "$hook")
printf 'noop          %s\nguard --hook  %s\nratio: %.2fx (target < 3x)\n' "$noop" "$hook" "$(python3 -c "print($h / $n)")"

echo "storm: 200 hooks at once, 10 rounds, writer committing every second"
"$build/bench/hookstorm" "$build/quelm" 200 10 2
