# Sourced by the stand-ins (bash). Sets $fake_state to the state directory
# named by SETUP_FAKE_STATE, or exits 1 with a message when it is unset,
# missing, a link, not owned by the caller, or writable by group or others:
# whoever could write there could make a stand-in signal their processes.
fake_state_dir() {
  local me=${0##*/} d=${SETUP_FAKE_STATE:-}
  refuse() { echo "$me (test stand-in): state directory ${d:-(unset)}: $1; nothing done" >&2; exit 1; }
  [ -n "$d" ] || refuse "SETUP_FAKE_STATE is not set"
  [ -d "$d" ] && [ ! -L "$d" ] || refuse "missing or not a directory"
  # One child process: every stand-in call pays for it, and the service
  # manager's stand-in is called several times by each run.
  local owner mode
  read -r owner mode <<< "$(stat -c '%u %a' -- "$d")"
  [ "$owner" = "$EUID" ] || refuse "owned by uid $owner, not by the caller"
  (( (8#$mode & 8#022) == 0 )) || refuse "writable by others (mode $mode)"
  fake_state=$d
}
fake_state_dir
