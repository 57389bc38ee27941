#!/usr/bin/env bash
# Sets up, builds and runs every test (release build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
ctest --preset release
