#!/usr/bin/env bash
# Drives the terminal UI as a person would, in a detached tmux session: the
# main menu appears, RIGHT opens the connection menu, a small terminal gets
# its message, at 80x24 the joystick row, the help line and its key mode are
# whole, q quits. Skipped (77) where tmux is missing.
set -u
sim=$1
command -v tmux >/dev/null || exit 77
sock="tavrel-smoke-$$"
t() { tmux -L "$sock" "$@"; }
trap 't kill-server >/dev/null 2>&1' EXIT
fail() { echo "tui: $1"; t capture-pane -p -t ui 2>/dev/null; exit 1; }
wait_for() {  # text, seconds[, session]
  for _ in $(seq 1 $(( $2 * 10 ))); do
    t capture-pane -p -t "${3:-ui}" 2>/dev/null | grep -q -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
t new-session -d -s ui -x 100 -y 30 "$sim; sleep 5" || fail "cannot start tmux"
wait_for "MAIN MENU" 10 || fail "no main menu"
wait_for "Debug console" 1 || fail "no console pane"
t send-keys -t ui Right
wait_for "CONNECTION MENU" 5 || fail "RIGHT did not open the connection menu"
t resize-window -t ui -x 60 -y 20 2>/dev/null
wait_for "Terminal too small" 5 || fail "no message for a small terminal"
t resize-window -t ui -x 100 -y 30 2>/dev/null
wait_for "CONNECTION MENU" 5 || fail "no redraw after the resize"
t resize-window -t ui -x 80 -y 24 2>/dev/null
wait_for "stick x 2048 y 2048" 5 || fail "the joystick row is cut at 80x24"
wait_for "q: quit  keys: " 5 || fail "the help line does not say how keys are read"
wait_for "r: robot on/off" 1 || fail "the help line is cut at 80x24"
# The speed keys halve and double from any speed, within what --speed takes.
t new-session -d -s fast -x 80 -y 24 "$sim --speed 1000; sleep 5" || fail "cannot start tmux"
wait_for "speed x1000 " 10 fast || fail "no speed x1000"
t send-keys -t fast -- -
wait_for "speed x500 " 5 fast || fail "- from x1000 did not give x500"
t send-keys -t fast -- - + + +
wait_for "speed x1000 " 5 fast || fail "+ did not double back to x1000"
t send-keys -t fast q
t send-keys -t ui q
for _ in $(seq 1 50); do
  pgrep -f "^$sim\$" >/dev/null || { echo "tui: ok"; exit 0; }
  sleep 0.1
done
fail "q did not quit"
