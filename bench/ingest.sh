#!/usr/bin/env bash
# Ingestion benchmark: time and memory of `quelm ingest --all` over generated
# Claude Code and Codex logs, against `cat` of the same files in the same run,
# and a check that the store ends up with exactly the token events the
# generator expected.
#
#   bench/ingest.sh [--dir DIR] [--bytes N] [--files N] [--seed S] [--repeat N]
#                   [--keep] [--no-build]
#
#   --dir      where the logs and stores go (default /tmp/quelm-bench-ingest);
#              removed at the end unless --keep
#   --bytes    size of the full log tree (default 1 GiB); a second tree of a
#              quarter of the size and of the file count shows the peak memory
#              does not grow with the logs
#   --files    number of log files (default 2000)
#   --repeat   runs per timing; the best is reported, and the median of the
#              ratios of each cold ingest to a cat run just before it (default 3)
#   --keep     keep the generated logs; a later run with the same size, file
#              count and seed reuses them
#
# Targets: a cold ingest takes at most 2x the time of cat and less than
# 64 MiB of memory, at both sizes alike; a second ingest with nothing new
# takes less than 100 ms; the peak memory of the full run is at most 1.25x
# that of the quarter run. The page cache is warmed first, so reading costs no
# disk time. Targets are judged on wall time; CPU time (user + system) is
# shown beside it because on a shared machine the wall time also measures the
# neighbours.
#
# Exit status: 0 all good; 1 the store does not hold what the logs contain
# (or a step failed); 2 a target was missed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=/tmp/quelm-bench-ingest
BYTES=$((1024 * 1024 * 1024))
FILES=2000
SEED=1
REPEAT=3
KEEP=0
BUILD=1

while [[ $# -gt 0 ]]; do
  case "$1" in
    --dir) DIR=$2; shift 2 ;;
    --bytes) BYTES=$2; shift 2 ;;
    --files) FILES=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --repeat) REPEAT=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --no-build) BUILD=0; shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "ingest.sh: unknown argument $1" >&2; exit 1 ;;
  esac
done

QUELM=$ROOT/build/quelm
LOGGEN=$ROOT/build/bench/loggen
STORECHECK=$ROOT/build/bench/storecheck

die() { echo "ingest.sh: $*" >&2; exit 1; }
now_ns() { date +%s%N; }
# Seconds between two nanosecond stamps, as text with three decimals.
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

[[ -x /usr/bin/time ]] || die "/usr/bin/time is needed for the peak memory (apt-get install time)"

if [[ $BUILD == 1 ]]; then
  echo "building the release preset ..."
  log=$(mktemp)
  if ! (cd "$ROOT" && cmake --preset release && cmake --build --preset release &&
        cmake --build --preset release --target benches) >"$log" 2>&1; then
    tail -n 40 "$log"
    rm -f "$log"
    die "build failed"
  fi
  rm -f "$log"
fi
[[ -x $QUELM && -x $LOGGEN && -x $STORECHECK ]] || die "build/quelm or the bench tools are missing; run without --no-build"

mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
cleanup() {
  if [[ $KEEP == 0 ]]; then
    rm -rf "$DIR"
  else
    rm -rf "$DIR"/*/store*
  fi
}
trap cleanup EXIT

# The logs take BYTES * 1.25, the stores and copies a little more.
need=$((BYTES * 3 / 2))
avail=$(df --output=avail -B1 "$DIR" | tail -n 1)
((avail > need)) || die "$DIR has $((avail >> 20)) MiB free; the benchmark needs about $((need >> 20)) MiB"

# gen NAME BYTES FILES: the log tree in $DIR/NAME/home with expected.json and
# events.tsv beside it; kept trees with the same parameters are reused.
gen() {
  local d=$DIR/$1 stamp
  stamp="$2 $3 $SEED $(sha1sum <"$LOGGEN" | cut -c1-40)"
  if [[ -f $d/stamp && $(cat "$d/stamp") == "$stamp" ]]; then
    echo "reusing the logs in $d"
    return
  fi
  rm -rf "$d"
  mkdir -p "$d"
  echo "generating $(( $2 >> 20 )) MiB in $3 files into $d ..."
  "$LOGGEN" --home "$d/home" --bytes "$2" --files "$3" --seed "$SEED" \
    --expected "$d/expected.json" --events "$d/events.tsv" >/dev/null
  echo "$stamp" >"$d/stamp"
}

# run_timed OUT CMD...: runs CMD with its output in OUT; sets WALL (seconds),
# CPU (user + system seconds, children included) and RSS (peak KiB).
run_timed() {
  local out=$1 tf t0 t1
  shift
  tf=$(mktemp)
  t0=$(now_ns)
  /usr/bin/time -f '%M %U %S' -o "$tf" "$@" >"$out" 2>&1 || { cat "$out"; rm -f "$tf"; die "$* failed"; }
  t1=$(now_ns)
  WALL=$(secs "$t0" "$t1")
  read -r RSS u s < <(tail -n 1 "$tf")
  CPU=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
  rm -f "$tf"
}

# measure NAME: times cat, cold ingests and repeated ingests over the tree
# NAME and checks the store. Fills CAT_WALL, CAT_CPU, COLD_WALL, COLD_CPU,
# COLD_RSS, WARM_WALL, WARM_RSS, NFILES, NBYTES (best wall and CPU, worst RSS).
measure() {
  local d=$DIR/$1 home=$DIR/$1/home list=$DIR/$1/files.list out=$DIR/$1/run.out store r
  find "$home" -type f -name '*.jsonl' -print0 >"$list"
  NFILES=$(tr -cd '\0' <"$list" | wc -c)
  NBYTES=$(xargs -0 cat <"$list" | wc -c)  # also warms the page cache
  xargs -0 cat <"$list" >/dev/null

  CAT_WALL="" CAT_CPU=""
  for ((r = 0; r < REPEAT; r++)); do
    run_timed /dev/null sh -c 'xargs -0 cat <"$1" >/dev/null' sh "$list"
    CAT_WALL=$(min "$CAT_WALL" "$WALL") CAT_CPU=$(min "$CAT_CPU" "$CPU")
  done

  # Each cold ingest is paired with a cat run just before it; on a shared
  # machine the median of the pairs' ratios follows the neighbours' load less
  # than the ratio of the two best times does.
  local ratios="" pair_cat
  COLD_WALL="" COLD_CPU="" COLD_RSS=""
  for ((r = 0; r < REPEAT; r++)); do
    store=$d/store$r
    rm -rf "$store"
    mkdir -p "$store"
    run_timed /dev/null sh -c 'xargs -0 cat <"$1" >/dev/null' sh "$list"
    pair_cat=$WALL
    run_timed "$out" env HOME="$home" QUELM_HOME="$store" "$QUELM" ingest --all
    COLD_WALL=$(min "$COLD_WALL" "$WALL") COLD_CPU=$(min "$COLD_CPU" "$CPU") COLD_RSS=$(max "$COLD_RSS" "$RSS")
    ratios="$ratios $(awk -v a="$WALL" -v b="$pair_cat" 'BEGIN { print (b > 0) ? a / b : 0 }')"
    echo "  cold ingest $((r + 1)): $WALL s wall ($(ratio "$WALL" "$pair_cat") of cat just before), $CPU s CPU, $(mib "$RSS"), load $(cut -d' ' -f1 /proc/loadavg): $(cat "$out")"
    if ((r > 0)); then rm -rf "$d/store$((r - 1))"; fi
  done
  PAIR_MEDIAN=$(echo "$ratios" | tr ' ' '\n' | sed '/^$/d' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2fx", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')

  if ! "$STORECHECK" --db "$store/quelm.db" --expected "$d/expected.json" --events "$d/events.tsv" >"$d/check.out"; then
    cat "$d/check.out"
    echo
    echo "################################################################"
    echo "# TOTALS DIFFER: the store does not hold the generated events  #"
    echo "################################################################"
    exit 1
  fi

  WARM_WALL="" WARM_RSS=""
  for ((r = 0; r < REPEAT + 2; r++)); do
    run_timed "$out" env HOME="$home" QUELM_HOME="$store" "$QUELM" ingest --all
    WARM_WALL=$(min "$WARM_WALL" "$WALL") WARM_RSS=$(max "$WARM_RSS" "$RSS")
  done
  grep -q 'claude=0 codex=0' "$out" || { cat "$out"; die "a second ingest found new events"; }
  # The second pass must leave the store as it was.
  "$STORECHECK" --db "$store/quelm.db" --expected "$d/expected.json" >"$d/check2.out" ||
    { cat "$d/check2.out"; die "the second ingest changed the store"; }
}

QB=$((BYTES / 4)) QF=$(((FILES + 3) / 4))
gen full "$BYTES" "$FILES"
gen quarter "$QB" "$QF"

echo "measuring the full tree ..."
measure full
F_CAT=$CAT_WALL F_CATC=$CAT_CPU F_COLD=$COLD_WALL F_COLDC=$COLD_CPU F_RSS=$COLD_RSS F_PAIR=$PAIR_MEDIAN F_WARM=$WARM_WALL F_WRSS=$WARM_RSS F_N=$NFILES F_B=$NBYTES
echo "measuring the quarter tree ..."
measure quarter
Q_CAT=$CAT_WALL Q_CATC=$CAT_CPU Q_COLD=$COLD_WALL Q_COLDC=$COLD_CPU Q_RSS=$COLD_RSS Q_PAIR=$PAIR_MEDIAN Q_WARM=$WARM_WALL Q_WRSS=$WARM_RSS Q_N=$NFILES Q_B=$NBYTES

mark() {  # mark AWK-CONDITION: ok or MISSED
  if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi
}
cold_ok=$(mark "$F_COLD <= 2 * $F_CAT")
qcold_ok=$(mark "$Q_COLD <= 2 * $Q_CAT")
rss_ok=$(mark "$F_RSS < 65536")
qrss_ok=$(mark "$Q_RSS < 65536")
# Not growing with the logs: four times the logs may cost at most 25 % more.
grow_ok=$(mark "$F_RSS <= 1.25 * $Q_RSS")
warm_ok=$(mark "$F_WARM < 0.100")
qwarm_ok=$(mark "$Q_WARM < 0.100")

verdict=0
[[ "$cold_ok $qcold_ok $rss_ok $qrss_ok $grow_ok $warm_ok $qwarm_ok" == *MISSED* ]] && verdict=2

c_events=$(grep -o '"claude": {"events": [0-9]*' "$DIR/full/expected.json" | grep -o '[0-9]*$')
x_events=$(grep -o '"codex": {"events": [0-9]*' "$DIR/full/expected.json" | grep -o '[0-9]*$')

echo
printf 'quelm ingest benchmark (%s, %s cores, load %s, best of %d runs, page cache warm)\n' \
  "$(date -u +%Y-%m-%d)" "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)" "$REPEAT"
printf '%-30s %9s %7s %8s %7s %11s   %s\n' "" "wall" "vs cat" "CPU" "vs cat" "peak RSS" "target"
# row LABEL WALL [CPU BASE_WALL BASE_CPU] RSS TARGET; empty values leave their columns blank.
row() {
  local label=$1 wall=$2 cpu=$3 bwall=$4 bcpu=$5 rss=$6 target=$7 wr="" cr=""
  [[ -n $bwall ]] && wr=$(ratio "$wall" "$bwall")
  [[ -n $bcpu ]] && cr=$(ratio "$cpu" "$bcpu")
  printf '%-30s %7s s %7s %8s %7s %11s   %s\n' "$label" "$wall" "$wr" "${cpu:+$cpu s}" "$cr" "${rss:+$(mib "$rss")}" "$target"
}
printf 'full: %d files, %.2f GiB, %s Claude + %s Codex events\n' "$F_N" "$(awk -v b="$F_B" 'BEGIN { print b / 2^30 }')" "$c_events" "$x_events"
row "  cat (baseline)" "$F_CAT" "$F_CATC" "$F_CAT" "$F_CATC" "" ""
row "  ingest --all, empty store" "$F_COLD" "$F_COLDC" "$F_CAT" "$F_CATC" "$F_RSS" "wall <= 2x cat $cold_ok; < 64 MiB $rss_ok"
row "  ingest --all, nothing new" "$F_WARM" "" "" "" "$F_WRSS" "< 0.100 s $warm_ok"
printf '  median of paired cold/cat ratios: %s\n' "$F_PAIR"
printf 'quarter: %d files, %.2f GiB\n' "$Q_N" "$(awk -v b="$Q_B" 'BEGIN { print b / 2^30 }')"
row "  cat (baseline)" "$Q_CAT" "$Q_CATC" "$Q_CAT" "$Q_CATC" "" ""
row "  ingest --all, empty store" "$Q_COLD" "$Q_COLDC" "$Q_CAT" "$Q_CATC" "$Q_RSS" "wall <= 2x cat $qcold_ok; < 64 MiB $qrss_ok"
row "  ingest --all, nothing new" "$Q_WARM" "" "" "" "$Q_WRSS" "< 0.100 s $qwarm_ok"
printf '  median of paired cold/cat ratios: %s\n' "$Q_PAIR"
printf 'peak RSS full / quarter: %s (at most 1.25x: %s)\n' "$(ratio "$F_RSS" "$Q_RSS")" "$grow_ok"
echo "totals in the store: match the generated logs at both sizes"
exit $verdict
