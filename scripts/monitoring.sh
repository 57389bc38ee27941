#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the alert rules and the Grafana dashboard against Debian's real
# Prometheus (installed here where missing): promtool check rules, promtool
# test rules with fixtures in which each alert fires and clears, and a
# Prometheus on loopback that scrapes a demo fleet through statprobe-exporter
# and must answer every expression of every dashboard panel with data.
# Needs a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh prometheus >/dev/null
for tool in prometheus promtool; do
  command -v "$tool" >/dev/null || { echo "monitoring: $tool is not installed" >&2; exit 1; }
done
scripts/build.sh release >/dev/null
# The test that starts Prometheus skips itself without one: here there is one,
# so a skip is a failure.
output=$(ctest --preset release -V -R '^(Monitoring\.|statprobe_alert_rules_)' 2>&1) || { echo "$output"; exit 1; }
if echo "$output" | grep -q '\[  SKIPPED \]\|No tests were found'; then
  echo "$output"
  echo "monitoring: a check was skipped or none ran" >&2
  exit 1
fi
echo "$output" | grep -E '^[0-9]+% tests passed'
