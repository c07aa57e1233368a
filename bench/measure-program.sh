#!/usr/bin/env bash
# Measures the whole program on the simulator: start-up to the first shown window, CPU
# cost while it guides at the "4s" exposure, and peak memory.
# Usage: bench/measure-program.sh [BUILD_DIR] [SECONDS]   (defaults: build, 30)
# Needs Xvfb and xwininfo (scripts/install-deps installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-30}
[ -x "$build/astreval" ] || { echo "no $build/astreval: build first (scripts/build)"; exit 1; }

work=$(mktemp -d)
trap 'kill "${xvfb_pid:-0}" "${app_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

# campar.dat with the defaults and exposure code 264, the "4s" preset.
printf '\x7b\x02\x89\x00\x00\x00\x00\x2a\x84\x00\x00\x00\x00\x20\x84\x00\x00\x00\x00\x20\x84\x00\x00\x00\x00\x20\x02\x00\x08\x01\xc8\x00\x96\x00\x00\x00\x00\x00' \
  > "$work/campar.dat"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.05; done

clk_tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_ns=$(date +%s%N)
(cd "$work" && DISPLAY=$display exec "$build/astreval" --simulate) &
app_pid=$!
shown_ms=""
for _ in $(seq 2000); do
  if xwininfo -display "$display" -root -tree 2>/dev/null | grep -q '"Astreval ver 1.10"'; then
    shown_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
    break
  fi
  sleep 0.005
done

# Let start-up settle (first tick, first long exposure), then measure a window of wall time.
sleep 3
t0_ticks=$(cpu_ticks "$app_pid"); t0_ns=$(date +%s%N)
sleep "$seconds"
t1_ticks=$(cpu_ticks "$app_pid"); t1_ns=$(date +%s%N)
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$app_pid/status")
kill -TERM "$app_pid"; wait "$app_pid" 2>/dev/null || true

awk -v dt=$((t1_ticks - t0_ticks)) -v hz="$clk_tck" -v ns=$((t1_ns - t0_ns)) \
    -v shown="${shown_ms:-none}" -v peak="$peak_kib" 'BEGIN {
  cpu = dt / hz; wall = ns / 1e9;
  printf "start-up to the first shown window: %s ms\n", shown;
  printf "idle cost at \"4s\": %.2f CPU s over %.1f wall s = %.2f%% of one core\n", cpu, wall, 100 * cpu / wall;
  printf "peak memory (VmHWM): %.1f MiB\n", peak / 1024;
}'
