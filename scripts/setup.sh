#!/usr/bin/env bash
# Installs what one job needs (Debian 12, as root, with apt-get) and builds
# the program.
#
#   scripts/setup.sh [--for build|demo|test|ci] [build-dir] [extra cmake args...]
#
#   build  the compiler and the libraries the program links against; builds
#          only the program (no GoogleTest, no Google Benchmark)
#   demo   build, plus python3 for scripts/demo.sh
#   test   build, plus GoogleTest, Google Benchmark and the daemons the
#          tests start themselves (tor, tinyproxy, danted, microsocks,
#          nginx); builds everything (the default)
#   ci     test, plus the tools that make and check the Debian package
#
# Only missing packages are installed. A daemon that a package installed in
# this run started is stopped and disabled again, since the tests start
# their own; nothing that was installed before is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

job=test
if [ "${1:-}" = --for ]; then
  job=${2:?"setup: --for needs build, demo, test or ci"}
  shift 2
fi

build_packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libsodium-dev zlib1g-dev
)
demo_packages=(python3)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev ca-certificates openssl
  tor tinyproxy dante-server microsocks nginx-light python3 curl socat
)
ci_packages=(dpkg-dev file lintian man-db)

case "$job" in
  build) packages=("${build_packages[@]}") ;;
  demo) packages=("${build_packages[@]}" "${demo_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  ci) packages=("${build_packages[@]}" "${test_packages[@]}" "${ci_packages[@]}") ;;
  *)
    echo "setup: unknown job '$job' (build, demo, test or ci)" >&2
    exit 2
    ;;
esac

# The service each daemon package starts when it is installed.
declare -A service_of=([tor]=tor [tinyproxy]=tinyproxy [dante-server]=danted [nginx-light]=nginx)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  for p in "${missing[@]}"; do
    svc=${service_of[$p]:-}
    [ -n "$svc" ] || continue
    (systemctl disable --now "$svc" || service "$svc" stop) >/dev/null 2>&1 || true
  done
fi

build=${1:-build}
shift || true
case "$job" in
  build | demo)
    # An existing build directory keeps its own choice of BUILD_TESTING.
    testing=()
    [ -f "$build/CMakeCache.txt" ] || testing=(-DBUILD_TESTING=OFF)
    cmake -S . -B "$build" -G Ninja "${testing[@]}" "$@" >/dev/null
    cmake --build "$build" --target vesperproxy
    ;;
  *)
    cmake -S . -B "$build" -G Ninja "$@" >/dev/null
    cmake --build "$build"
    ;;
esac
