#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root, and checks what
# it installs: the binary against the demo server, the man page, and the
# example program built against the installed library.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh dpkg-dev man-db mandoc >/dev/null
scripts/build.sh release >/dev/null
rm -rf build/package
mkdir -p build/package
(cd build/package && cpack --config ../release/CPackConfig.cmake >/dev/null 2>&1)
deb=$(ls build/package/statprobe_*.deb)
echo "package: built $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
apt-get install --simulate "./$deb" >/dev/null
echo "package: apt-get can install it"

root=build/package/root
dpkg-deb -x "$deb" "$root"
port_file=$(mktemp)
build/release/statprobe-demo -port 0 -seconds 20 >"$port_file" &
demo=$!
trap 'kill "$demo" 2>/dev/null; rm -f "$port_file"' EXIT
for _ in $(seq 100); do grep -q listening "$port_file" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$port_file")

report=$("$root/usr/bin/statprobe" -ip 127.0.0.1 -port "$port" -timeout 500)
case "$report" in
  '{"Protocol":"minecraft_udp","Name":"A statprobe demo server",'*) echo "package: the installed statprobe answers" ;;
  *) echo "package: unexpected report: $report"; exit 1 ;;
esac
man --warnings -l "$root/usr/share/man/man1/statprobe.1.gz" 2>&1 >/dev/null | (! grep .) || exit 1
MANWIDTH=80 man -l "$root/usr/share/man/man1/statprobe.1.gz" | grep -q 'SP_TIMEOUT'
mandoc -T lint -W warning doc/statprobe.1
echo "package: the man page reads without warnings"

cmake -S examples -B build/package/example -DCMAKE_PREFIX_PATH="$PWD/$root/usr" >/dev/null
cmake --build build/package/example >/dev/null
summary=$(build/package/example/detect 127.0.0.1 "$port" 500 | head -n 1)
[ "$summary" = "A statprobe demo server answers minecraft_udp: 3 of 20 players" ] || { echo "package: example said: $summary"; exit 1; }
echo "package: the example builds against the installed library and detects"

flags=$(PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" pkg-config --cflags --libs --static statprobe)
# shellcheck disable=SC2086
g++ examples/detect.cpp $flags -o build/package/detect-pkg-config
build/package/detect-pkg-config 127.0.0.1 "$port" 500 | head -n 1 | grep -q 'answers minecraft_udp'
echo "package: pkg-config gives what the example needs"
