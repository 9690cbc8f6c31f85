#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, every finding an error) over the
# program's sources with the compile commands of a build tree.
#
#   tests/lint/tidy.sh BUILD_TREE [files...]
#
# Uses clang-tidy-16 (Debian package clang-tidy-16, installed by
# scripts/setup): older versions cannot parse some C++20 the sources use.
# Flags of GCC that clang does not know are dropped from the compile commands.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TREE=$(cd "$1" && pwd)
shift
TIDY=${CLANG_TIDY:-clang-tidy-16}
command -v "$TIDY" >/dev/null || { echo "tidy.sh: $TIDY not found (run scripts/setup)" >&2; exit 1; }
[[ -f $TREE/compile_commands.json ]] || { echo "tidy.sh: no compile_commands.json in $TREE" >&2; exit 1; }

if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(cd "$ROOT" && find src -name '*.cpp' | sort)
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%s\n' "${files[@]}" | (cd "$ROOT" && xargs -P "$(nproc)" -I{} sh -c \
  '"$0" -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-unused-command-line-argument "$2" >"$3/$(echo "$2" | tr / _).log" 2>&1 || echo "$2" >>"$3/failed"' \
  "$TIDY" "$TREE" {} "$out")
if [[ -f $out/failed ]]; then
  for f in $(sort "$out/failed"); do
    grep -E -A3 'error:|warning:' "$out/$(echo "$f" | tr / _).log" | grep -v '^--$' | head -40
  done
  echo "tidy.sh: findings in $(wc -l <"$out/failed") file(s)" >&2
  exit 1
fi
echo "tidy.sh: ${#files[@]} files clean"
