#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark: statprobe beside /bin/true, qstat and its own single command,
# against the demo server, demo fleets and hostile servers on loopback. A
# script, not a test: it prints Markdown tables (see bench/README.md).
# Usage: bench/run.sh [--only SECTION] [--baseline BUILD_DIR] [runs] [many-runs]
#   SECTION:   single, many, quake3, cost, mixed, load, names, retries, limits, hostile, soak or sharing
#   BUILD_DIR: an older build of the same programs, whose rows the sharing
#              section shows beside this tree's
#   runs:      rounds of the single-detection commands (default 51)
#   many-runs: rounds of the commands of every other section (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
only=()
baseline=()
while [ "${1:-}" = --only ] || [ "${1:-}" = --baseline ]; do
  if [ "$1" = --only ]; then
    only=(--only "${2:?--only needs a section}")
  else
    baseline=(--baseline "${2:?--baseline needs a build directory}")
  fi
  shift 2
done
scripts/setup.sh qstat valgrind python3 util-linux iproute2 dnsmasq-base >/dev/null

# A build of its own, with the benchmark's programs, so the release build
# is left as it is.
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DSTATPROBE_TESTS=OFF \
  -DSTATPROBE_BENCH=ON >/dev/null
cmake --build "$build" -j 6 --target statprobe statprobe-demo run_measured >/dev/null
# The programs that may not build yet are left out with a note.
targets=$(cmake --build "$build" --target help)
for target in detect_many statprobe-batch statprobe-exporter; do
  binary="$build/$target"
  [ "$target" = detect_many ] && binary="$build/bench/detect_many"
  rm -f "$binary"
  if ! grep -q "\.\.\. $target\$" <<<"$targets"; then
    echo "note: there is no $target target; its rows are left out" >&2
  elif ! cmake --build "$build" -j 6 --target "$target" >/dev/null 2>&1; then
    rm -f "$binary"
    echo "note: $target does not build; its rows are left out" >&2
  fi
done
python3 bench/bench.py --build "$build" --runs "${1:-51}" --many-runs "${2:-3}" "${only[@]}" "${baseline[@]}"
