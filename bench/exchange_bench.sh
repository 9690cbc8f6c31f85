#!/usr/bin/env bash
# Export and import on a heavy user's store: generates Claude Code and Codex
# logs (default 1 GiB in 1,700 files, as bench/heavy_user.sh), ingests them
# into store A, then measures with the release build:
#
#   quelm export --all -o FILE          records/s, peak memory
#   quelm import FILE into a new store  records/s, peak memory
#   quelm import FILE again             records/s (every row already there)
#   quelm import of a quarter of the file (every fourth record, so the same
#   mix of records) into a new store: peak memory, which must not grow with
#   the file (the ratio full/quarter stays near 1;
#   token events go in batches of 5,000, readings wait in SQLite's temporary
#   storage, and no line is kept past its record)
#
# next to `cat FILE` and a do-nothing program measured in the same run.
#
#   bench/exchange_bench.sh [--bytes N] [--files N] [--dir DIR]
#
# The logs and store A are kept in DIR (default /tmp/quelm-bench-exchange)
# for a later run with the same size; delete DIR to regenerate.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=/tmp/quelm-bench-exchange
BYTES=$((1024 * 1024 * 1024))
FILES=1700
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bytes) BYTES=$2; shift 2 ;;
    --files) FILES=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "exchange_bench.sh: unknown argument $1" >&2; exit 1 ;;
  esac
done
die() { echo "exchange_bench.sh: $*" >&2; exit 1; }
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)

echo "building the release tree ..."
(cd "$ROOT" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target quelm loggen >/dev/null) || die "build failed"
BIN=$ROOT/build/quelm
c++ -O2 -o "$DIR/noop" "$ROOT/bench/baseline/noop.cpp"

stamp="$BYTES $FILES $(sha1sum <"$ROOT/build/bench/loggen" | cut -c1-40)"
if [[ ! -f $DIR/stamp || $(cat "$DIR/stamp") != "$stamp" ]]; then
  rm -rf "$DIR/home" "$DIR/a"
  echo "generating $((BYTES >> 20)) MiB of logs in $FILES files ..."
  "$ROOT/build/bench/loggen" --home "$DIR/home" --bytes "$BYTES" --files "$FILES" \
    --end "$(($(date +%s) - 36 * 3600))" --expected "$DIR/expected.json" >/dev/null
  echo "ingesting them into store A ..."
  HOME=$DIR/home QUELM_HOME=$DIR/a "$BIN" ingest --all >/dev/null
  echo "$stamp" >"$DIR/stamp"
fi
rm -rf "$DIR"/b "$DIR"/c "$DIR"/*.ndjson
export HOME=$DIR/home

# Runs CMD... under /usr/bin/time; prints "<wall seconds> <peak KiB>".
measure() {
  local tf
  tf=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$tf" "$@" >"$DIR/last.out" 2>"$DIR/last.err" ||
    die "$* failed: $(cat "$DIR/last.err")"
  cat "$tf"
  rm -f "$tf"
}
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

read -r noop_s noop_kib < <(measure "$DIR/noop")
read -r ex_s ex_kib < <(QUELM_HOME=$DIR/a measure "$BIN" export --all -o "$DIR/a.ndjson")
records=$(sed -n 's/^exported \([0-9]*\) records.*/\1/p' "$DIR/last.out")
bytes=$(stat -c %s "$DIR/a.ndjson")
read -r cat_s _ < <(measure cat "$DIR/a.ndjson")
read -r im_s im_kib < <(QUELM_HOME=$DIR/b measure "$BIN" import "$DIR/a.ndjson")
added=$(cat "$DIR/last.out")
read -r re_s re_kib < <(QUELM_HOME=$DIR/b measure "$BIN" import "$DIR/a.ndjson")
again=$(cat "$DIR/last.out")
quarter=$((records / 4))
awk 'NR == 1 || NR % 4 == 0' "$DIR/a.ndjson" >"$DIR/quarter.ndjson"
read -r q_s q_kib < <(QUELM_HOME=$DIR/c measure "$BIN" import "$DIR/quarter.ndjson")

echo
echo "store A: $(du -h "$DIR/a/quelm.db" | cut -f1); export: $records records, $((bytes >> 20)) MiB"
echo "export --all          ${ex_s} s  $(rate "$records" "$ex_s") records/s  peak ${ex_kib} KiB"
echo "import (new store)    ${im_s} s  $(rate "$records" "$im_s") records/s  peak ${im_kib} KiB"
echo "  $added"
echo "import again          ${re_s} s  $(rate "$records" "$re_s") records/s  peak ${re_kib} KiB"
echo "  $again"
echo "import of a quarter   ${q_s} s  $(rate "$quarter" "$q_s") records/s  peak ${q_kib} KiB"
echo "cat of the export     ${cat_s} s;  do-nothing program: peak ${noop_kib} KiB"
echo
echo "ratios: export/cat $(ratio "$ex_s" "$cat_s"), import/cat $(ratio "$im_s" "$cat_s"); " \
  "peak memory of the whole import / the quarter's: $(ratio "$im_kib" "$q_kib")"
