#!/usr/bin/env bash
# The generated manual page renders with `man -l` without a single warning,
# and shows the commands and choices of the command table.
#   tests/shell/manual.sh MANPAGE
set -uo pipefail
page=${1:?usage: manual.sh MANPAGE}
failed=0
passed=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT

text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$page" 2>"$err" | col -b)
status=$?
check() {  # what, condition result
  if [[ $2 -eq 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $1"; fi
}
check "man exits 0 (got $status)" $((status != 0))
check "no warnings: $(cat "$err")" "$([[ -s $err ]] && echo 1 || echo 0)"
for want in "quelm - AI coding quota logger + forecaster" "quelm tokens" \
    "--by {model,project,session,day,week,month}" "quelm queue add" "quelm daemon" \
    "EXIT STATUS" "quelm-collector.service"; do
  grep -qF -- "$want" <<<"$text"
  check "shows '$want'" $?
done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
