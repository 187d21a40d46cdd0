#!/usr/bin/env bash
# The Linux ARM builds, cross-compiled against Debian's multiarch libraries
# (cmake/toolchains/) and tested under qemu-user:
#
#   scripts/cross/test-arm.sh [--programs-only] [arm64|armhf ...]   (both by default)
#
# For each architecture, in build-<arch>/ (VP_CROSS_BUILD_PREFIX changes
# "build-"):
#  1. the programs and the unit tests are built, nothing else (no benchmarks,
#     no fuzz replays, no source checks: the native build runs those);
#  2. the unit tests run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR; the
#     tests start the built programs under it too), but those labelled
#     qemu-unfit (CMakeLists.txt says why) and the impaired-network run;
#  3. the vesper tunnel both ways between the ARM vesper-tunnel (under qemu)
#     and the native one, 1 MiB each way with SHA-256 checked: the native
#     build's CrossArch test (VP_BUILD_DIR, build/ by default, built already);
#  4. the .deb, checked (scripts/package.sh).
# --programs-only builds the programs and the library alone and stops (what a
# release needs).
# The builds are reproducible (VP_REPRODUCIBLE): scripts/release.sh takes the
# packaged programs from them (--build arm64=build-arm64).
#
# armhf compiles and runs the tests where 32-bit words, 32-bit size_t and byte
# order matter (core, crypto, common, internal, transports); arm64 all but the
# end-to-end and impaired-network folders, whose code paths the tunnel run and
# the native build cover. Each step's time is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${VP_JOBS:-$(nproc)}
prefix=${VP_CROSS_BUILD_PREFIX:-build-}
native=${VP_BUILD_DIR:-build}
programs_only=0
if [ "${1:-}" = --programs-only ]; then
  programs_only=1
  shift
fi
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 armhf)

declare -A triple_of=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A qemu_of=([arm64]=qemu-aarch64-static [armhf]=qemu-arm-static)
declare -A tests_of=(
  [arm64]="core;crypto;common;internal;net;socks5server;transports;pt;proxy;runtime;vesperproxy;tunnel"
  [armhf]="core;crypto;common;internal;transports"
)

step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "cross: $name: $((SECONDS - start)) s" >&2
}

# Both directions must have run and passed: a skip or an empty filter is a
# failure here.
tunnel_both_ways() {
  local out
  out=$(VP_CROSS_TUNNEL_BIN="$PWD/$1/vesper-tunnel" VP_CROSS_EMULATOR="$2" \
    "$native/vesperproxy_tests" --gtest_filter='Vesper/CrossArch.*' 2>&1) ||
    { printf '%s\n' "$out"; return 1; }
  grep -E '^\[ +(OK|PASSED) +\]' <<<"$out"
  grep -q '^\[  PASSED  \] 2 tests\.$' <<<"$out" && ! grep -q SKIPPED <<<"$out" ||
    { printf '%s\n' "$out"; echo "cross: the tunnel tests did not both run" >&2; return 1; }
}

for arch in "${archs[@]}"; do
  triple=${triple_of[$arch]:?"cross: unknown architecture $arch (arm64 or armhf)"}
  build=$prefix$arch
  step "$arch configure" cmake -S . -B "$build" -G Ninja \
    --toolchain "cmake/toolchains/$triple.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVP_WERROR=ON -DVP_BENCH=OFF -DVP_UNITY_TESTS=ON -DBUILD_TESTING=ON -DVP_REPRODUCIBLE=ON \
    "-DVP_TEST_FOLDERS=${tests_of[$arch]}" >/dev/null
  if [ "$programs_only" = 1 ]; then
    step "$arch programs" cmake --build "$build" -j "$jobs" \
      --target vesperproxy vesper-tunnel vp_debian_files vesperproxy_shared vesperproxy_static
    continue
  fi
  step "$arch build" cmake --build "$build" -j "$jobs" \
    --target vesperproxy vesper-tunnel vp_debian_files vesperproxy_shared vesperproxy_static \
    vesperproxy_tests
  step "$arch unit tests" bash -c "cd '$build' && ctest --no-tests=error --output-on-failure \
    -j '$jobs' --timeout 600 -LE 'impaired|qemu-unfit'"
  step "$arch tunnel both ways" tunnel_both_ways "$build" "$(command -v "${qemu_of[$arch]}")"
  step "$arch package" scripts/package.sh "$build"
done
