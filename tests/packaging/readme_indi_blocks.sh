#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the command blocks of README.md's INDI sections as they are written, against a real
# indiserver on a free port: `indiserver`, `indi_setprop` and `indi_getprop` get that port,
# `--indi-server` names it, `astreval` (and `bash scripts/run-simulator`, which builds
# first and then runs the same program) is the program built here, left running offscreen
# for a while; `sudo apt-get install P...` checks that the packages are installed. Each
# section's blocks share one server; what a section started is stopped by its pid after.
# Then: the devices the blocks name are connected, frames came from the camera, and the
# program said none of its failures.
# Usage: readme_indi_blocks.sh README.md ASTREVAL
set -uo pipefail
readme=$(realpath "$1")
program=$(realpath "$2")
work=$(mktemp -d)
pids_file="$work/pids"
touch "$pids_file"
failures=0

stop_all() {
  while read -r pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done <"$pids_file"
  : >"$pids_file"
  # The servers' drivers end with their server; give them a moment to let the port go.
  sleep 1
}
trap 'stop_all; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The blocks, one file each, numbered in order, from the INDI sections only.
awk -v dir="$work" '
  /^### Guiding a real mount through INDI/ { on = 1 }
  /^### The guide graph/ { on = 0 }
  on && /^```sh$/ { n++; inside = 1; next }
  on && inside && /^```$/ { inside = 0; next }
  on && inside { print > (dir "/block" n ".sh") }
' "$readme"
ls "$work"/block*.sh >/dev/null 2>&1 || { echo "FAIL: no INDI blocks in $readme"; exit 1; }

# The CCD simulator's catalogue: one star, wherever the camera points.
mkdir -p "$work/bin" "$work/home"
cat >"$work/bin/gsc" <<'GSC'
#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in -c) ra=$2; dec=$3; shift 3;; *) shift;; esac; done
echo "SHOT000001 $ra $dec 0.1 3.0 0.2 0 0 plat ob 0.1 0"
GSC
chmod +x "$work/bin/gsc"

# A serial line for the program's COM port (a pseudo-terminal held open here): with none
# it would wait on the box that says so before it starts its INDI connection.
python3 -c 'import os, pty, time; m, s = pty.openpty(); print(os.ttyname(s), flush=True); time.sleep(3600)' \
  >"$work/pty" &
echo $! >"$work/pty.pid"
for _ in $(seq 50); do [ -s "$work/pty" ] && break; sleep 0.1; done
line=$(cat "$work/pty")
trap 'stop_all; kill "$(cat "$work/pty.pid")" 2>/dev/null; rm -rf "$work"' EXIT

# What the blocks call, as the README means it here, on a port of the group's own.
write_prelude() {
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/prelude.sh" <<PRELUDE
cd "$work/home"
export HOME="$work/home" QT_QPA_PLATFORM=offscreen PATH="$work/bin:\$PATH"
sudo() {
  [ "\$1 \$2" = "apt-get install" ] || { echo "unexpected: sudo \$*"; return 1; }
  shift 2
  dpkg -s "\$@" >/dev/null 2>&1 || { echo "FAIL: not installed: \$*"; return 1; }
}
# A local socket of the group's own too: another indiserver on the machine (a test beside
# this one) holds the default /tmp/indiserver, and this one would give up at start.
indiserver() { exec "$(command -v indiserver)" -p $port -u "$work/socket-$port" "\$@" >>"$work/server.log" 2>&1; }
indi_setprop() { command indi_setprop -p $port "\$@"; }
indi_getprop() { command indi_getprop -p $port "\$@"; }
run_program() {
  local args=(--indi-server=localhost:$port)  # the default server's port, 7624, is this one
  for a in "\$@"; do
    case "\$a" in
      --indi-server=*) ;;
      *) args+=("\$a") ;;
    esac
  done
  "$program" "\${args[@]}" --com1=$line --com2=$line --com3=$line \\
    --com4=$line </dev/null >>"$work/program.log" 2>&1 &
  echo \$! >>"$pids_file"
  sleep 4
}
astreval() { run_program "\$@"; }
# A wait of the README's lasts as written, and on a loaded machine until the server answers
# too (at most 30 s more).
sleep() {
  command sleep "\$@"
  for _ in \$(seq 150); do
    command indi_getprop -p $port -t 1 "*.CONNECTION.*" >/dev/null 2>&1 && return 0
    command sleep 0.2
  done
}
bash() {
  if [ "\$1" = scripts/run-simulator ]; then shift; run_program --simulate "\$@"; else command bash "\$@"; fi
}
PRELUDE
}

# Runs blocks in one shell; the servers they start in the background are recorded.
run_blocks() {
  write_prelude
  : >"$work/program.log"
  {
    cat "$work/prelude.sh"
    for b in "$@"; do
      cat "$work/block$b.sh"
      echo
    done
    echo 'for p in $(jobs -p); do echo "$p" >>'"'$pids_file'"'; done'
  } >"$work/run.sh"
  command bash "$work/run.sh" >"$work/out.log" 2>&1 || fail "blocks $*: $(cat "$work/out.log")"
}

connected() {
  for _ in $(seq 30); do
    [ "$(indi_getprop -p "$port" -1 -t 2 "$1.CONNECTION.CONNECT" 2>/dev/null)" = "On" ] && return 0
    sleep 1
  done
  fail "$1 is not connected; the server said: $(tail -5 "$work/server.log")"
}

program_said_no_failure() {
  for bad in "no INDI server answers" "has no device" "is lost" "dropped the connection"; do
    if grep -q "$bad" "$work/program.log"; then fail "the program said: $(grep "$bad" "$work/program.log")"; fi
  done
}

# The mount's block: EQMod, in its own simulation.
run_blocks 1
connected "EQMod Mount"
program_said_no_failure
stop_all

# The built-in sky following the telescope simulator.
run_blocks 2
connected "Telescope Simulator"
grep -q "PIER_EAST=On" "$work/out.log" || fail "the pier side: $(cat "$work/out.log")"
program_said_no_failure
stop_all

# The camera's blocks: both simulators on one server, then the optics and the rotation.
run_blocks 3 4
connected "CCD Simulator"
connected "Telescope Simulator"
[ "$(indi_getprop -p "$port" -1 "CCD Simulator.SIMULATOR_SETTINGS.SIM_ROTATION")" = 90 ] ||
  fail "the rotation was not set"
for _ in $(seq 75); do
  grep -q 'the INDI camera "CCD Simulator" sends' "$work/program.log" && break
  sleep 0.2
done
grep -q 'the INDI camera "CCD Simulator" sends' "$work/program.log" ||
  fail "no frame from the camera: $(cat "$work/program.log")"
program_said_no_failure
stop_all

if [ "$failures" -gt 0 ]; then
  echo "0 passed, $failures failed"
  exit 1
fi
echo "the README's INDI blocks ran as written"
