#!/usr/bin/env bash
# Checks the include direction of the areas (scripts/check-includes.sh),
# installs what building and testing need, builds, and runs the whole test suite.
# The suite's own host guard (scripts/host-guard.sh, a fixture every test
# requires) records the machine's /etc, unit directories, /opt, /var, /home,
# /root, /usr/local and running nginx before the first test and fails the run
# on any difference after the last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/check-includes.sh"
"$root/scripts/bootstrap.sh" test
"$root/scripts/build.sh"
cd "$build"
exec ctest --output-on-failure -j"$(nproc)" --timeout 600
