#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root) and builds
# the program. Usage: scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libsodium-dev zlib1g-dev ca-certificates openssl
  tor tinyproxy dante-server microsocks nginx-light python3 curl socat
  openssh-server openssh-client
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
  # The tunnel tests run an sshd of their own; a system one is left alone
  # unless this run is what installed it.
  if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
    (systemctl disable --now ssh || service ssh stop) >/dev/null 2>&1 || true
  fi
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build"
