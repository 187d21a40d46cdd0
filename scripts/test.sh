#!/usr/bin/env bash
# Sets everything up and runs the whole suite twice: a normal build, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Between the two, the
# Debian package is made from the normal build and checked (scripts/package.sh).
# Warnings are errors in both builds. No retries: a test that fails once has
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh --for ci build -DVP_WERROR=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
scripts/package.sh build

scripts/setup.sh build-asan -DVP_WERROR=ON -DVP_SANITIZE=ON -DVP_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900)
