#!/usr/bin/env bash
# Makes the Debian package from an existing build directory and checks it:
# lintian (errors fail), installation with dpkg, the manual page, one run of
# a private Tor network on loopback with the installed /usr/bin/vesperproxy
# as the bridge's and the client's transport, and removal (purge).
# Usage, as root after scripts/setup.sh --for ci: scripts/package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

rm -f "$build"/vesperproxy_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vesperproxy_*.deb)
echo "package: $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb -f "$deb" Version Depends Installed-Size | sed 's/^/package:   /'

# Errors fail; warnings and notes are shown.
lintian --fail-on error "$deb"

if dpkg-query -W -f='${Status}' vesperproxy 2>/dev/null | grep -q 'install ok installed'; then
  echo "package: vesperproxy is already installed here; not replacing it" >&2
  exit 1
fi
dpkg -i "$deb"
trap 'dpkg --purge vesperproxy >/dev/null' EXIT
/usr/bin/vesperproxy -version
man -P cat vesperproxy | grep -q "managed pluggable transport for Tor"
python3 tests/tor/testnet.py --pt /usr/bin/vesperproxy --transport vesper
dpkg --purge vesperproxy
trap - EXIT
if [ -e /usr/bin/vesperproxy ]; then
  echo "package: /usr/bin/vesperproxy left behind by purge" >&2
  exit 1
fi
echo "package: OK"
