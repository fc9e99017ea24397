#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing setup needs.
# Idempotent: packages already present are left alone; no prompts.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzip-dev libdeflate-dev
  libpugixml-dev nlohmann-json3-dev libfmt-dev libpcre2-dev
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev
  protobuf-compiler curl
  nginx-light util-linux iproute2 procps passwd tmux
  libarchive-tools unzip
  clang libclang-rt-14-dev
)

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
