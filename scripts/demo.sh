#!/usr/bin/env bash
# The tool without hardware: two simulated modules, keeping a real line's pace,
# and the tool pointed at them.
#   COM1: station 1 at 9600 baud (preselected in the tool)
#   COM4: station 2 at 1200 baud, channel 6 faulty
# The tool gets a settings folder of its own for the session, so the user's
# remembered port and baud rate are never touched. Arguments go to the tool.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TQ84_BUILD:-$root/build}
sim=$build/tq84-sim
tool=$build/tq84
for f in "$sim" "$tool"; do
  [ -x "$f" ] || { echo "demo: $f is missing; build first (./run --demo does)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tq84-demo.XXXXXX")
pids=()

cleanup() {
  local p
  # The tool first, then the modules; each by its own pid.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work/ports" "$work/config/tq84"
# Position 0 of the port list is COM1; position 5 of the baud list
# (300, 600, 1200, 2400, 4800, 9600, ...) is 9600.
printf '[Config]\nComPort=0\nBaudrate=5\n' >"$work/config/tq84/tq84.ini"

# start_sim NAME ARGS...: runs a simulator with its link at ports/NAME and
# waits for its ready line.
start_sim() {
  local name=$1
  shift
  "$sim" --link "$work/ports/$name" "$@" <"/dev/null" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  local i
  for i in $(seq 50); do
    grep -q '^ready ' "$work/$name.out" 2>/dev/null && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: the simulated module on $name did not start:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

# On wire time, so the tool feels what a real line costs.
start_sim COM1 --wire-time --address 1 --baud-index 5
start_sim COM4 --wire-time --address 2 --baud-index 2 --fault 6 --temp 1=18.5 --temp 2=-3.2

cat <<EOF
Simulated modules (on wire time: each byte takes its time on the line):
  COM1  station 1, 9600 baud
  COM4  station 2, 1200 baud, channel 6 faulty
COM1 at 9600 is already selected: press the open button, then read away.
Closing the window ends the demo.
EOF

# In the background so that a signal to this script is handled at once (the
# trap then ends the tool as well); the demo's status is the tool's.
TQ84_PORT_DIR=$work/ports XDG_CONFIG_HOME=$work/config "$tool" "$@" &
pids=("$!" "${pids[@]}")
wait "${pids[0]}"
