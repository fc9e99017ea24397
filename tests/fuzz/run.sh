#!/bin/sh
# Runs a fuzz target of a fuzzing build (configured with -DSETUP_BUILD_FUZZERS=ON)
# in private mount and network namespaces: /tmp, where the targets make their
# scratch directories, is a fresh tmpfs there; /etc is read-only; /home,
# /root, /opt, /usr/local, /var and /run are empty and read-only. A fault that
# writes outside its scratch directory never reaches the host. Needs root.
#
# usage: tests/fuzz/run.sh <fuzz target binary> [libFuzzer arguments...]
# e.g.   tests/fuzz/run.sh build-fuzz/tests/fuzz/fuzz_zip_extract -max_total_time=540 \
#            -jobs=3 -workers=3 -max_len=65536 build-fuzz/zip-corpus tests/fuzz/corpus/zip_extract
set -eu
[ $# -ge 1 ] || { echo "usage: $0 <fuzz target binary> [libFuzzer arguments...]" >&2; exit 2; }
exec unshare --mount --net --propagation private -- /bin/sh -euc '
mount -t tmpfs -o mode=1777 fuzz-tmp /tmp
mount --bind /etc /etc
mount -o remount,bind,ro /etc
for dir in /home /root /opt /usr/local /var /run; do
    [ -d "$dir" ] && mount -t tmpfs -o ro,mode=0755 fuzz-empty "$dir"
done
exec "$@"' fuzz-run "$@"
