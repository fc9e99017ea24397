#!/usr/bin/env bash
# Installs what the build needs, builds, and runs setup with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" >/dev/null
exec "${BUILD_DIR:-$root/build}/bin/setup" "$@"
