#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Frames at the speed of the wire, through a real indiserver and its CCD simulator: for a
# 1 MB frame (1024 x 512, 16-bit) and a 4000 x 3000 16-bit one, the time from the end of
# each BLOB to the first pulse request, and the peak memory above the idle program: as the
# program is, and in the fine mode, which keeps the last frame's sensor image beside until
# it is measured (as the cycle measures it), then the pixels measured.
# Usage: bench/measure-indi-wire.sh [BUILD_DIR] [FRAMES]   (built with -DASTREVAL_BENCH=ON)
# Needs indiserver and indi_simulator_ccd (Debian's indi-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
frames=${2:-10}
measure="$build/bench/indi_wire_measure"
[ -x "$measure" ] || { echo "no $measure: build with -DASTREVAL_BENCH=ON first"; exit 1; }
command -v indiserver >/dev/null || { echo "indiserver is missing (apt-get install indi-bin)"; exit 1; }

work=$(mktemp -d)
# Only the server this script started: "kill 0" would end the whole process group, the
# caller's pipeline with it.
trap 'if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
for run in "1024 512" "1024 512 kept" "4000 3000" "4000 3000 kept"; do
  read -r width height kept <<<"$run"
  # A local socket of its own: another indiserver on the machine holds the default one.
  indiserver -p "$port" -u "$work/socket" indi_simulator_ccd >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; exit 1; }
  # shellcheck disable=SC2086 # "kept" or nothing
  "$measure" "$port" "$width" "$height" "$frames" $kept 2>"$work/measure.log" || {
    cat "$work/measure.log" "$work/server.log"
    exit 1
  }
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
