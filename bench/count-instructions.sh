#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Instruction counts that the machine's load does not move, beside the benchmarks' times:
# one replayed step of bench_step (the program's own work, repaint included) and the star
# measurement against the one it replaced, counted by valgrind's callgrind.
# Usage: bench/count-instructions.sh [BUILD_DIR]   (default: build-bench, a Release build)
# Needs valgrind (scripts/install-deps --tests, which scripts/run-tests runs, installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-bench}")
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/install-deps --tests)"; exit 1; }
for program in bench_step bench_measure; do
  [ -x "$build/bench/$program" ] || { echo "no $build/bench/$program: build first"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Inclusive instructions of every function whose name matches $2, over its calls, in the
# callgrind file $1: "instructions calls".
per_call() {
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
    awk -v pattern="$2" '$0 ~ pattern { gsub(",", "", $1); print $1; exit }' | {
    read -r total || total=0
    calls=$({ grep -A1 -E "^cfn=.*$2" "$1" || true; } |
      awk -F'[= ]' '/^calls=/ { n += $2 } END { print n + 0 }')
    echo "$total $calls"
  }
}

run() {  # program, callgrind file, benchmark filter, functions to count
  local program=$1 out=$2 filter=$3
  shift 3
  local toggles=()
  for f in "$@"; do toggles+=("--toggle-collect=$f"); done
  QT_QPA_PLATFORM=offscreen valgrind --tool=callgrind --compress-strings=no "${toggles[@]}" --callgrind-out-file="$out" \
    "$build/bench/$program" --benchmark_filter="$filter" --benchmark_min_time=0.001 \
    >/dev/null 2>&1
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

run bench_step "$work/step" 'BM_StepBidirectional/' '*replayedStep*'
read -r step steps < <(per_call "$work/step" 'replayedStep')
read -r reads _ < <(per_call "$work/step" 'StepPort::read')
read -r writes _ < <(per_call "$work/step" 'StepPort::write')
# The replaying port's reads and writes are the benchmark's, not the program's.
awk -v s="$step" -v n="$steps" -v r="$reads" -v w="$writes" 'BEGIN {
  if (n == 0) { print "bench_step: no replayed step counted"; exit 1 }
  printf "one replayed bidirectional step, repaint included: %.2f M instructions, of which the replaying port %.2f M: the program %.2f M\n", s / n / 1e6, (r + w) / n / 1e6, (s - r - w) / n / 1e6;
}'

run bench_measure "$work/measure" 'BM_MeasureStarSideBySide/0' \
  'astreval::measureStar*' '*replacedMeasureStar*'
read -r now calls < <(per_call "$work/measure" 'astreval::measureStar\(')
read -r before before_calls < <(per_call "$work/measure" 'replacedMeasureStar')
awk -v a="$now" -v n="$calls" -v b="$before" -v m="$before_calls" 'BEGIN {
  if (n == 0 || m == 0) { print "bench_measure: no measurement counted"; exit 1 }
  printf "measureStar, no dark: %.0f instructions a frame, the replaced loop %.0f: ratio %.2f\n", a / n, b / m, (a / n) / (b / m);
}'
