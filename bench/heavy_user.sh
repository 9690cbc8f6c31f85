#!/usr/bin/env bash
# A heavy user's store: many token events, few readings. Generates 1 GiB of
# Claude Code and Codex logs (about 1,700 files), ingests them, and measures
# each answer next to its baseline in the same run:
#
#   quelm tokens --hours 720 --no-ingest     median, target <= 30 ms
#   quelm tokens --by day --since (30 days)  median, target <= 30 ms (a build
#                                            without --by day shows its error's time)
#   /api/tokens?hours=720                    median, target <= 30 ms
#   /api/tokens?hours=24 (no event that day) median, target <= 10 ms
#   /api/status                              median, target <= 20 ms
#   quelm statusline                         median, <= 3x a do-nothing program
#   quelm guard --hook                       median, <= 3x a do-nothing program
#   quelm ingest --all into a new store      <= 2x cat of the same files
#   a backlog into an existing store         <= 4x cat of the backlog
#
#   bench/heavy_user.sh [--before REV] [--runs N] [--bytes N] [--files N]
#                       [--dir DIR] [--keep]
#
#   --before  also build REV (a git revision) aside and measure it the same
#             way, each figure printed next to the current tree's
#   --runs    runs per median (default 30; the hooks run 5x as many)
#   --bytes   size of the log tree (default 1 GiB); --files its file count
#             (default 1700)
#   --dir     where logs, stores and the aside build go (default
#             /tmp/quelm-bench-heavy); the logs are kept for a later run
#             with the same size, count and generator, the rest is removed
#             unless --keep
#
# The logs end 36 hours ago, so the last day holds no event. The page cache
# is warmed first; ingest ratios are the median of pairs (cat, then ingest).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=/tmp/quelm-bench-heavy
BYTES=$((1024 * 1024 * 1024))
FILES=1700
RUNS=30
BEFORE=""
KEEP=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --before) BEFORE=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --bytes) BYTES=$2; shift 2 ;;
    --files) FILES=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "heavy_user.sh: unknown argument $1" >&2; exit 1 ;;
  esac
done

