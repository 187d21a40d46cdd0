#!/usr/bin/env bash
# vesper-tunnel's unit templates as systemd reads them: `systemd-analyze
# verify` finds nothing wrong, and `systemd-analyze security` rates each at
# most 2.0 (offline: nothing is loaded or started). The built binary stands
# in for /usr/bin/vesper-tunnel. Exits 77 (skipped) without systemd-analyze.
# Usage: units_test.sh VESPER_TUNNEL UNIT...
set -euo pipefail
binary=$1
shift
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for unit in "$@"; do
  name=$(basename "$unit")
  # An instance of the template, as systemd loads one.
  instance="$scratch/${name/@./@check.}"
  sed "s|/usr/bin/vesper-tunnel|$binary|" "$unit" >"$instance"
  out=$(systemd-analyze verify --man=no "$instance" 2>&1) || true
  if [ -n "$out" ]; then
    printf '%s: systemd-analyze verify:\n%s\n' "$name" "$out" >&2
    exit 1
  fi
  if ! systemd-analyze security --offline=true --threshold=20 "$instance" >"$scratch/security"; then
    cat "$scratch/security" >&2
    echo "$name: exposure above 2.0" >&2
    exit 1
  fi
  echo "$name: $(grep -o 'Overall exposure level.*' "$scratch/security")"
done
