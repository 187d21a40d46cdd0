#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root) and builds
# the program. Usage: scripts/setup.sh [build-dir] [extra cmake args...]
#        scripts/setup.sh --naming-tools   (also the tools of
#        scripts/naming-sweep.sh, and no build)
set -euo pipefail
cd "$(dirname "$0")/.."

naming_tools=0
if [ "${1:-}" = "--naming-tools" ]; then
  naming_tools=1
  shift
fi

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libsodium-dev zlib1g-dev ca-certificates openssl
  tor tinyproxy dante-server microsocks nginx-light python3 curl socat
)
if [ "$naming_tools" -eq 1 ]; then
  # clang-tidy 16 parses the tree against libc++ (see scripts/naming-sweep.sh).
  packages+=(clang-tidy-16 clang-16 clang-tools-16 libc++-16-dev libc++abi-16-dev clang-format
             python3-yaml)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The proxy and web daemons are started by the tests themselves.
  for svc in tinyproxy danted nginx tor; do
    (systemctl disable --now "$svc" || service "$svc" stop) >/dev/null 2>&1 || true
  done
fi

[ "$naming_tools" -eq 1 ] && exit 0

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build"
