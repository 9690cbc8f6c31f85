#!/usr/bin/env bash
# Byte-identity of the command line between two builds: every help text, the
# usage and error lines of bad invocations, exit statuses, and the output of
# a few commands on an empty store.
#
#   bench/cli_identity.sh OLD_QUELM NEW_QUELM
#
# Each binary is copied to the same path and run in a fresh HOME and data
# folder (no assistant on PATH, UTC), so paths and the store are the same for
# both. Prints the differences and exits 1 when there are any; with
# KEEP=<folder> the captures are kept there (old/, new/).
set -euo pipefail
[ $# -eq 2 ] || {
  echo "usage: $0 OLD_QUELM NEW_QUELM" >&2
  exit 2
}
old=$(realpath "$1")
new=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

commands=(ingest status tokens serve runway savings prompts guard queue notify-policy audit
  rebuild poll-claude poll-codex redeem-codex resets check watch collect daemon export import
  sync statusline install-hint)
queue_actions=(status list on off add edit cancel remove set)

# One invocation a line, words separated by spaces; "<" names the stdin file.
cases() {
  printf '%s\n' "" "--help" "-h" "--version" "--version status" "-x" "nosuch" "status --version"
  for c in "${commands[@]}"; do
    printf '%s\n' "$c --help" "$c -h" "$c --nosuch" "--help $c"
  done
  for a in "${queue_actions[@]}"; do printf '%s\n' "queue $a --help" "queue $a --nosuch"; done
  cat <<'EOF'
status extra
status --reset-mode sometimes
status --since-days abc
status --since-days
tokens --by day
tokens --top 1.5
tokens --hours x
guard --stop --allow
guard --hook --install
guard --provider gemini
guard --warn lots
guard --json --bogus
statusline --reset-mode sometimes
statusline --with-codex --bogus
statusline extra
daemon
daemon restart
daemon install --interval
import
queue edit
queue edit x
queue add --provider gemini
queue add --when-open later
queue bogus
queue add fix it --max-5h 50
queue set --idle-minutes 1.5
notify-policy --mute
notify-policy --min-level loud
sync
sync fly
savings
prompts --days 3 --top 2 --json
audit --provider claude --details
resets --min-drop 2
export -o x --dir y --since-days 3 --all --no-projects
import a b
sync status --yes
serve --port x
watch --interval
app --help
app -h
app --version
app --bogus
app --interval x
app --window http://x
app --pet
app
app status --help
app nosuch
app app
app app --help
app app status --help
install-hint
install-hint --with-codex
rebuild
status --no-ingest
status --no-ingest --json
status --no-ingest --all --since-days 2 --reset-mode auto
tokens --no-ingest
tokens --no-ingest --hours 2 --by project --top 3
tokens --no-ingest --by session
runway --no-ingest
check --no-ingest
check --no-ingest --all-alerts
notify-policy
notify-policy --json
notify-policy --info-hours 3 --warn-hours 2 --critical-hours 1 --step 4 --min-gap 5
notify-policy --mute a --mute b
notify-policy --json
notify-policy --unmute --min-level warn
notify-policy
guard --show-install
guard --show-install --provider codex
guard --json
statusline < empty
statusline --quiet < empty
statusline < limits
statusline --with-codex < limits
statusline --reset-mode observed < limits
guard --hook < empty
EOF
}

capture() {
  local bin=$1 out=$2
  local dir="$work/run"
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/data" "$dir/bin" "$out"
  cp "$bin" "$dir/bin/quelm"
  printf '{}' >"$dir/empty"
  printf '%s' '{"session_id":"s","cwd":"/p","model":{"display_name":"Opus"},"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":4102444800},"seven_day":{"used_percentage":17,"resets_at":4102444800}}}' >"$dir/limits"
  local n=0 line
  while IFS= read -r line; do
    n=$((n + 1))
    local input=/dev/null words=() shown=$line
    if [[ $line == *" < "* ]]; then
      input="$dir/${line##* < }"
      line=${line% < *}
    fi
    read -r -a words <<<"$line"
    local rc=0
    (cd "$dir" && env -i HOME="$dir/home" QUELM_HOME="$dir/data" PATH="$dir/bin:/usr/bin:/bin" \
      QUELM_CODEX_BIN="$dir/no-codex" TZ=UTC LANG=C.UTF-8 \
      timeout 20 "$dir/bin/quelm" "${words[@]}" <"$input" >"$out/$n.out" 2>"$out/$n.err") || rc=$?
    printf 'quelm %s\nexit %s\n' "$shown" "$rc" >"$out/$n.cmd"
  done < <(cases)
}

capture "$old" "$work/old"
capture "$new" "$work/new"
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  cp -r "$work/old" "$work/new" "$KEEP"/
fi
if diff -r "$work/old" "$work/new"; then
  echo "identical: $(ls "$work/old" | grep -c '\.cmd$') invocations"
else
  exit 1
fi
