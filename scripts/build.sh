#!/usr/bin/env bash
# Configures and builds in ./build (or $BUILD_DIR).
#   build.sh         setup, its tests and benchmarks
#   build.sh setup   setup alone (a new build directory is configured without
#                    the tests, so GoogleTest is not needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
case "${1:-all}" in
  all)
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSETUP_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" -j"$(nproc)"
    ;;
  setup)
    tests=(); [ -f "$build/CMakeCache.txt" ] || tests=(-DSETUP_BUILD_TESTS=OFF)
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target setup
    ;;
  *) echo "usage: $0 [setup]" >&2; exit 2 ;;
esac
