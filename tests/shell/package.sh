#!/usr/bin/env bash
# The Debian package of a built tree: it holds every file it should, declares
# its runtime dependencies, and the program unpacked from it (dpkg -x into a
# temporary root) runs: `quelm --version` and `quelm status` with HOME in a
# temporary folder, finding its HTTP module and the dashboard page in the
# package's own folders.
#   tests/shell/package.sh TREE
set -uo pipefail
tree=${1:?usage: package.sh TREE}
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
passed=0
check() {  # what, 0 when it holds
  if [[ $2 -eq 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $1"; fi
}

deb=$(bash "$src/packaging/build-deb" --tree "$tree" --out "$tmp/out" --quick 2>"$tmp/err")
check "build-deb: $(cat "$tmp/err")" $?
[[ -f $deb ]] || { echo "no package"; echo "$passed passed, $((failed + 1)) failed"; exit 1; }

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quelm ./usr/lib/quelm/libquelm_httpd.so ./usr/share/quelm/dashboard.html \
    ./usr/share/man/man1/quelm.1.gz ./usr/share/bash-completion/completions/quelm \
    ./usr/share/zsh/vendor-completions/_quelm ./usr/share/fish/vendor_completions.d/quelm.fish \
    ./usr/share/applications/quelm-dashboard.desktop ./usr/share/applications/quelm-watch.desktop; do
  grep -qxF -- "$f" <<<"$files"
  check "package holds $f" $?
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl; do
  grep -q "$lib" <<<"$depends"
  check "Depends names $lib: $depends" $?
done
if command -v desktop-file-validate >/dev/null; then
  for d in "$src"/packaging/desktop/*.desktop; do
    out=$(desktop-file-validate "$d" 2>&1)
    check "$d is valid: $out" "$([[ -z $out ]] && echo 0 || echo 1)"
  done
fi

dpkg -x "$deb" "$tmp/root"
mkdir -p "$tmp/home"
run() {
  env -i PATH=/usr/bin:/bin HOME="$tmp/home" LANG=C.UTF-8 ASAN_OPTIONS=detect_leaks=0 \
    "$tmp/root/usr/bin/quelm" "$@"
}
version=$(run --version 2>&1)
[[ $version =~ ^quelm\ [0-9]+\.[0-9]+\.[0-9]+( \(.*\))?$ ]]
check "quelm --version: $version" $?
status_out=$(run status 2>&1)
check "quelm status exits 0: $status_out" $?
grep -q "collector: never run" <<<"$status_out"
check "quelm status prints the collector line: $status_out" $?
[[ -f $tmp/home/.local/share/quelm/quelm.db ]]
check "the store lands in the temporary HOME" $?

# The unpacked server finds its module and page under the package's root.
port_file=$tmp/serve.out
run serve --port 0 >"$port_file" 2>&1 &
pid=$!
url=""
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$port_file" | head -1)
  [[ -n $url ]] && break
  sleep 0.1
done
page=$( [[ -n $url ]] && curl -s --max-time 10 "$url/" )
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
grep -q "<html" <<<"$page"
check "quelm serve from the package answers with the page ($(head -c 300 "$port_file"))" $?

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
