#!/usr/bin/env bash
# Speed of the status-line hook and of `quelm status --no-ingest` on a store
# holding a year of readings (a reading a minute for eight windows, plus token
# events and credit balances).
#
#   bench/statusline_bench.sh [RUNS]
#
# Builds the release tree (build/), writes the store once into
# $BENCH_DIR (default /tmp/quelm-statusline-bench; delete it to regenerate), and prints
# the median wall time of each command next to a C++ program that does
# nothing, all measured in this run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-200}
work=${BENCH_DIR:-/tmp/quelm-statusline-bench}

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quelm gen_year_store spawn_timer >/dev/null
build="$root/build"

source "$root/bench/year_store.sh"
c++ -O2 -o "$work/noop" "$root/bench/baseline/noop.cpp"

# A typical status-line input: the current readings of the two Claude windows.
python3 - "$work/data/quelm.db" "$work/input.json" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
def latest(win):
    return db.execute("SELECT used_pct, resets_at FROM limit_samples WHERE provider='claude' AND win=? "
                      "ORDER BY ts DESC LIMIT 1", (win,)).fetchone()
five, seven = latest("5h"), latest("7d")
doc = {
    "hook_event_name": "Status",
    "session_id": "1b2c3d4e-0000-4000-8000-123456789abc",
    "transcript_path": "/home/bench/.claude/projects/-home-bench-project/1b2c3d4e.jsonl",
    "cwd": "/home/bench/project",
    "model": {"id": "claude-opus-4", "display_name": "Opus"},
    "workspace": {"current_dir": "/home/bench/project", "project_dir": "/home/bench/project"},
    "version": "2.0.0",
    "output_style": {"name": "default"},
    "cost": {"total_cost_usd": 1.234, "total_duration_ms": 456789, "total_api_duration_ms": 123456,
             "total_lines_added": 120, "total_lines_removed": 30},
    "exceeds_200k_tokens": False,
    "rate_limits": {"five_hour": {"used_percentage": five[0], "resets_at": five[1]},
                    "seven_day": {"used_percentage": seven[0], "resets_at": seven[1]}},
}
json.dump(doc, open(sys.argv[2], "w"))
PY

echo "store: $(du -h "$work/data/quelm.db" | cut -f1), line: $("$build/quelm" statusline < "$work/input.json")"
timer="$build/bench/spawn_timer"
noop=$("$timer" "$runs" - "$work/noop")
hook=$("$timer" "$runs" "$work/input.json" "$build/quelm" statusline)
# The cheapest command of the program (no database work): what starting the
# executable and parsing its command table cost.
smallest=$("$timer" "$runs" - "$build/quelm" install-hint)
status=$("$timer" $((runs / 4 > 10 ? runs / 4 : 10)) - "$build/quelm" status --no-ingest)
noop2=$("$timer" "$runs" - "$work/noop")
echo "noop C++ program:        $noop"
echo "quelm install-hint:       $smallest"
echo "quelm statusline:        $hook"
echo "quelm status --no-ingest: $status"
echo "noop again:              $noop2"
python3 - "$noop" "$noop2" "$hook" "$status" <<'PY'
import re, sys
med = lambda s: float(re.search(r"median=([0-9.]+)", s).group(1))
base = min(med(sys.argv[1]), med(sys.argv[2]))
print(f"statusline / noop = {med(sys.argv[3]) / base:.2f}x (target < 3x); "
      f"status median {med(sys.argv[4]):.1f} ms (target < 50 ms)")
PY
