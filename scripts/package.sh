#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages statprobe and libstatprobe-dev as a distribution
# would (prefix /usr, multiarch libdir, Debian's build flags), checks them with
# lintian, unpacks both into a scratch root and tries what they install: the
# commands against the packaged demo server (the exporter through HTTP), the
# exporter's systemd unit, its alert rules, the manual pages, and the example programs (one of
# them an Asio service that detects on its own loop) built against the
# installed library with CMake and with pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh dpkg-dev lintian man-db mandoc systemd >/dev/null

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
build=build/deb
out=build/package
root=$out/root
rm -rf "$out"
mkdir -p "$out"

CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DSTATPROBE_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" >/dev/null
cmake --build "$build" -j 8 >/dev/null
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
runtime_deb=$(ls "$out"/statprobe_*.deb)
dev_deb=$(ls "$out"/libstatprobe-dev_*.deb)
for deb in "$runtime_deb" "$dev_deb"; do
  echo "package: built $deb"
  dpkg-deb --field "$deb" Package Version Architecture Depends Recommends | sed 's/^/  /'
done

# Any error or warning fails; lintian also says as root that it would rather not run as root.
status=0
findings=$(lintian --fail-on error,warning "$runtime_deb" "$dev_deb" 2>&1) || status=$?
findings=$(printf '%s\n' "$findings" | grep -v 'running with root privileges' || true)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
  printf 'package: lintian:\n%s\n' "$findings"
  exit 1
fi
echo "package: lintian reports nothing on either package"
apt-get install --simulate "./$runtime_deb" "./$dev_deb" >/dev/null
echo "package: apt-get can install both"

dpkg-deb -x "$runtime_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"
if grep -rl -e "$PWD" -e _CPack_Packages "$root"; then
  echo "package: the files above name the build tree"
  exit 1
fi

port_file=$(mktemp)
exporter_log=$(mktemp)
serve_log=$(mktemp)
exporter=
serve=
trap 'kill "$demo" $exporter $serve 2>/dev/null || true; rm -f "$port_file" "$exporter_log" "$serve_log"' EXIT
# The packaged demo server: what someone who installed the package tries first.
"$root/usr/bin/statprobe-demo" -port 0 -seconds 300 >"$port_file" &
demo=$!
for _ in $(seq 100); do grep -q listening "$port_file" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$port_file")
[ -n "$port" ] || { echo "package: the demo server did not start"; exit 1; }
echo "package: the installed statprobe-demo listens on 127.0.0.1:$port"

report=$("$root/usr/bin/statprobe" -ip 127.0.0.1 -port "$port" -timeout 500)
case "$report" in
  '{"Protocol":"minecraft_udp","Name":"A statprobe demo server",'*) echo "package: the installed statprobe answers" ;;
  *) echo "package: unexpected report: $report"; exit 1 ;;
esac
if [ -e "$root/usr/bin/statprobe-batch" ]; then
  lines=$(echo "127.0.0.1:$port" | "$root/usr/bin/statprobe-batch" -timeout 500)
  case "$lines" in
    "{\"Target\":\"127.0.0.1:$port\",\"Protocol\":\"minecraft_udp\""*)
      [ "$(printf '%s\n' "$lines" | wc -l)" -eq 1 ] || { echo "package: statprobe-batch wrote: $lines"; exit 1; } ;;
    *) echo "package: statprobe-batch wrote: $lines"; exit 1 ;;
  esac
  echo "package: the installed statprobe-batch answers"
fi

