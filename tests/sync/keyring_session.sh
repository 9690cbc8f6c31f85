#!/usr/bin/env bash
# Runs quelm_unit's Secret Service test against a real gnome-keyring inside a
# private D-Bus session, with a throwaway home whose login keyring is created
# and unlocked by the daemon at its start.
#   tests/sync/keyring_session.sh build-asan/tests/quelm_unit
set -euo pipefail
unit=$1
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "keyring_session.sh: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "throwaway" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  QUELM_TEST_KEYRING=1 "$1" --gtest_filter=KeyringStore.LiveSecretService 2>&1 |
    tee "$2/out"
  grep -q "\[  PASSED  \] 1 test" "$2/out"
' keyring "$unit" "$tmp"
