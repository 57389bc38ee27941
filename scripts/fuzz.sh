#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 10), starting from the seed corpus in fuzz/corpus.
# New inputs go to a scratch copy; crashes are left in build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/setup.sh clang libclang-rt-14-dev
scripts/build.sh fuzz >/dev/null
mkdir -p build/fuzz/crashes
for target in packet status settings report exchange bedrock legacy a2s probe; do
  corpus=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$corpus"/
  echo "fuzz_$target: ${seconds}s"
  build/fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 \
    -artifact_prefix=build/fuzz/crashes/"$target"- "$corpus" 2>&1 | grep -E '^(Done|==|SUMMARY)' || true
  rm -rf "$corpus"
  if ls build/fuzz/crashes/"$target"-* >/dev/null 2>&1; then
    echo "fuzz_$target found a crash: $(ls build/fuzz/crashes/"$target"-*)"
    exit 1
  fi
done
