#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Measures the whole program on the simulator: start-up to the first shown window, CPU
# cost while it guides at the "4s" exposure, and peak memory.
# Usage: bench/measure-program.sh [BUILD_DIR] [SECONDS] [SCREENSHOT.png]
#        (defaults: build, 30, none; the screenshot, taken at the end, needs ImageMagick)
# Needs Xvfb, xwininfo and xdotool (scripts/install-deps installs them).
#
# The run is what a user does: start the program, close the start-up box with OK, wait
# for the first frame, switch tracking on over the guide star, and leave it guiding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-30}
[ -x "$build/astreval" ] || { echo "no $build/astreval: build first (scripts/build)"; exit 1; }
for tool in Xvfb xwininfo xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done

work=$(mktemp -d)
trap 'kill -KILL "${app_pid:-0}" 2>/dev/null || true; kill "${xvfb_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

# campar.dat with the defaults and exposure code 264 (bytes 28..29), the "4s" preset.
printf '\x7b\x02\x89\x00\x00\x00\x00\x2a\x84\x00\x00\x00\x00\x20\x84\x00\x00\x00\x00\x20\x84\x00\x00\x00\x00\x20\x02\x00\x08\x01\xc8\x00\x96\x00\x00\x00\x00\x00' \
  > "$work/campar.dat"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.05; done
export DISPLAY=$display

# CPU nanoseconds of all the program's threads: their run time in schedstat, finer than
# the 10 ms ticks of stat, which a program this idle hardly moves.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%d", ns}'; }
# The id of the first window named exactly $1, or nothing.
window_named() { xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true; }

start_ns=$(date +%s%N)
(cd "$work" && exec "$build/astreval" --simulate 2>/dev/null) &
app_pid=$!
shown_ms=""
for _ in $(seq 1000); do  # 10 s at most
  if xwininfo -root -tree 2>/dev/null | grep -q '"Astreval ver 1.10"'; then
    shown_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
    break
  fi
  sleep 0.005
done
[ -n "$shown_ms" ] || { echo "the main window did not show within 10 s"; exit 1; }
main=$(window_named 'Astreval ver 1.10')

# The first tick (half a second in) opens a box saying whether a camera was found; OK.
# The box's window may still be in the making when first seen: press until it is gone.
box_name=""
for _ in $(seq 100); do  # 10 s at most
  box=""
  for name in 'Quickcam sur LPT1' 'Erreur'; do
    box=$(window_named "$name")
    [ -n "$box" ] && { box_name=$name; break; }
  done
  if [ -z "$box" ]; then
    [ -n "$box_name" ] && break
  else
    sleep 0.05
    xdotool key --window "$box" Return 2>/dev/null || true
  fi
  sleep 0.05
done
# A press sent to the box can close it before its release arrives, and the release then
# goes nowhere: the server holds Return down and repeats it to whichever window has the
# focus, some 25 presses a second for the whole run. Release it for certain.
xdotool keyup Return 2>/dev/null || true
[ "$box_name" = 'Quickcam sur LPT1' ] || echo "warning: no camera box (\"${box_name:-none}\"): not guiding"

# The first 2 s exposure (its measurement counts no star: the first threshold is 252),
# then two 3.95 s ones, so that "Track" takes the star itself as the reference.
sleep 11
# "Track": the camera view at (2, 2) of the main window, the button at (10, 340), 75 x 40.
xdotool mousemove --window "$main" 49 362 click 1
# Let tracking settle (the energy window opens, the first guided frames), then measure.
sleep 3
t0_cpu=$(cpu_ns "$app_pid"); t0_ns=$(date +%s%N)
sleep "$seconds"
t1_cpu=$(cpu_ns "$app_pid"); t1_ns=$(date +%s%N)
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$app_pid/status")
[ -n "${3:-}" ] && import -window root "$3"

# SIGTERM closes the main window; the program writes campar.dat and ends. Bounded: a
# program that does not end in 10 s is killed and said so.
kill -TERM "$app_pid"
ended=no
for _ in $(seq 200); do
  kill -0 "$app_pid" 2>/dev/null || { ended=yes; break; }
  sleep 0.05
done
if [ "$ended" = no ]; then
  echo "warning: the program did not end within 10 s of SIGTERM; killed"
  kill -KILL "$app_pid" 2>/dev/null || true
fi
wait "$app_pid" 2>/dev/null || true

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
awk -v cpu_ns=$((t1_cpu - t0_cpu)) -v ns=$((t1_ns - t0_ns)) \
    -v shown="$shown_ms" -v peak="$peak_kib" 'BEGIN {
  cpu = cpu_ns / 1e9; wall = ns / 1e9;
  printf "start-up to the first shown window: %s ms\n", shown;
  printf "idle cost at \"4s\", tracking: %.3f CPU s over %.1f wall s = %.3f%% of one core (goal: under 0.3 %%)\n", cpu, wall, 100 * cpu / wall;
  printf "peak memory (VmHWM): %.1f MiB\n", peak / 1024;
}'
