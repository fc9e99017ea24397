#!/usr/bin/env bash
# Installs the Debian 12 packages one use of the project needs:
#   bootstrap.sh [build]   building and running setup (scripts/run.sh)
#   bootstrap.sh test      that and the test suite's tools (scripts/test.sh)
#   bootstrap.sh fuzz      that and the fuzz compiler (tests/fuzz/build.sh)
# Idempotent: packages already present are left alone; no prompts.
set -euo pipefail

build=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzip-dev libdeflate-dev
  libpugixml-dev nlohmann-json3-dev libfmt-dev libpcre2-dev
  libhowardhinnant-date-dev
  # what setup itself uses on the host: time zones, certificate authorities,
  # useradd and ss
  tzdata ca-certificates passwd iproute2
)
# GoogleTest, the tools the tests and benchmarks drive (nginx, curl, protoc,
# the terminal and namespace tools, the extraction tools measured against).
test=(
  libgtest-dev libgmock-dev
  protobuf-compiler curl
  nginx-light util-linux procps tmux
  libarchive-tools unzip
)
fuzz=(clang libclang-rt-14-dev)

case "${1:-build}" in
  build) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" "${test[@]}") ;;
  fuzz) packages=("${build[@]}" "${fuzz[@]}") ;;
  *) echo "usage: $0 [build|test|fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # nginx must not start on the host as a side effect of installation.
  policy=/usr/sbin/policy-rc.d
  had_policy=0; [ -e "$policy" ] && had_policy=1
  if [ "$had_policy" = 0 ]; then printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ "$had_policy" = 0 ]; then rm -f "$policy"; fi
fi
