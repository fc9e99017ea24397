#!/usr/bin/env bash
# Builds every benchmark of bench/, runs each and prints one table: a row per
# figure with our median time, the standard tool's on the same data, the ratio
# (ours / tool; below 1 is faster) and the target ratio. Rows that say "peak
# RSS" compare peak resident memory in MiB instead of seconds.
#
# Each benchmark runs in a network namespace of its own (loopback only, so
# the nginx of the download benchmark listens nowhere else) with TMPDIR in a
# fresh directory that is removed afterwards. Needs root (for the namespace),
# nginx, curl, bsdtar, unzip, openssl and sha256sum.
#
# Usage: bench/run.sh [--quick] [build dir=build]
#   --quick   small data and one round: checks that every bench still runs;
#             its figures mean little.
# The raw output of each benchmark is kept in <build dir>/bench/run.log.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [[ "${1:-}" == "--quick" ]]; then
    quick=1
    shift
fi
build="${1:-build}"
benches=(bench_http_download bench_verified_download bench_zip_extract bench_template_seed bench_host_dir_deploy
    bench_offline_install)

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j3 --target "${benches[@]}" >/dev/null

for tool in nginx curl bsdtar unzip openssl sha256sum unshare ip; do
    command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-run-XXXXXX")"
trap 'rm -rf "$work"' EXIT
log="$build/bench/run.log"
: >"$log"

# Runs one benchmark in its own network namespace; its output goes to the log
# and to standard output (for the table below).
run_bench() {
    local name="$1"
    shift
    echo "== $name $*" >>"$log"
    mkdir -p "$work/$name"
    TMPDIR="$work/$name" unshare --net --fork -- sh -c 'ip link set lo up && exec "$@"' sh \
        "$build/bench/$name" "$@" 2>>"$log" | tee -a "$log" || echo "== $name failed" >>"$log"
    rm -rf "${work:?}/$name"
}

if ((quick)); then
    http=(32 1) verified=(32 1) zip=(2000 8 2 1) zipbig=(2000 32 1 1) zipmany=(5000 0 0 1) seed=(2000 1)
    hostdir=("$work" 200 16 1) offline=(16 1) offlinemany=(5000 1)
else
    http=(256 3) verified=(256 3) zip=(30000 64 4 3) zipbig=(30000 256 2 3) zipmany=(100000 0 0 3) seed=(20000 3)
    hostdir=("$work" 2000 300 3) offline=(300 5) offlinemany=(100000 3)
fi

rows=()
# row WHAT OURS TOOL_NAME TOOL TARGET
row() { rows+=("$1|$2|$3|$4|$5"); }
# The median seconds of the line that starts with label in text.
seconds() { awk -v l="$2" 'index($0, l) == 1 { s = substr($0, length(l) + 1); split(s, f, " "); print f[1]; exit }' <<<"$1"; }
# The peak resident memory (MiB, third figure) of that line.
rss() { awk -v l="$2" 'index($0, l) == 1 { s = substr($0, length(l) + 1); split(s, f, " "); print f[3]; exit }' <<<"$1"; }
notes=()

out="$(run_bench bench_http_download "${http[@]}")"
row "download to a file, loopback test server (${http[0]} MiB)" "$(seconds "$out" "setup HttpClient")" \
    "curl" "$(seconds "$out" "curl")" "1.00"

out="$(run_bench bench_verified_download "${verified[@]}")"
for scheme in HTTP HTTPS; do
    line() { awk -v s="$scheme" -v l="$1" '$1 == s && index($0, l) { n = split($0, f, " "); print f[n - 1]; exit }' <<<"$out"; }
    ours="$(line "setup Downloader (verified)")"
    row "verified download, loopback nginx, $scheme (${verified[0]} MiB)" "$ours" "curl -o" "$(line "curl -o  ")" "1.00"
    row "verified download, loopback nginx, $scheme (${verified[0]} MiB)" "$ours" "curl -o; sha256sum" \
        "$(line "curl -o, then sha256sum")" "1.00"
done
row "SHA-256 of a file (${verified[0]} MiB)" "$(seconds "$out" "Sha256HexOfFd")" "openssl dgst -sha256" \
    "$(seconds "$out" "openssl dgst -sha256")" "1.00"

