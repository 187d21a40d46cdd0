#!/usr/bin/env bash
# Sets everything up and runs, in order:
#  1. the normal build and the whole suite (corpus replays, the layering
#     check and the private Tor network included), and the formatting check;
#     the naming check runs beside steps 1 to 3, niced;
#  2. the arm64 and armhf builds, their unit tests under qemu-user, a vesper
#     tunnel each way against this build, and their packages
#     (scripts/cross/test-arm.sh); the Windows build with its tests under
#     wine64 (scripts/cross/test-win64.sh); then the release artifacts
#     (scripts/release.sh), their programs being the ones the suites just
#     ran, and the amd64 Debian package among them checked (scripts/package.sh);
#  3. an AddressSanitizer + UndefinedBehaviorSanitizer build and the whole
#     suite, while a second release is made in another folder from a clean
#     checkout and compared with the first byte for byte;
#  4. a ThreadSanitizer build and the tests where threads meet (several
#     connections at once, the lifecycle and the monitor);
#  5. every fuzz target for a bounded time (scripts/fuzz.sh).
# Warnings are errors in the normal and ASan builds. No retries: a test that
# fails once has failed. Each step prints the time it took ("ci: ..."), and
# the run ends with all of them.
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
version=$(sed -n 's/^project(vesperproxy VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)

# The test programs are a unity build in every tree (about a third less
# compile time). That each test file compiles on its own is still checked:
# the naming check parses every file alone, from the compile commands of a
# tree configured one object per file ($build-units, never built), and fails
# on any error. The normal build is reproducible (VP_REPRODUCIBLE), so that
# the release takes its programs.
scripts/setup.sh --for ci "$build" -DVP_WERROR=ON -DBUILD_TESTING=ON -DVP_UNITY_TESTS=ON \
  -DVP_REPRODUCIBLE=ON
if [ "${VP_CONFIGURE_ONLY:-0}" = 1 ]; then exit 0; fi
build_seconds=$SECONDS

times=()
step() {
  local name=$1 t=$SECONDS
  shift
  "$@"
  times+=("$(printf '%-34s %5d s' "$name" $((SECONDS - t)))")
  echo "ci: $name: $((SECONDS - t)) s"
}

# The naming check (about 3.5 processor minutes) runs niced in the
# background from here to the end of the ASan suite, on the processor time
# the suites leave idle while their tests wait on sockets and timers.
naming=""
start_naming() {
  cmake -S . -B "$build-units" -G Ninja -DBUILD_TESTING=ON -DVP_UNITY_TESTS=OFF -DVP_WERROR=ON \
    >/dev/null
  nice -n 19 scripts/naming-sweep.sh --check --build "$build-units" --jobs "$jobs" \
    >"$build/naming.log" 2>&1 &
  naming=$!
}
wait_naming() {
  if ! wait "$naming"; then
    cat "$build/naming.log"
    return 1
  fi
  tail -1 "$build/naming.log"
}

normal_suite() {
  (cd "$build" && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 600)
}

# The release from this very build when the checkout is clean (always, in
# CI); a checkout with changes gets its own package of the build checked.
release=$(realpath -m "$build/release")
clean=0
[ -n "$(git status --porcelain)" ] || clean=1
release_and_package() {
  if [ "$clean" = 1 ]; then
    scripts/release.sh --build amd64="$build" --build arm64=build-arm64 --build armhf=build-armhf \
      --build win64=build-win64 "$version" "$release/a"
    scripts/package.sh --deb "$release/a/vesperproxy_${version}-1_amd64.deb"
  else
    echo "ci: the checkout has changes, so no release is made (it would be of HEAD)"
    scripts/package.sh "$build"
  fi
}

asan_build() {
  scripts/setup.sh build-asan -DVP_WERROR=ON -DVP_SANITIZE=ON -DVP_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DVP_UNITY_TESTS=ON -DVP_FUZZ_REPLAY=OFF
}

asan_suite() {
  # The comparison release, from a checkout of its own in another folder,
  # builds while the suite's tests wait (niced, as the naming check).
  local second=""
  if [ "$clean" = 1 ]; then
    nice -n 19 scripts/release.sh --compare "$release/a" "$version" "$release/b" \
      >"$build/release-b.log" 2>&1 &
    second=$!
  fi
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 900)
  if [ -n "$second" ]; then
    if ! wait "$second"; then
      cat "$build/release-b.log"
      return 1
    fi
    tail -1 "$build/release-b.log"
  fi
  wait_naming
}

# The suites where threads meet, which the ThreadSanitizer build runs; it
# compiles only the test files that define them. g++ 12 reports false
# array-bounds and maybe-uninitialized warnings in test code under
# -fsanitize=thread, so this build does not make warnings errors.
tsan_suites='LifecycleTest|TermMonTest|Serve|AcceptLoop|Relay|Tcp|MemConn|MemListener|VesperConn|TransportContract|UnsentBytesTest|VesperE2E|BrumeTunnel|PlainTunnel|CourierLiteE2E|SharedReplayFilter|ReplayFilter|RedisClient|PtTest|ProxyE2E|ClusterE2E|LogRotation|Library|LibraryPair'
tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DVP_TSAN=ON -DVP_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DVP_UNITY_TESTS=ON -DVP_TEST_SUITES="$tsan_suites" >/dev/null
  cmake --build build-tsan --target vesperproxy vesper-tunnel vesperproxy_tests
}

tsan_suite() {
  # Every suite named must have tests, or a renamed one would drop out.
  local suite
  for suite in ${tsan_suites//|/ }; do
    # (grep -c reads to the end: grep -q would stop ctest with SIGPIPE)
    [ "$(cd build-tsan && ctest -N -R "^([A-Za-z]+/)?$suite\." | grep -c "Test *#")" -gt 0 ] ||
      { echo "ci: the ThreadSanitizer build has no tests of $suite" >&2; return 1; }
  done
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 900 \
    -R "^([A-Za-z]+/)?($tsan_suites)\.")
}

times+=("$(printf '%-34s %5d s' "normal build" "$build_seconds")")
start_naming
step "normal suite" normal_suite
step "format check" scripts/check-format.sh
# Other platforms: one line each here, their cross builds and the tests
# those run (before the release, which takes their programs).
step "arm64 + armhf" env VP_BUILD_DIR="$build" scripts/cross/test-arm.sh
step "win64" scripts/cross/test-win64.sh build-win64 "$build"
step "release + package" release_and_package
step "asan build" asan_build
step "asan suite + release 2 + naming" asan_suite
step "tsan build" tsan_build
step "tsan suite" tsan_suite
step "fuzz" scripts/fuzz.sh "${VP_FUZZ_SECONDS:-20}"

echo "ci: every step passed; times on $jobs processors:"
printf 'ci:   %s\n' "${times[@]}"
printf 'ci:   %-34s %5d s\n' total "$SECONDS"
