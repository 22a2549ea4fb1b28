#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default 20).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
dir="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTVCR_FUZZ=ON -DTVCR_TESTS=OFF -DTVCR_BENCH=OFF >/dev/null
targets=$(ninja -C "$dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }
# shellcheck disable=SC2086
cmake --build "$dir" --target $targets
for t in $targets; do
  name=${t#fuzz_}
  corpus="$dir/corpus-$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$here/fuzz/corpus/$name" ] && seeds+=("$here/fuzz/corpus/$name")
  # fuzz/<name>.options: extra libFuzzer flags of a target on one line, such as a larger
  # -max_len for inputs that must pass the 64 KiB mark.
  options=()
  if [ -f "$here/fuzz/$name.options" ]; then
    read -r -a options <"$here/fuzz/$name.options" || true
  fi
  echo "== fuzz $name for ${seconds}s"
  "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "${options[@]}" "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
done
