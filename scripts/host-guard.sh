#!/usr/bin/env bash
# The host guard: records the machine's own state before a test run and
# fails afterwards on any difference, naming the area and the path.
#   host-guard.sh record FILE   write the record to FILE
#   host-guard.sh check FILE    compare the machine with FILE; exit 1 on a difference
# It only reads. Areas: /etc (content digests, shadow and gshadow included),
# the systemd unit directories, /opt, /var/lib, /var/backups, /var/log, /home,
# /root, /usr/local and the running nginx (its processes, pid file and,
# through /etc/nginx, its configuration).
set -euo pipefail
export LC_ALL=C

# Left out because they change by themselves on a shared machine while the
# suite runs (never written by setup or its tests):
excluded=(
  # journald and the package tools write these whenever anyone installs a package
  /var/log/journal /var/log/apt /var/log/dpkg.log /var/log/alternatives.log
  # package database, lists and triggers (bootstrap.sh may install packages)
  /var/lib/apt /var/lib/dpkg /var/lib/ucf /var/lib/man-db /var/lib/PackageKit
  /var/lib/app-info /var/lib/swcatalog /var/lib/python /var/lib/sgml-base /var/lib/xml-core
  # systemd's timer stamps, random seed and dynamic-user state
  /var/lib/systemd /var/lib/private
  # a database server on the machine writes its data files
  /var/lib/postgresql
  # the session tooling, the language tool caches and perf's build-id cache in root's home
  /root/.claude /root/.debug /root/.npm /root/.cache /root/.config /root/.cargo /root/.rustup /root/.pyenv
)
# (The build cache lives in /work/.ccache, outside every guarded area.)

unit_dirs=(/etc/systemd/system /run/systemd/system /usr/lib/systemd/system /lib/systemd/system)

prune_args() {
  local args=() p
  for p in "${excluded[@]}" "$@"; do args+=(-path "$p" -o); done
  unset 'args[${#args[@]}-1]'
  printf '%s\0' "${args[@]}"
}

# area, directory, find -printf details; one line per entry: area TAB path TAB details
scan() {
  local area=$1 dir=$2 fmt=$3; shift 3
  [ -e "$dir" ] || { printf '%s\t%s\tabsent\n' "$area" "$dir"; return; }
  local prune=(); mapfile -d '' prune < <(prune_args "$@")
  # A directory's size and time change with entries that are listed (or
  # excluded) on their own lines: kept for files only.
  { find "$dir" -xdev \( "${prune[@]}" \) -prune -o -printf "$area\t%p\t%y $fmt\n" 2>/dev/null || true; } |
    awk -F'\t' -v OFS='\t' '{ if (substr($3, 1, 1) == "d") sub(/\|.*/, "", $3); print }'
}

record() {
  {
    # /etc: content digests of every file, owners and modes of everything.
    local digests; digests=$(mktemp)
    local prune=(); mapfile -d '' prune < <(prune_args /etc/systemd/system)
    find /etc -xdev \( "${prune[@]}" \) -prune -o -type f -print0 2>/dev/null |
      xargs -0 -r sha256sum 2>/dev/null | sed -E 's/^\\?([0-9a-f]+)  (.*)$/\2\t\1/' > "$digests" || true
    scan /etc /etc '%m %U %G %l' /etc/systemd/system |
      awk -F'\t' -v OFS='\t' 'NR==FNR { sum[$1] = $2; next } { if ($2 in sum) $3 = $3 " sha256=" sum[$2]; print }' \
        "$digests" -
    rm -f "$digests"
    local d seen=""
    for d in "${unit_dirs[@]}"; do
      local real; real=$(readlink -f "$d" 2>/dev/null || echo "$d")
      case " $seen " in *" $real "*) continue ;; esac
      seen="$seen $real"
      scan units "$real" '%m %U %G %l|%s %T@'
    done
    for d in /opt /var/lib /var/backups /home /root /usr/local; do
      scan "$d" "$d" '%m %U %G %l|%s %T@'
    done
    # Log files grow by themselves: only what exists, with its owner and mode.
    scan /var/log /var/log '%m %U %G %l'
    # The running nginx: a reload replaces its workers, a stop or start
    # changes its processes. Only the host's own process namespace counts:
    # sandboxed runs start nginx in namespaces of their own, and the parent
    # namespace sees those processes too.
    local p host_ns; host_ns=$(readlink /proc/self/ns/pid 2>/dev/null || true)
    for p in $(grep -lsx nginx /proc/[0-9]*/comm); do
      p=${p%/comm}
      [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$host_ns" ] || continue
      printf 'nginx\t%s\t%s\n' "${p#/proc/}" "$({ tr '\0' ' ' < "$p/cmdline"; } 2>/dev/null)"
    done
    [ -f /run/nginx.pid ] && printf 'nginx\t/run/nginx.pid\t%s\n' "$(cat /run/nginx.pid)"
    true
  } | sort
}

check() {
  local before=$1 now; now=$(mktemp)
  trap 'rm -f "$now"' RETURN
  record > "$now"
  if awk -F'\t' '
    NR == FNR { old[$1 "\t" $2] = $3; next }
    { key = $1 "\t" $2; if (!(key in old)) added[key] = 1; else if (old[key] != $3) changed[key] = 1; seen[key] = 1 }
    END {
      n = 0
      for (k in old) if (!(k in seen)) { split(k, a, "\t"); printf "host guard: %s: removed %s\n", a[1], a[2]; n++ }
      for (k in added) { split(k, a, "\t"); printf "host guard: %s: added %s\n", a[1], a[2]; n++ }
      for (k in changed) { split(k, a, "\t"); printf "host guard: %s: changed %s\n", a[1], a[2]; n++ }
      exit n > 0
    }' "$before" "$now" | sort >&2; then
    echo "host guard: no difference"
    return 0
  fi
  echo "host guard: the test run changed the machine's own state (see above)" >&2
  return 1
}

case "${1:-}" in
  record) [ $# -eq 2 ] || { echo "usage: $0 record FILE" >&2; exit 2; }; record > "$2" ;;
  check) [ $# -eq 2 ] && [ -f "$2" ] || { echo "usage: $0 check FILE (recorded before)" >&2; exit 2; }; check "$2" ;;
  *) echo "usage: $0 record|check FILE" >&2; exit 2 ;;
esac
