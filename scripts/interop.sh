#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the real peers (Debian's qstat, npm's minecraft-protocol,
# bedrock-protocol, minecraft-server-util and gamedig; test tools only, never
# dependencies of statprobe) and checks statprobe and the demo server
# against them. Needs a release build.
# A peer that cannot be installed is reported in one skipped line.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/build.sh release >/dev/null || exit 1
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "interop: skipped: node and npm are not installed"
  exit 0
fi
scripts/setup.sh qstat >/dev/null 2>&1 || echo "interop: qstat could not be installed from Debian's packages"
work=build/interop
mkdir -p "$work"
cp interop/package.json interop/check.mjs "$work"/
cd "$work"
if ! timeout 280 npm install --no-audit --no-fund --loglevel=error >npm.log 2>&1; then
  echo "interop: skipped: cannot install the npm peers from the npm registry ($(tail -n 1 npm.log))"
  exit 0
fi
timeout 120 node check.mjs "$root/build/release/statprobe" "$root/build/release/statprobe-demo" \
  "$root/build/release/tests/detect_named"
