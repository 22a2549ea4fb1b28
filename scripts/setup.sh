#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine (only what is missing),
# then configures and builds. Usage: scripts/setup.sh [release|sanitize|all]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-release}

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl dpkg-dev file binutils
  libboost1.81-dev libcurl4-openssl-dev libnghttp2-dev libssl-dev
  libicu-dev libre2-dev libfmt-dev libcli11-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  python3 openssl nginx-light nghttp2-server wrk h2o
)
if [[ "$mode" != release ]]; then
  packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Packaged servers must not keep running or hold ports; tests start their own.
  for svc in nginx h2o; do
    systemctl disable --now "$svc" >/dev/null 2>&1 || service "$svc" stop >/dev/null 2>&1 || true
  done
fi

build() {
  local dir=$1; shift
  cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$here/$dir"
}
case "$mode" in
  release) build build -DCMAKE_BUILD_TYPE=Release ;;
  sanitize) build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTVCR_SANITIZE=ON ;;
  all)
    build build -DCMAKE_BUILD_TYPE=Release -DTVCR_WERROR=ON
    build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTVCR_SANITIZE=ON -DTVCR_WERROR=ON
    ;;
  *) echo "usage: $0 [release|sanitize|all]" >&2; exit 2 ;;
esac
