#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root) and builds
# the program. Usage: scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

# scripts/setup.sh --bench: what bench/report.sh compares against and plots
# with, never needed by the build or the tests. stunnel4 and
# shadowsocks-libev start a system service on install; the benchmark starts
# its own daemons, so a policy-rc.d refuses those starts, and the services of
# the packages installed here are disabled.
if [ "${1:-}" = "--bench" ]; then
  bench_packages=(stunnel4 shadowsocks-libev gnuplot-nox socat openssl python3)
  missing=()
  for p in "${bench_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    policy=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      policy=/usr/sbin/policy-rc.d
      printf '#!/bin/sh\nexit 101\n' >"$policy"
      chmod 755 "$policy"
    fi
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
    [ -n "$policy" ] && rm -f "$policy"
    for p in "${missing[@]}"; do
      case "$p" in
        stunnel4) svc=stunnel4 ;;
        shadowsocks-libev) svc=shadowsocks-libev ;;
        *) continue ;;
      esac
      (systemctl disable --now "$svc" || service "$svc" stop) >/dev/null 2>&1 || true
    done
  fi
  exit 0
fi

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libsodium-dev zlib1g-dev ca-certificates openssl
  tor tinyproxy dante-server microsocks nginx-light python3 curl socat
)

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

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build"
