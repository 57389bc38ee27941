#!/usr/bin/env bash
# Benchmark: statprobe's detection beside qstat and gamedig, against the demo
# server on loopback. A script, not a test: it prints one table.
# Usage: bench/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh qstat valgrind >/dev/null
scripts/build.sh release >/dev/null
mkdir -p build/interop
cp interop/package.json build/interop/
(cd build/interop && timeout 280 npm install --no-audit --no-fund --loglevel=error >/dev/null 2>&1) ||
  echo "gamedig could not be installed; its rows are left out"
python3 bench/measure.py build/release/statprobe build/release/statprobe-demo build/interop "${1:-25}"