if [ -e "$root/usr/bin/statprobe-exporter" ]; then
  "$root/usr/bin/statprobe-exporter" -listen 127.0.0.1:0 -timeout 500 2>"$exporter_log" &
  exporter=$!
  for _ in $(seq 100); do grep -q listening "$exporter_log" && break; sleep 0.05; done
  http_port=$(sed -n 's/.*listening on 127\.0\.0\.1://p' "$exporter_log")
  [ -n "$http_port" ] || { echo "package: the exporter did not start: $(cat "$exporter_log")"; exit 1; }
  exec 3<>"/dev/tcp/127.0.0.1/$http_port"
  printf 'GET /probe?target=127.0.0.1:%s HTTP/1.0\r\n\r\n' "$port" >&3
  answer=$(timeout 10 cat <&3)
  exec 3<&-
  case "$answer" in
    'HTTP/1.'[01]' 200 OK'*$'\nprobe_success 1\n'*) ;;
    *) echo "package: the exporter answered: $answer"; exit 1 ;;
  esac
  printf '%s\n' "$answer" | sed '1,/^\r$/d' | promtool check metrics
  kill -TERM "$exporter"
  status=0
  wait "$exporter" || status=$?
  exporter=
  [ "$status" -eq 0 ] || { echo "package: the exporter ended with status $status on SIGTERM"; exit 1; }
  echo "package: the installed statprobe-exporter probes the demo server and stops on SIGTERM"

  unit="$root/lib/systemd/system/statprobe-exporter.service"
  grep -qx 'ExecStart=/usr/bin/statprobe-exporter $STATPROBE_EXPORTER_OPTIONS' "$unit"
  # verify wants the binary where ExecStart says; the scratch root's stands in.
  sed "s#/usr/bin/statprobe-exporter#$PWD/$root/usr/bin/statprobe-exporter#" "$unit" >"$out/statprobe-exporter.service"
  systemd-analyze verify --man=no "$out/statprobe-exporter.service"
  exposure=$(systemd-analyze security --offline=yes --no-pager "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "package: the exporter's unit verifies; systemd-analyze security rates its exposure $exposure"

  promtool check rules "$root/usr/share/statprobe/alerts/statprobe.rules.yml" >/dev/null
  [ -s "$root/usr/share/statprobe/dashboards/statprobe.json" ]
  echo "package: the installed alert rules pass promtool; the dashboard is installed"
fi

for page in "$root"/usr/share/man/man1/*.1.gz; do
  name=$(basename "$page" .gz)
  man --warnings -l "$page" 2>&1 >/dev/null | (! grep .) || exit 1
  mandoc -T lint -W warning "doc/$name"
done
MANWIDTH=80 man -l "$root/usr/share/man/man1/statprobe.1.gz" | grep -q 'SP_TIMEOUT'
# Every command has its page, and statprobe(1) names the others.
for command in "$root"/usr/bin/*; do
  [ -e "$root/usr/share/man/man1/$(basename "$command").1.gz" ] || { echo "package: $command has no manual page"; exit 1; }
  name=$(basename "$command")
  [ "$name" = statprobe ] || MANWIDTH=200 man -l "$root/usr/share/man/man1/statprobe.1.gz" | grep -q "$name(1)" ||
    { echo "package: statprobe(1) does not name $name(1)"; exit 1; }
done
echo "package: the manual pages read without warnings"

# CMake and pkg-config follow the package files for everything the static
# library needs, so nothing below names its dependencies.
cmake -S examples -B "$out/example" -DCMAKE_PREFIX_PATH="$PWD/$root/usr" >/dev/null
cmake --build "$out/example" >/dev/null
summary=$("$out/example/detect" 127.0.0.1 "$port" 500 | head -n 1)
[ "$summary" = "A statprobe demo server answers minecraft_udp: 3 of 20 players" ] || { echo "package: example said: $summary"; exit 1; }
echo "package: the example builds with CMake against the installed library and detects"
# The Asio example: detections beside its own TCP service on one loop.
"$out/example/serve_detect" 0 500 >"$serve_log" &
serve=$!
for _ in $(seq 100); do grep -q listening "$serve_log" && break; sleep 0.05; done
serve_port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$serve_log")
[ -n "$serve_port" ] || { echo "package: serve_detect did not start"; exit 1; }
exec 4<>"/dev/tcp/127.0.0.1/$serve_port"
printf 'detect 127.0.0.1:%s\n' "$port" >&4
line=$(timeout 10 head -n 1 <&4)
exec 4<&-
case "$line" in
  '{"Protocol":"minecraft_udp","Name":"A statprobe demo server",'*) ;;
  *) echo "package: serve_detect answered: $line"; exit 1 ;;
esac
kill -TERM "$serve"
status=0
wait "$serve" || status=$?
serve=
[ "$status" -eq 0 ] || { echo "package: serve_detect ended with status $status on SIGTERM"; exit 1; }
echo "package: the Asio example builds with CMake against the installed library and detects on its own loop"

# The pkg-config file names the tree it lies in: the packages' under /usr, and
# the same build installed under a prefix it was not configured for.
pc_dirs_match() { # TREE: the directory holding include/ and lib/...
  local pc_path="$1/lib/$multiarch/pkgconfig" variable found
  for variable in includedir:include libdir:"lib/$multiarch"; do
    found=$(PKG_CONFIG_PATH="$pc_path" pkg-config --variable="${variable%%:*}" statprobe)
    [ "$(realpath "$found")" = "$(realpath "$1/${variable#*:}")" ] || { echo "package: pkg-config's ${variable%%:*} is $found"; return 1; }
  done
}
cmake --install "$build" --prefix "$PWD/$out/elsewhere" --component development >/dev/null
pc_dirs_match "$root/usr"
pc_dirs_match "$out/elsewhere"
pc_path="$root/usr/lib/$multiarch/pkgconfig"
read -ra flags <<<"$(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs --static statprobe)"
g++ examples/detect.cpp "${flags[@]}" -o "$out/detect-pkg-config"
"$out/detect-pkg-config" 127.0.0.1 "$port" 500 | head -n 1 | grep -q 'answers minecraft_udp'
echo "package: the example builds with pkg-config against the installed library and detects"
g++ examples/serve_detect.cpp "${flags[@]}" -o "$out/serve-detect-pkg-config"
echo "package: the Asio example builds with pkg-config against the installed library"
