#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks statprobe-batch's quake3 against a real Quake 3 engine server:
# Debian's openarena-server (ioquake3) with three bots, in a network
# namespace that has only loopback, bound to 127.0.0.1, with no master
# server to announce itself to. statprobe-batch must read the server's name
# without its colour codes and its players (the bots), through the shared
# socket and the challenge tag of a real reply. Needs a release build.
# A peer that cannot be installed, or a machine without network namespaces,
# is reported in one skipped line.
#
# Usage: scripts/openarena.sh [STATPROBE_BATCH]
set -uo pipefail
cd "$(dirname "$0")/.."
batch=$(realpath "${1:-build/release/statprobe-batch}")
[ -x "$batch" ] || { echo "openarena: $batch is not built"; exit 1; }
if ! scripts/setup.sh openarena-server >/dev/null 2>&1; then
  echo "openarena: skipped: openarena-server could not be installed from Debian's packages"
  exit 0
fi
if ! unshare -n -p --kill-child true 2>/dev/null; then
  echo "openarena: skipped: no network namespace can be made here"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Inside the namespaces: loopback up, the server started (bounded by its own
# timeout) in a process group of its own, which is killed on every way out,
# then statprobe-batch asked until the bots have joined, for at most 60
# tries half a second apart. The namespace has its own process ids too, and
# unshare kills the shell inside when it dies, so that however the run ends
# the kernel ends the server with it.
export batch work
timeout -s KILL 150 unshare -n -p --kill-child bash -c '
  set -u
  ip link set lo up || exit 1
  HOME=$work setsid timeout -s KILL 120 /usr/games/openarena-server +set dedicated 1 +set net_ip 127.0.0.1 \
    +set net_port 27960 +set sv_master1 "" +set sv_master2 "" +set sv_master3 "" \
    +set sv_hostname "^1Red ^7OA ^3test" +set bot_minplayers 3 +set sv_maxclients 8 +map oa_dm1 \
    >"$work/server.log" 2>&1 &
  server=$!
  trap "kill -KILL -- -$server 2>/dev/null; wait $server 2>/dev/null" EXIT
  for try in $(seq 60); do
    echo "127.0.0.1:27960" | "$batch" -protocols quake3 -timeout 500 >"$work/answer" 2>>"$work/batch.log"
    names=$(sed -n "s/.*\"Players\":{\"Current\":[0-9]*,\"Max\":[0-9]*,\"Names\":\[\([^]]*\)\].*/\1/p" "$work/answer")
    [ "$(printf "%s" "$names" | tr -cd , | wc -c)" -ge 2 ] && break
    sleep 0.5
  done
  cp "$work/answer" "$work/last"
'
status=$?
answer=$(cat "$work/last" 2>/dev/null)
fail() {
  echo "openarena: FAILED $1"
  echo "  answer: ${answer:-none}"
  tail -n 5 "$work/server.log" 2>/dev/null | sed 's/^/  server: /'
  exit 1
}
[ $status -eq 0 ] || fail "the namespace's run ended with status $status"
grep -q '"Protocol":"quake3"' <<<"$answer" || fail "no quake3 answer"
grep -qF '"Name":"Red OA test"' <<<"$answer" || fail "the name is not read without its colour codes"
grep -qF '{"Key":"sv_hostname","Value":"^1Red ^7OA ^3test"}' <<<"$answer" || fail "Raw lacks the coloured sv_hostname"
grep -qF '{"Key":"mapname","Value":"oa_dm1"}' <<<"$answer" || fail "Raw lacks the map"
grep -qE '"Players":\{"Current":3,"Max":8,"Names":\["[^"^]+","[^"^]+","[^"^]+"\]\}' <<<"$answer" ||
  fail "the three bots are not the player list"
grep -qE '"Players":\[(\{"Score":-?[0-9]+,"Ping":[0-9]+,"Name":"[^"]+"\},?){3}\]' <<<"$answer" ||
  fail "Raw lacks the three player lines"
echo "openarena: ok statprobe-batch reads a real OpenArena server: $(sed -n 's/.*\("Name":"[^"]*","Players":{[^}]*}\).*/\1/p' <<<"$answer")"
