#!/usr/bin/env bash
# Installs what building and running setup need (no test packages), builds it, and runs setup with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" setup >/dev/null
exec "${BUILD_DIR:-$root/build}/bin/setup" "$@"
