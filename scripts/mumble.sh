#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks statprobe-batch's mumble against a real Mumble server: Debian's
# mumble-server (murmurd) in a network namespace that has only loopback,
# bound to 127.0.0.1, with a user limit of 42, a database of its own in a
# temporary folder and nothing set that would register it on a public list.
# statprobe-batch must read its version and its user limits through the
# shared socket and the identifier tag of a real reply. Needs a release
# build. A peer that cannot be installed, or a machine without network
# namespaces, is reported in one skipped line.
#
# Usage: scripts/mumble.sh [STATPROBE_BATCH]
set -uo pipefail
cd "$(dirname "$0")/.."
batch=$(realpath "${1:-build/release/statprobe-batch}")
[ -x "$batch" ] || { echo "mumble: $batch is not built"; exit 1; }
if ! scripts/setup.sh mumble-server >/dev/null 2>&1; then
  echo "mumble: skipped: mumble-server could not be installed from Debian's packages"
  exit 0
fi
if ! unshare -n true 2>/dev/null; then
  echo "mumble: skipped: no network namespace can be made here"
  exit 0
fi
# The version the server announces is the package's upstream version.
version=$(dpkg-query -W -f='${Version}' mumble-server | sed 's/^[0-9]*://; s/[-+~].*//')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No register* keys (no public list), no Bonjour, no Ice or D-Bus: it
# announces nothing and listens on nothing but its own port on loopback.
cat >"$work/murmur.ini" <<INI
database=$work/murmur.sqlite
host=127.0.0.1
port=64738
users=42
bonjour=false
INI
# As root murmurd wants a user to run as: root itself, here.
[ "$(id -u)" -eq 0 ] && echo "uname=root" >>"$work/murmur.ini"

# Inside the namespaces (network and process ids): loopback up, the server
# started and stopped on every way out, then statprobe-batch asked until
# the server answers, for at most 60 tries half a second apart. When the
# shell, the first process of its namespace, ends or is killed by the
# timeout, the kernel ends every process left in there with it.
export batch work
timeout -s KILL 150 unshare -n --pid --fork --kill-child bash -c '
  set -u
  ip link set lo up || exit 1
  /usr/sbin/murmurd -fg -ini "$work/murmur.ini" >"$work/server.log" 2>&1 &
  server=$!
  trap "kill -KILL $server 2>/dev/null; wait $server 2>/dev/null" EXIT
  for try in $(seq 60); do
    echo "127.0.0.1:64738" | "$batch" -protocols mumble -timeout 500 >"$work/answer" 2>>"$work/batch.log"
    grep -q "\"Protocol\":\"mumble\"" "$work/answer" && break
    sleep 0.5
  done
  cp "$work/answer" "$work/last"
'
status=$?
answer=$(cat "$work/last" 2>/dev/null)
fail() {
  echo "mumble: FAILED $1"
  echo "  answer: ${answer:-none}"
  tail -n 5 "$work/server.log" 2>/dev/null | sed 's/^/  server: /'
  exit 1
}
[ $status -eq 0 ] || fail "the namespace's run ended with status $status"
grep -q '"Protocol":"mumble"' <<<"$answer" || fail "no mumble answer"
grep -qF '"Name":"","Players":{"Current":0,"Max":42,"Names":null}' <<<"$answer" || fail "the counts are not 0 of 42"
IFS=. read -r major minor patch <<<"$version"
grep -qF "\"Raw\":{\"Version\":\"$version\",\"Major\":$major,\"Minor\":$minor,\"Patch\":$patch,\"Users\":0,\"MaxUsers\":42," \
  <<<"$answer" || fail "Raw does not carry version $version and the limit of 42 users"
grep -qE '"Bandwidth":[1-9][0-9]*\}' <<<"$answer" || fail "Raw lacks the bandwidth"
echo "mumble: ok statprobe-batch reads a real murmurd $version: $(sed -n 's/.*"Raw":\({[^}]*}\).*/\1/p' <<<"$answer")"
