#!/usr/bin/env bash
# Byte-for-byte comparison of what two builds of quelm answer on the same
# store: the store each one writes when it ingests the same generated logs, the
# reports (status, status --json, tokens, runway, check, audit, resets,
# guard), the status-line hook, every GET of the dashboard's JSON API and the
# help texts. Both builds run at the same frozen clock (libfaketime), so every
# age, countdown and forecast is computed from the same "now".
#
#   tests/compare/same_answers.sh OLD_TREE NEW_TREE [--keep]
#
# A tree is a build folder holding quelm, bench/loggen and
# tests/quelm_page_fixture (the fixture of both sides is OLD_TREE's, so the
# seeded store is the same). Needs libfaketime (Debian package faketime)
# and curl. Prints the differences and exits 1 when the answers differ.
set -euo pipefail

OLD=$(cd "$1" && pwd)
NEW=$(cd "$2" && pwd)
KEEP=${3:-}
FROZEN="2026-11-20 15:37:00"
END_EPOCH=$(date -u -d "$FROZEN" +%s)
W=$(mktemp -d /tmp/quelm-same-XXXXXX)
[[ $KEEP == --keep ]] || trap 'rm -rf "$W"' EXIT

FAKELIB=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -1)
[[ -n $FAKELIB ]] || { echo "same_answers: install faketime" >&2; exit 1; }

echo "generating logs ..."
"$OLD/bench/loggen" --home "$W/logs" --bytes $((24 * 1024 * 1024)) --files 80 \
  --expected "$W/expected.json" --seed 7 --end "$END_EPOCH" >/dev/null

# The clock stands still at $FROZEN (local time of Berlin); steady clocks run.
# A sanitizer build accepts the preloaded library ahead of its runtime.
FROZEN_ENV=(TZ=Europe/Berlin FAKETIME_DONT_FAKE_MONOTONIC=1 "FAKETIME=$FROZEN" "LD_PRELOAD=$FAKELIB"
  ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0)
frozen() { env "${FROZEN_ENV[@]}" "$@"; }

STATUSLINE_INPUT='{"session_id":"5e0c2f7a-1111-4222-8333-944455556666","model":{"display_name":"Opus"},"cost":{"total_cost_usd":1.25},"rate_limits":{"five_hour":{"used_percentage":47.5,"resets_at":'$((END_EPOCH + 3000))'},"seven_day":{"used_percentage":63,"resets_at":'$((END_EPOCH + 200000))'}}}'

run_side() {
  local side=$1 tree=$2 port=$3
  local d="$W/$side" out="$W/$side/out"
  mkdir -p "$d/data" "$out"
  cp -a "$W/logs" "$d/home"
  export HOME="$d/home" QUELM_HOME="$d/data"
  unset XDG_DATA_HOME
  local q="$tree/quelm"
  frozen "$OLD/tests/quelm_page_fixture"
  frozen "$q" ingest --all >"$out/ingest.txt" 2>&1 || echo "exit $?" >>"$out/ingest.txt"
  # Commands: one line each, stdout and stderr and the exit status kept.
  local i=0
  while IFS= read -r cmd; do
    [[ -z $cmd ]] && continue
    i=$((i + 1))
    # shellcheck disable=SC2086
    { frozen "$q" $cmd >"$out/cmd$i.out" 2>"$out/cmd$i.err" && echo 0 || echo $?; } >"$out/cmd$i.rc"
    echo "$cmd" >"$out/cmd$i.name"
  done <<'CMDS'
--help
--version
status --no-ingest
status --no-ingest --json
status --no-ingest --with-codex
status --no-ingest --reset-mode auto
status --no-ingest --reset-mode observed --json
tokens --no-ingest
tokens --no-ingest --hours 24 --by project
tokens --no-ingest --hours 720 --by model
tokens --no-ingest --hours 720 --by session --top 5
runway
check --no-ingest
audit
resets
guard
guard --provider codex
guard --show-install
install-hint
statusline --help
tokens --by nonsense
status --reset-mode nonsense
notify-policy
notify-policy --min-level nonsense
nonsense
CMDS
  # Every command's own help text.
  for c in $(frozen "$q" --help | awk '/^Subcommands:/{s=1;next} s && NF {print $1}'); do
    frozen "$q" "$c" --help >"$out/help-$c.txt" 2>&1 || true
  done
  # The dashboard's GET routes.
  # Started without the shell function, so that $! is the server itself and
  # the kill below stops it.
  env "${FROZEN_ENV[@]}" "$q" serve --port "$port" >"$d/serve.log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/api/prefs" && break; sleep 0.1; done
  local j=0
  for path in /api/status "/api/status?reset_mode=auto" "/api/status?reset_mode=observed" \
    "/api/status?reset_mode=nonsense" /api/series?provider=claude\&win=5h \
    "/api/series?provider=codex&win=7d&hours=48" "/api/tokens?hours=24" "/api/tokens?hours=168" \
    "/api/tokens?hours=720" /api/guard /api/guard/install /api/prefs /api/log /api/nonsense \
    "/api/series?provider=claude"; do
    j=$((j + 1))
    curl -s -i -H 'Host: 127.0.0.1' "http://127.0.0.1:$port$path" | grep -vi '^date:' >"$out/api$j.txt" || true
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The status-line hook last: it records a reading.
  echo "$STATUSLINE_INPUT" | frozen "$q" statusline >"$out/statusline.txt" 2>&1 || true
  echo "$STATUSLINE_INPUT" | frozen "$q" statusline --with-codex >>"$out/statusline.txt" 2>&1 || true
  # The store, table by table, without the random device id.
  python3 - "$d/data/quelm.db" >"$out/store.txt" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"):
    print("==", name)
    rows = db.execute(f'SELECT * FROM "{name}"').fetchall()
    for r in sorted(rows, key=repr):
        if name == "kv" and r[0] == "device_id":
            continue
        print(repr(r))
PY
}

run_side old "$OLD" 18901 &
run_side new "$NEW" 18902 &
wait
# Paths of the two sides differ only in old/new.
sed -i "s|$W/old|SIDE|g" "$W"/old/out/* 2>/dev/null || true
sed -i "s|$W/new|SIDE|g" "$W"/new/out/* 2>/dev/null || true
sed -i "s|$OLD|TREE|g" "$W"/old/out/* 2>/dev/null || true
sed -i "s|$NEW|TREE|g" "$W"/new/out/* 2>/dev/null || true
sed -i "s|:18901|:PORT|g" "$W"/old/out/* 2>/dev/null || true
sed -i "s|:18902|:PORT|g" "$W"/new/out/* 2>/dev/null || true
# The version label names each build's own commit.
sed -i -E 's/\(dev build [0-9]+, [0-9a-f]+\)/(BUILD)/' "$W"/old/out/* "$W"/new/out/*
n=$(ls "$W/old/out" | wc -l)
if diff -r "$W/old/out" "$W/new/out"; then
  echo "same answers: $n outputs identical"
else
  echo "same answers: outputs differ (kept in $W)" >&2
  trap - EXIT
  exit 1
fi
