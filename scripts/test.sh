#!/usr/bin/env bash
# Sets everything up and runs, in order:
#  1. the normal build and the whole suite (corpus replays and the layering
#     check included), the naming check, and the formatting check;
#  2. the Debian package made from that build and checked (scripts/package.sh),
#     and the arm64 and armhf builds, their unit tests under qemu-user, a
#     vesper tunnel each way against this build, and their packages
#     (scripts/cross/test-arm.sh),
#     and the Windows build with its tests under wine64 (scripts/cross/test-win64.sh);
#  3. an AddressSanitizer + UndefinedBehaviorSanitizer build and the whole suite;
#  4. a ThreadSanitizer build and the tests where threads meet (several
#     connections at once, the lifecycle and the monitor);
#  5. every fuzz target for a bounded time (scripts/fuzz.sh).
# Warnings are errors in the normal and ASan builds. No retries: a test that
# fails once has failed.
#
# Every build is configured with the tests on, whatever its cache says (the
# demo configures build/ without them), and every ctest call fails when it
# finds no tests, so that a run can never pass by running nothing.
#
# VP_BUILD_DIR names the normal build's directory (build/ by default);
# VP_CONFIGURE_ONLY=1 stops after configuring it (scripts/setup.sh honours
# it too), which is how tests/scripts checks the above.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=${VP_BUILD_DIR:-build}

scripts/setup.sh --for ci "$build" -DVP_WERROR=ON -DBUILD_TESTING=ON
if [ "${VP_CONFIGURE_ONLY:-0}" = 1 ]; then exit 0; fi
# The naming check reads the build's compile commands. Niced, it runs on the
# processor time the suite leaves idle while its tests wait on sockets and
# timers (about 5 CPU minutes, 2.5 alone on 2 cores).
nice -n 19 scripts/naming-sweep.sh --check --build "$build" --jobs "$jobs" >"$build/naming.log" 2>&1 &
naming=$!
(cd "$build" && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 600)
if ! wait "$naming"; then
  cat "$build/naming.log"
  exit 1
fi
tail -1 "$build/naming.log"
scripts/check-format.sh
scripts/package.sh "$build"
VP_BUILD_DIR="$build" scripts/cross/test-arm.sh
scripts/cross/test-win64.sh build-win64 "$build"

# The sanitizer builds compile the tests as a unity build (about half the
# compile time); the normal build keeps one object per test file, so that
# each still compiles on its own.
scripts/setup.sh build-asan -DVP_WERROR=ON -DVP_SANITIZE=ON -DVP_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DBUILD_TESTING=ON -DVP_UNITY_TESTS=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 900)

# g++ 12 reports false array-bounds and maybe-uninitialized warnings in test
# code under -fsanitize=thread, so this build does not make warnings errors.
# Only what those tests run is built.
cmake -S . -B build-tsan -G Ninja -DVP_TSAN=ON -DVP_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=ON -DVP_UNITY_TESTS=ON >/dev/null
cmake --build build-tsan --target vesperproxy vesper-tunnel vesperproxy_tests
tsan_tests='^(LifecycleTest|TermMonTest|Serve|AcceptLoop|Relay|Tcp|MemConn|MemListener|VesperConn|TransportContract|UnsentBytesTest|VesperE2E|BrumeTunnel|Transports/PlainTunnel|CourierLiteE2E|SharedReplayFilter|ReplayFilter|RedisClient|PtTest|ProxyE2E|ClusterE2E|LogRotation)\.'
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 900 -R "$tsan_tests")

scripts/fuzz.sh "${VP_FUZZ_SECONDS:-20}"
