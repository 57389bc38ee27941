#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and runs every test (release build): the unit and
# end-to-end tests, then the checks against real peers and the status page
# in a real browser.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
ctest --preset release
scripts/interop.sh
scripts/openarena.sh
scripts/browser.sh
scripts/mumble.sh
