#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds, starts the demo server on loopback and asks it with
# statprobe: the tool's main job end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release >/dev/null
port_file=$(mktemp)
trap 'kill "$demo" 2>/dev/null; rm -f "$port_file"' EXIT
build/release/statprobe-demo -port 0 -seconds 10 >"$port_file" &
demo=$!
for _ in $(seq 100); do grep -q listening "$port_file" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$port_file")
build/release/statprobe -ip 127.0.0.1 -port "$port" -timeout 500 -indent "$@"
