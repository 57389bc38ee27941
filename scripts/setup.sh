#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages statprobe builds and tests with, where missing.
# Usage: scripts/setup.sh [--build-only] [extra-package...]
#   --build-only: only what configuring and building the programs needs
#                 (no test framework, no test peers), for scripts/demo.sh
set -euo pipefail

build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
# What configuring and building the programs needs.
packages=(g++ cmake make pkg-config libboost-json1.81-dev libboost1.81-dev libc-ares-dev libicu-dev
  libboost-url1.81-dev prometheus-cpp-dev "$@")
if ! $build_only; then
  # The test framework, and the peers of the statprobe-batch and
  # statprobe-exporter tests: a DNS server, prometheus and promtool,
  # node_exporter, a pty, the man page lint, systemd-analyze for the unit.
  packages+=(libgtest-dev dnsmasq-base prometheus prometheus-node-exporter bsdutils mandoc systemd)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing ${#missing[@]} packages with apt-get (about a minute on a fresh machine): ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
# One line for each package as it is set up, so that a long install shows
# it is moving.
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" |
  sed -un 's/^Setting up \([^ ]*\) .*/  set up \1/p'
