#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the whole test suite.
# A guard compares the host's real service, web-server, polkit, account and
# /opt state before and after the suite: any difference fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh"

snapshot() {
  for p in /etc/systemd/system /etc/nginx /etc/polkit-1 /etc/passwd /etc/group /etc/shadow /etc/gshadow /opt; do
    [ -e "$p" ] || { echo "absent $p"; continue; }
    find "$p" -xdev -printf '%p %y %m %u %g %s %T@ %l\n' 2>/dev/null | sort
  done
  # Account homes: the names directly under /var/lib, not their changing contents.
  find /var/lib -mindepth 1 -maxdepth 1 -printf '%p %y %u %g\n' 2>/dev/null | sort
}
before=$(mktemp); after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
snapshot > "$before"

status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?

snapshot > "$after"
if ! diff -u "$before" "$after" > /dev/null; then
  echo "host guard: the test run changed the real host state:" >&2
  diff -u "$before" "$after" | head -n 40 >&2
  status=1
fi
exit $status
