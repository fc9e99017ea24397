#!/usr/bin/env bash
# Installs the fuzz compiler and its runtime (clang, libFuzzer) with the build
# packages, then configures and builds the fuzz targets with clang.
# usage: tests/fuzz/build.sh [build directory=build-fuzz]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-fuzz}
"$root/scripts/bootstrap.sh" fuzz
CXX=clang++ CC=clang cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSETUP_BUILD_FUZZERS=ON -DSETUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
