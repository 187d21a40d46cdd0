#!/usr/bin/env bash
# Installs what one job needs (Debian 12, as root, with apt-get) and builds
# the program.
#
#   scripts/setup.sh [--for build|demo|test|ci|bench|fuzz] [build-dir] [extra cmake args...]
#   scripts/setup.sh --bench      (the same as --for bench)
#
# VP_CONFIGURE_ONLY=1 configures the build directory without building.
#
#   build  the compiler and the libraries the program links against; builds
#          only the program (no GoogleTest, no Google Benchmark)
#   demo   build, plus python3 for scripts/demo.sh
#   test   build, plus GoogleTest, Google Benchmark and the daemons the
#          tests start themselves (tor, tinyproxy, danted, microsocks,
#          nginx, redis-server, haproxy), vde2, iproute2 and ping for the
#          impaired-network test, and apparmor (its parser) for the test of
#          the shipped AppArmor lines; builds everything (the default)
#   ci     test, plus the tools that make and check the Debian package
#          (systemd for systemd-analyze, which checks the units),
#          clang-format and clang-tidy for the formatting and naming checks,
#          and what cross lists
#   bench  what bench/report.py compares against and plots with (stunnel4,
#          shadowsocks-libev, gnuplot); installs only, builds nothing
#   cross  build, plus the ARM cross compilers, qemu-user and the :arm64 and
#          :armhf libraries (scripts/cross/test-arm.sh), and MinGW-w64,
#          wine64 and the tools that build the Windows libraries from
#          Debian's sources (scripts/cross/test-win64.sh); installs only
#   naming clang-tidy 16, which scripts/naming-sweep.sh drives; installs only
#   fuzz   clang with libFuzzer and the sanitizer runtimes, and libc++ (clang
#          cannot build this code against libstdc++ 12); installs only,
#          scripts/fuzz.sh builds its own tree
#
# Only missing packages are installed. The daemons are started by the tests
# and benchmarks themselves, so no service a package brings is started while
# installing, and the services of the packages installed in this run are
# disabled; nothing that was installed before is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

job=test
if [ "${1:-}" = --for ]; then
  job=${2:?"setup: --for needs build, demo, test, ci, cross, bench or fuzz"}
  shift 2
elif [ "${1:-}" = --bench ]; then
  job=bench
  shift
elif [ "${1:-}" = --naming-tools ]; then
  job=naming
  shift
fi

build_packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libsodium-dev zlib1g-dev libhiredis-dev libseccomp-dev
)
demo_packages=(python3)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev ca-certificates openssl
  tor tinyproxy dante-server microsocks nginx-light python3 curl socat
  redis-server haproxy openssh-server openssh-client
  vde2 iproute2 iputils-ping apparmor
)
ci_packages=(dpkg-dev file lintian man-db clang-format systemd clang-tidy-16)
# The Linux ARM cross builds and their tests under qemu-user
# (scripts/cross/test-arm.sh): the cross compilers and Debian's multiarch
# forms of the libraries, which need the foreign architectures added.
cross_archs=(arm64 armhf)
cross_packages=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static)
for a in "${cross_archs[@]}"; do
  for p in libsodium-dev libssl-dev zlib1g-dev libboost1.81-dev libboost-json1.81-dev \
    libboost-url1.81-dev libhiredis-dev libseccomp-dev libgtest-dev libgmock-dev; do
    cross_packages+=("$p:$a")
  done
done
# The Windows build: MinGW-w64 (posix threads), wine64 for its tests, and
# what scripts/cross/win64-deps.sh builds Debian's source packages with.
cross_packages+=(g++-mingw-w64-x86-64-posix wine64 autoconf automake libtool bison dpkg-dev)
bench_packages=(stunnel4 shadowsocks-libev gnuplot-nox socat openssl python3)
fuzz_packages=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)
naming_packages=(clang-tidy-16)

case "$job" in
  build) packages=("${build_packages[@]}") ;;
  demo) packages=("${build_packages[@]}" "${demo_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  ci) packages=("${build_packages[@]}" "${test_packages[@]}" "${ci_packages[@]}" "${cross_packages[@]}") ;;
  cross) packages=("${build_packages[@]}" "${cross_packages[@]}") ;;
  bench) packages=("${bench_packages[@]}") ;;
  fuzz) packages=("${fuzz_packages[@]}") ;;
  naming) packages=("${naming_packages[@]}") ;;
  *)
    echo "setup: unknown job '$job' (build, demo, test, ci, cross, bench or fuzz)" >&2
    exit 2
    ;;
esac

# The service each daemon package starts when it is installed.
declare -A service_of=(
  [tor]=tor [tinyproxy]=tinyproxy [dante-server]=danted [nginx-light]=nginx
  [redis-server]=redis-server [haproxy]=haproxy
  [stunnel4]=stunnel4 [shadowsocks-libev]=shadowsocks-libev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A policy-rc.d that refuses every start keeps the services down during
  # the install; one that is already there is left as it is.
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  if [[ " ${missing[*]} " == *:* ]]; then
    for a in "${cross_archs[@]}"; do
      dpkg --print-foreign-architectures | grep -qx "$a" || dpkg --add-architecture "$a"
    done
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$policy" ]; then
    rm -f "$policy"
    trap - EXIT
  fi
  for p in "${missing[@]}"; do
    svc=${service_of[$p]:-}
    [ -n "$svc" ] || continue
    (systemctl disable --now "$svc" || service "$svc" stop) >/dev/null 2>&1 || true
  done
  # The tunnel tests run an sshd of their own; a system one is left alone
  # unless this run is what installed it.
  if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
    (systemctl disable --now ssh || service ssh stop) >/dev/null 2>&1 || true
  fi
fi

build=${1:-build}
shift || true
case "$job" in
  bench | fuzz | naming | cross) ;;
  build | demo)
    # An existing build directory keeps its own choice of BUILD_TESTING.
    testing=()
    [ -f "$build/CMakeCache.txt" ] || testing=(-DBUILD_TESTING=OFF)
    cmake -S . -B "$build" -G Ninja "${testing[@]}" "$@" >/dev/null
    if [ "${VP_CONFIGURE_ONLY:-0}" != 1 ]; then cmake --build "$build" --target vesperproxy; fi
    ;;
  *)
    cmake -S . -B "$build" -G Ninja "$@" >/dev/null
    if [ "${VP_CONFIGURE_ONLY:-0}" != 1 ]; then cmake --build "$build"; fi
    ;;
esac
