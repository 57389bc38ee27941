#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks statprobe-exporter's status page in a real browser: Debian's
# chromium-headless-shell, driven by npm's puppeteer-core (test tools only,
# never dependencies of statprobe; puppeteer-core downloads no browser).
# The browser, the exporter and the hostile game server run in a network
# namespace of their own with loopback alone, so nothing the browser does in
# the background can leave the machine. Needs a release build.
# A part that cannot be installed or started is reported in one skipped line.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/build.sh release >/dev/null || exit 1
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "browser: skipped: node and npm are not installed"
  exit 0
fi
browser=/usr/bin/chromium-headless-shell
if ! scripts/setup.sh chromium-headless-shell >/dev/null 2>&1 || [ ! -x "$browser" ]; then
  echo "browser: skipped: chromium-headless-shell could not be installed from Debian's packages"
  exit 0
fi
if ! unshare -n true 2>/dev/null; then
  echo "browser: skipped: cannot make a network namespace for the browser (unshare -n)"
  exit 0
fi
work=build/browser
mkdir -p "$work"
cp browser/package.json browser/package-lock.json browser/check.mjs "$work"/
cd "$work"
if ! timeout 280 npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1; then
  echo "browser: skipped: cannot install puppeteer-core from the npm registry ($(tail -n 1 npm.log))"
  exit 0
fi
timeout 120 unshare -n bash -c 'ip link set lo up && exec node check.mjs "$0" "$1"' \
  "$root/build/release/statprobe-exporter" "$browser"
