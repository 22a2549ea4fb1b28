#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine (only what is missing),
# then configures and builds. Usage: scripts/setup.sh [demo|release|sanitize|all]
#   demo: only what building and running the server needs, and only the server target
#   release, sanitize, all: also the tests, benchmarks, fuzzing and peer servers
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-release}

# Building and running the server (python3 runs the demo's stand-in API).
packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev libnghttp2-dev libssl-dev
  libicu-dev libre2-dev libfmt-dev libcli11-dev libsystemd-dev
  libbrotli-dev zlib1g-dev libzstd-dev
  python3
)
if [[ "$mode" != demo ]]; then
  # Tests, benchmarks, fuzzing, the package and the servers we compare against.
  packages+=(
    git curl dpkg-dev file binutils
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev llvm
    openssl nginx-light nghttp2-server wrk h2o
  )
fi
if [[ "$mode" != release && "$mode" != demo ]]; then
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

configure() {
  local dir=$1; shift
  cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
}
# Tests and benchmarks are named on every configure: the cache keeps what the last one said, and
# the demo's configure turns them off.
build() {
  local dir=$1; shift
  configure "$dir" -DTVCR_TESTS=ON -DTVCR_BENCH=ON "$@"
  cmake --build "$here/$dir"
}
case "$mode" in
  demo)
    configure build -DCMAKE_BUILD_TYPE=Release -DTVCR_TESTS=OFF -DTVCR_BENCH=OFF
    cmake --build "$here/build" --target tal-vessa-console-runner
    ;;
  release) build build -DCMAKE_BUILD_TYPE=Release ;;
  sanitize) build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTVCR_SANITIZE=ON ;;
  all)
    build build -DCMAKE_BUILD_TYPE=Release -DTVCR_WERROR=ON
    build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTVCR_SANITIZE=ON -DTVCR_WERROR=ON
    ;;
  *) echo "usage: $0 [demo|release|sanitize|all]" >&2; exit 2 ;;
esac
