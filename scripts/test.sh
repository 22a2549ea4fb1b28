#!/usr/bin/env bash
# Sets everything up, then runs every test: the unit and end-to-end tests of the release build and
# of the sanitizer build, each fuzz target for a short bounded time, and the Debian package.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh all
scripts/fuzz.sh "${TVCR_FUZZ_SECONDS:-20}"
echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j2 --timeout 900
echo "== release build"
ctest --test-dir build --output-on-failure -j2 --timeout 900
echo "== Debian package"
scripts/package-check.sh build