out="$(run_bench bench_zip_extract "${zip[@]}")"
# The same small entries with fewer, larger big ones: peak memory must not
# grow with the size of an entry.
outbig="$(run_bench bench_zip_extract "${zipbig[@]}")"
for workers in "1 worker" "4 workers"; do
    target="1.00"
    [[ "$workers" == "4 workers" ]] && target="0.50"
    for tool in "bsdtar -xf" "unzip -q"; do
        row "ZIP extraction, $workers (${zip[0]} small + ${zip[2]} x ${zip[1]} MiB)" \
            "$(seconds "$out" "setup, $workers")" "$tool" "$(seconds "$out" "$tool")" "$target"
    done
    note="ZIP extraction, $workers: peak RSS $(rss "$out" "setup, $workers") MiB with ${zip[2]} x ${zip[1]} MiB entries,"
    note+=" $(rss "$outbig" "setup, $workers") MiB with ${zipbig[2]} x ${zipbig[1]} MiB (target: no growth; bsdtar -xf"
    note+=" $(rss "$out" "bsdtar -xf") / $(rss "$outbig" "bsdtar -xf") MiB)"
    notes+=("$note")
done

# Many small entries and no large one: peak memory per entry.
out="$(run_bench bench_zip_extract "${zipmany[@]}")"
row "ZIP extraction, 1 worker (${zipmany[0]} small entries)" "$(seconds "$out" "setup, 1 worker")" "bsdtar -xf" \
    "$(seconds "$out" "bsdtar -xf")" "1.00"
for workers in "1 worker" "4 workers"; do
    row "  peak RSS in MiB, $workers, same archive" "$(rss "$out" "setup, $workers")" "bsdtar -xf" \
        "$(rss "$out" "bsdtar -xf")" "3.00"
done

out="$(run_bench bench_template_seed "${seed[@]}")"
row "template seed (${seed[0]} small files)" "$(seconds "$out" "setup seeder")" "cp -a" \
    "$(seconds "$out" "cp -a")" "1.00"

out="$(run_bench bench_host_dir_deploy "${hostdir[@]}")"
row "host-directory rebuild (${hostdir[1]} files, ${hostdir[2]} MiB)" "$(seconds "$out" "DeployHostDir")" \
    "cp -a, twice" "$(seconds "$out" "cp -a (2x)")" "1.20"

out="$(run_bench bench_offline_install "${offline[@]}")"
row "whole offline install (~${offline[0]} MiB payload)" "$(seconds "$out" "setup offline install")" \
    "bsdtar -xf" "$(seconds "$out" "bsdtar -xf")" "1.00"
row "  of it the framework step: extract, verify, lay out" "$(seconds "$out" "framework step ")" \
    "bsdtar -xf" "$(seconds "$out" "bsdtar -xf")" "1.00"

# The whole offline install with many small files: peak memory (the ledger
# of every file included).
out="$(run_bench bench_offline_install --peak-rss "${offlinemany[@]}")"
row "whole offline install, peak RSS in MiB (${offlinemany[0]} small files)" \
    "$(rss "$out" "setup offline install")" "bsdtar -xf" "$(rss "$out" "bsdtar -xf")" "2.50"

echo
echo "Measured $(date -u '+%Y-%m-%d'), $(nproc) cores, $(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
printf '| %-62s | %8s | %-20s | %8s | %6s | %7s |\n' "what" "ours s" "standard tool" "tool s" "ratio" "target"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..64})" "----------" "----------------------" "----------" \
    "--------" "---------"
status=0
for r in "${rows[@]}"; do
    IFS='|' read -r what ours name tool target <<<"$r"
    if [[ -z "$ours" || -z "$tool" ]]; then
        printf '| %-62s | %8s | %-20s | %8s | %6s | %7s |\n' "$what" "${ours:-failed}" "$name" "${tool:-failed}" "-" \
            "<= $target"
        status=1
        continue
    fi
    ratio="$(awk -v a="$ours" -v b="$tool" 'BEGIN { printf "%.2f", a / b }')"
    printf '| %-62s | %8.3f | %-20s | %8.3f | %6s | %7s |\n' "$what" "$ours" "$name" "$tool" "$ratio" "<= $target"
done
for n in "${notes[@]}"; do
    echo "$n"
done
exit "$status"
