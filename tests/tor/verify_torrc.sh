#!/usr/bin/env bash
# Checks that Tor accepts a shipped example torrc as it stands, and with its
# commented-out Bridge lines (the other transports' forms) switched on.
# Usage: verify_torrc.sh <tor> <torrc>. Nothing is started: --verify-config
# only parses and validates.
set -euo pipefail
tor=$1
torrc=$2
work=$(mktemp -d /tmp/vesperproxy-torrc.XXXXXX)
trap 'rm -rf "$work"' EXIT

verify() {
  if ! out=$("$tor" --verify-config -f "$1" --DataDirectory "$work/data" --Log "notice stdout" 2>&1); then
    echo "$out" >&2
    echo "verify_torrc: Tor refuses $2" >&2
    exit 1
  fi
}
verify "$torrc" "$torrc"
if grep -q '^#Bridge ' "$torrc"; then
  sed 's/^#Bridge /Bridge /' "$torrc" >"$work/all-bridges"
  verify "$work/all-bridges" "$torrc with every example Bridge line"
fi
echo "verify_torrc: $torrc accepted"
