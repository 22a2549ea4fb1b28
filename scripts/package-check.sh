#!/usr/bin/env bash
# Builds the Debian package in a configured build directory and checks it: its file list, no path
# of this checkout inside the binary, then (as root) installs it, serves the demo console with the
# installed binary, and removes the package again. Usage: scripts/package-check.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
name=tal-vessa-console-runner
fail() { echo "package-check: $*" >&2; exit 1; }

rm -f "$build/${name}_"*.deb
cmake --build "$build" --target package >/dev/null
deb=$(ls "$build/${name}_"*"_$(dpkg --print-architecture).deb")
version=$(dpkg-deb -f "$deb" Version)
echo "package-check: $(basename "$deb") (version $version)"

listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/$name ./lib/systemd/system/$name.service ./lib/systemd/system/$name.socket \
  ./usr/share/tal-vessa-console/html/; do
  grep -qxF "$path" <<<"$listing" || fail "$path missing from the package"
done
dpkg-deb -f "$deb" Depends | grep -q libsystemd0 || fail "dependencies not computed"
# The upstream client is our own: no HTTP client library comes with the server.
[[ $(dpkg-deb -f "$deb" Depends) != *libcurl* ]] || fail "the package depends on libcurl"

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$work/root"
if strings -a "$work/root/usr/bin/$name" | grep -F "$here"; then
  fail "the binary names the checkout $here"
fi

if [[ $EUID -ne 0 ]]; then
  echo "package-check: not root, install test skipped"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$deb" >/dev/null
trap 'cleanup; apt-get remove --purge -y -qq '"$name"' >/dev/null' EXIT
[[ $(/usr/bin/$name --version) == "Tal Vessa Console Runner $version" ]] || fail "--version"

mkdir "$work/tmp"
DIR="$here/examples" PORT=0 WORKERS=2 TMPDIR="$work/tmp" API_URL=http://127.0.0.1:9/ \
  /usr/bin/$name 2>"$work/log" &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on: [0-9.]*:\([0-9]*\).*/\1/p' "$work/log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || fail "the installed server did not start: $(cat "$work/log")"
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/")
kill -TERM "$server"
wait "$server" || fail "the installed server did not stop cleanly"
server=
[[ $status == 200 ]] || fail "GET / answered $status"
apt-get remove --purge -y -qq $name >/dev/null
trap cleanup EXIT
[[ ! -e /usr/bin/$name ]] || fail "the binary is still there after removal"
echo "package-check: installed, served the demo console (GET / 200), removed"
