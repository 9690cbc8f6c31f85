#!/usr/bin/env bash
# Fails when a C++ source of the project differs from .clang-format.
#   tests/lint/format.sh        check
#   tests/lint/format.sh --fix  reformat in place
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"
mapfile -t files < <(find src tests bench -name '*.cpp' -o -name '*.hpp' | grep -v node_modules | sort)
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run --Werror "${files[@]}"
echo "format.sh: ${#files[@]} files formatted"
