# Sourced by the stand-ins and wrappers after state-dir.sh. Lets a test hold
# a tool at a chosen point of its work, so that a cut (a kill, a signal)
# lands exactly there:
#   hold_at <point>   when "$fake_state/hang-<point>" exists, writes
#                     "$fake_state/hanging-<point>" and waits until
#                     "$fake_state/release-<point>" exists (then returns) or
#                     it is signalled (then exits 128 + the signal).
#   holding <point>   true when the test asks to hold there.
holding() { [ -e "$fake_state/hang-$1" ]; }
hold_at() {
  holding "$1" || return 0
  trap 'exit 130' INT; trap 'exit 143' TERM; trap 'exit 129' HUP
  : > "$fake_state/hanging-$1"
  while [ ! -e "$fake_state/release-$1" ]; do sleep 0.05 & wait $!; done
  trap - INT TERM HUP
}