die() { echo "heavy_user.sh: $*" >&2; exit 1; }
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
SERVER=""
cleanup() {
  [[ -n $SERVER ]] && { kill -INT "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null || true; }
  if [[ $KEEP == 0 ]]; then rm -rf "$DIR"/run-* "$DIR"/before-src; fi
}
trap cleanup EXIT

echo "building the release tree ..."
(cd "$ROOT" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target quelm loggen spawn_timer >/dev/null) || die "build failed"
AFTER_BIN=$ROOT/build/quelm
LOGGEN=$ROOT/build/bench/loggen
TIMER=$ROOT/build/bench/spawn_timer
c++ -O2 -o "$DIR/noop" "$ROOT/bench/baseline/noop.cpp"

BEFORE_BIN=""
if [[ -n $BEFORE ]]; then
  rev=$(git -C "$ROOT" rev-parse --verify "$BEFORE^{commit}") || die "unknown revision $BEFORE"
  src=$DIR/before-src
  if [[ ! -x $src/build/quelm || $(cat "$src/rev" 2>/dev/null) != "$rev" ]]; then
    echo "building $BEFORE ($rev) aside ..."
    rm -rf "$src"
    mkdir -p "$src"
    git -C "$ROOT" archive "$rev" | tar -x -C "$src"
    # Third-party sources fetched by setup are shared with this tree.
    [[ -d $ROOT/deps ]] && cp -r "$ROOT/deps" "$src/"
    [[ -d $ROOT/node_modules ]] && ln -s "$ROOT/node_modules" "$src/node_modules"
    (cd "$src" && cmake --preset release >/dev/null && cmake --build --preset release --target quelm >/dev/null) ||
      die "building $BEFORE failed"
    echo "$rev" >"$src/rev"
  fi
  BEFORE_BIN=$src/build/quelm
fi

# The logs, reused while size, count and generator are the same.
END=$(($(date +%s) - 36 * 3600))
LOGS=$DIR/logs
stamp="$BYTES $FILES $(sha1sum <"$LOGGEN" | cut -c1-40)"
if [[ -f $LOGS/stamp && $(cat "$LOGS/stamp") == "$stamp" ]]; then
  echo "reusing the logs in $LOGS"
  END=$(cat "$LOGS/end")
else
  rm -rf "$LOGS"
  mkdir -p "$LOGS"
  echo "generating $((BYTES >> 20)) MiB in $FILES files ..."
  "$LOGGEN" --home "$LOGS/home" --bytes "$BYTES" --files "$FILES" --end "$END" \
    --expected "$LOGS/expected.json" >/dev/null
  echo "$END" >"$LOGS/end"
  echo "$stamp" >"$LOGS/stamp"
fi
HOME_DIR=$LOGS/home
find "$HOME_DIR" -type f -name '*.jsonl' -print0 | sort -z >"$DIR/files.list"
# The backlog: the newest fifth of the files by name order, left out of the first pass.
total=$(tr -cd '\0' <"$DIR/files.list" | wc -c)
keep=$((total * 4 / 5))
head -z -n "$keep" "$DIR/files.list" >"$DIR/first.list"
tail -z -n +"$((keep + 1))" "$DIR/files.list" >"$DIR/backlog.list"
xargs -0 cat <"$DIR/files.list" >/dev/null

now_ns() { date +%s%N; }
wall() {  # CMD...: runs it, prints its wall time in seconds
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>&1 || die "$* failed"
  t1=$(now_ns)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cat_list() { xargs -0 cat <"$1" >/dev/null; }
# CPU time (user + system) of one run of CMD..., in ms: the mean over RUNS
# runs. On a shared machine this follows the program's own work where the
# wall time also measures the neighbours.
cpu_ms() {
  local tf
  tf=$(mktemp)
  /usr/bin/time -f '%U %S' -o "$tf" bash -c 'for ((i = 0; i < $1; i++)); do "${@:2}" </dev/null >/dev/null 2>&1; done' \
    _ "$RUNS" "$@" || true
  awk -v n="$RUNS" '{ printf "%.2f", ($1 + $2) * 1000 / n }' "$tf"
  rm -f "$tf"
}
# CPU ticks (user + system) that process PID has used so far.
proc_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ms() { sed -n 's/.*median=\([0-9.]*\)ms.*/\1/p' <<<"$1"; }

# Hard links of the files of LIST in the home DEST, at the same places as in
# the log tree, so that a later pass sees the same paths.
link_files() {  # LIST DEST
  python3 - "$1" "$2" "$HOME_DIR" <<'PY'
import os, sys
names, dest, home = sys.argv[1], sys.argv[2], sys.argv[3]
for f in open(names, "rb").read().split(b"\0"):
    if not f:
        continue
    to = os.path.join(dest.encode(), os.path.relpath(f, home.encode()))
    os.makedirs(os.path.dirname(to), exist_ok=True)
    if os.path.exists(to):
        os.unlink(to)
    os.link(f, to)
PY
}

declare -A FIG
# measure LABEL BIN: every figure of one build, into FIG[LABEL.*].
measure() {
  local label=$1 bin=$2 run=$DIR/run-$1 r ratios="" c i
  echo "measuring $label ..."
  rm -rf "$run"
  mkdir -p "$run"
  # Cold ingest into a new store, paired with cat just before.
  for r in 1 2 3; do
    rm -rf "$run/cold"
    mkdir -p "$run/cold"
    c=$(wall cat_list "$DIR/files.list")
    i=$(wall env HOME="$HOME_DIR" QUELM_HOME="$run/cold" "$bin" ingest --all)
    ratios="$ratios $(awk -v a="$i" -v b="$c" 'BEGIN { print a / b }')"
    FIG[$label.cold_s]=$i FIG[$label.cat_s]=$c
  done
  FIG[$label.cold]=$(tr ' ' '\n' <<<"$ratios" | sed '/^$/d' | median)
  # A backlog: a store holding the first four fifths of the files takes in
  # the rest once they appear beside them.
  ratios=""
  for r in 1 2 3; do
    rm -rf "$run/backlog" "$run/bhome"
    mkdir -p "$run/backlog"
    link_files "$DIR/first.list" "$run/bhome"
    env HOME="$run/bhome" QUELM_HOME="$run/backlog" "$bin" ingest --all >/dev/null 2>&1
    link_files "$DIR/backlog.list" "$run/bhome"
    c=$(wall cat_list "$DIR/backlog.list")
    i=$(wall env HOME="$run/bhome" QUELM_HOME="$run/backlog" "$bin" ingest --all)
    ratios="$ratios $(awk -v a="$i" -v b="$c" 'BEGIN { print a / b }')"
  done
  FIG[$label.backlog]=$(tr ' ' '\n' <<<"$ratios" | sed '/^$/d' | median)
  rm -rf "$run/backlog" "$run/bhome"

  local store=$run/cold
  export HOME=$HOME_DIR QUELM_HOME=$store
  FIG[$label.size]=$(du -m "$store/quelm.db" | cut -f1)
  FIG[$label.tokens]=$(ms "$("$TIMER" "$RUNS" - "$bin" tokens --hours 720 --no-ingest)")
  FIG[$label.tokens_cpu]=$(cpu_ms "$bin" tokens --hours 720 --no-ingest)
  local month_ago
  month_ago=$(date -d '30 days ago' +%F)
  FIG[$label.tokens_days]=$(ms "$("$TIMER" "$RUNS" - "$bin" tokens --by day --since "$month_ago" --no-ingest)")

  # The hooks: a status line with a 5-hour window at 40 %, and the guard.
  python3 - "$run/input.json" <<'PY'
import json, sys, time
now = time.time()
doc = {"hook_event_name": "Status", "session_id": "1b2c3d4e-0000-4000-8000-123456789abc",
       "transcript_path": "/nonexistent/1b2c3d4e.jsonl", "cwd": "/home/bench/project",
       "model": {"id": "claude-opus-4", "display_name": "Opus"},
       "workspace": {"current_dir": "/home/bench/project", "project_dir": "/home/bench/project"},
       "cost": {"total_cost_usd": 1.234},
       "rate_limits": {"five_hour": {"used_percentage": 40, "resets_at": int(now + 3 * 3600)},
                       "seven_day": {"used_percentage": 35, "resets_at": int(now + 4 * 86400)}}}
json.dump(doc, open(sys.argv[1], "w"))
PY
  "$bin" statusline <"$run/input.json" >/dev/null
  local hooks=$((RUNS * 5)) n1 n2 s g
  n1=$(ms "$("$TIMER" "$hooks" - "$DIR/noop")")
  s=$(ms "$("$TIMER" "$hooks" "$run/input.json" "$bin" statusline)")
  g=$(ms "$("$TIMER" "$hooks" - "$bin" guard --hook --provider claude || true)")
  n2=$(ms "$("$TIMER" "$hooks" - "$DIR/noop")")
  FIG[$label.noop]=$(awk -v a="$n1" -v b="$n2" 'BEGIN { print (a < b) ? a : b }')
  FIG[$label.noop_cpu]=$(cpu_ms "$DIR/noop")
  FIG[$label.guard_cpu]=$(cpu_ms "$bin" guard --hook --provider claude)
  local input=$run/input.json
  FIG[$label.statusline_cpu]=$(cpu_ms sh -c 'exec "$0" statusline <"$1"' "$bin" "$input")
  FIG[$label.sh_cpu]=$(cpu_ms sh -c 'exec "$0" <"$1"' "$DIR/noop" "$input")
  FIG[$label.statusline]=$s FIG[$label.guard]=$g

  # The dashboard API, one request at a time.
  "$bin" serve --port 0 >"$run/serve.out" 2>"$run/serve.err" &
  SERVER=$!
  for _ in $(seq 200); do grep -q 'http://' "$run/serve.out" 2>/dev/null && break; sleep 0.05; done
  local base
  base=$(sed -n 's|.*\(http://127.0.0.1:[0-9]*\)/.*|\1|p' "$run/serve.out")
  [[ -n $base ]] || die "$label: serve did not start: $(cat "$run/serve.err")"
  # Median wall time of a request; the server's CPU time per request in API_CPU.
  api() {
    curl -s -o /dev/null "$base$1"
    local t0 t1 hz
    t0=$(proc_ticks "$SERVER")
    for _ in $(seq "$RUNS"); do curl -s -o /dev/null -w '%{time_total}\n' "$base$1"; done |
      awk '{ print $1 * 1000 }' | median
    t1=$(proc_ticks "$SERVER")
    hz=$(getconf CLK_TCK)
    echo " $(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v n="$RUNS" 'BEGIN { printf "%.2f", (b - a) * 1000 / hz / n }')"
  }
  local out
  out=$(api '/api/tokens?hours=720')
  FIG[$label.api720]=${out%% *} FIG[$label.api720_cpu]=${out##* }
  out=$(api '/api/tokens?hours=24')
  FIG[$label.api24]=${out%% *} FIG[$label.api24_cpu]=${out##* }
  out=$(api '/api/status')
  FIG[$label.status]=${out%% *} FIG[$label.status_cpu]=${out##* }
  kill -INT "$SERVER" 2>/dev/null
  wait "$SERVER" 2>/dev/null || true
  SERVER=""
  unset HOME QUELM_HOME
  export HOME=${REAL_HOME}
}
REAL_HOME=$HOME

[[ -n $BEFORE_BIN ]] && measure before "$BEFORE_BIN"
measure after "$AFTER_BIN"

c_events=$(grep -o '"claude": {"events": [0-9]*' "$LOGS/expected.json" | grep -o '[0-9]*$')
x_events=$(grep -o '"codex": {"events": [0-9]*' "$LOGS/expected.json" | grep -o '[0-9]*$')
echo
printf 'heavy-user store (%s, %s cores, load %s): %d files, %.2f GiB of logs, %s Claude + %s Codex events, store %s MiB\n' \
  "$(date -u +%Y-%m-%d)" "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)" "$total" \
  "$(awk -v b="$BYTES" 'BEGIN { print b / 2^30 }')" "$c_events" "$x_events" "${FIG[after.size]}"
printf '%-36s %24s %24s   %s\n' "" "${BEFORE:+before: wall (CPU)}" "after: wall (CPU)" "goal"
row() {  # LABEL KEY UNIT GOAL
  local b="" a
  a="${FIG[after.$2]} $3${FIG[after.$2_cpu]:+ (${FIG[after.$2_cpu]})}"
  [[ -n $BEFORE_BIN ]] && b="${FIG[before.$2]} $3${FIG[before.$2_cpu]:+ (${FIG[before.$2_cpu]})}"
  printf '%-36s %24s %24s   %s\n' "$1" "$b" "$a" "$4"
}
row "tokens --hours 720 --no-ingest" tokens ms "<= 30 ms"
row "tokens --by day --since (30 days)" tokens_days ms "<= 30 ms"
row "/api/tokens?hours=720" api720 ms "<= 30 ms"
row "/api/tokens?hours=24 (empty day)" api24 ms "<= 10 ms"
row "/api/status" status ms "<= 20 ms"
row "do-nothing program (baseline)" noop ms ""
row "statusline" statusline ms "<= 3x the baseline"
row "guard --hook" guard ms "<= 3x the baseline"
for l in before after; do
  [[ $l == before && -z $BEFORE_BIN ]] && continue
  printf '  %s: statusline %.2fx, guard %.2fx the do-nothing program (wall); CPU: statusline %.2fx (both through sh with the input), guard %.2fx\n' "$l" \
    "$(awk -v a="${FIG[$l.statusline]}" -v b="${FIG[$l.noop]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${FIG[$l.guard]}" -v b="${FIG[$l.noop]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${FIG[$l.statusline_cpu]}" -v b="${FIG[$l.sh_cpu]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${FIG[$l.guard_cpu]}" -v b="${FIG[$l.noop_cpu]}" 'BEGIN { print a / b }')"
done
row "ingest --all, new store / cat" cold x "<= 2x"
row "backlog (a fifth) / cat" backlog x "<= 4x"
