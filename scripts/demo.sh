#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first run: installs what building needs where it is missing, builds
# statprobe and the demo server (into build/demo), starts the demo server on
# loopback and asks it with statprobe: the tool's main job end to end.
# What it is doing goes to standard error, the report to standard output.
# Usage: scripts/demo.sh [statprobe option...]
set -euo pipefail
cd "$(dirname "$0")/.."
say() { printf 'demo: %s\n' "$*" >&2; }

say "checking the packages that building needs (compiler, CMake, Boost, c-ares, ICU)"
scripts/setup.sh --build-only >&2

log=$(mktemp)
port_file=$(mktemp)
demo=
trap 'if [ -n "$demo" ]; then kill "$demo" 2>/dev/null || true; fi; rm -f "$log" "$port_file"' EXIT

say "configuring the build in build/demo"
if ! cmake --preset demo >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
say "building statprobe and statprobe-demo"
# The build tool's progress, one line a file: "[ 42%] lib/src/query.cpp".
if ! cmake --build --preset demo --target demo-programs -j "$(nproc)" 2>&1 | tee "$log" |
  sed -un -e 's/^\(\[ *[0-9]*%\]\) Building CXX object .*\.dir\/\(.*\)\.o$/  \1 \2/p' \
    -e 's/^\(\[ *[0-9]*%\]\) Built target \(.*\)$/  \1 built \2/p' >&2; then
  say "the build failed:"
  cat "$log" >&2
  exit 1
fi

say "starting the demo server on 127.0.0.1 for 10 seconds"
build/demo/statprobe-demo -port 0 -seconds 10 >"$port_file" &
demo=$!
for _ in $(seq 100); do grep -q listening "$port_file" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$port_file")
if [ -z "$port" ]; then
  say "the demo server did not start"
  exit 1
fi
say "asking it: build/demo/statprobe -ip 127.0.0.1 -port $port -timeout 500 -indent $*"
build/demo/statprobe -ip 127.0.0.1 -port "$port" -timeout 500 -indent "$@"
