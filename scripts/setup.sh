#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages statprobe builds and tests with, where missing.
# Usage: scripts/setup.sh [extra-package...]
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev libboost-json1.81-dev libboost1.81-dev libc-ares-dev libicu-dev
  libboost-url1.81-dev prometheus-cpp-dev "$@")
# Peers of the statprobe-batch and statprobe-exporter tests: a DNS server, prometheus and promtool,
# node_exporter, a pty, the man page lint, systemd-analyze for the unit.
packages+=(dnsmasq-base prometheus prometheus-node-exporter bsdutils mandoc systemd)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
