#!/usr/bin/env bash
# Makes the Debian package from an existing build directory and checks it:
# lintian (errors fail), installation with dpkg, the manual pages, the
# conffiles, the vesper-tunnel units (systemd-analyze verify and security; a
# start where systemd runs), one run of a private Tor network on loopback
# with the installed /usr/bin/vesperproxy as the bridge's and the client's
# transport, and removal (purge), which happens on every way out. The
# library's packages (scripts/package-lib.sh), which lie beside the
# program's, are checked first: lintian, their contents, and a C program
# built and run against them.
# Usage, as root after scripts/setup.sh --for ci:
#   scripts/package.sh [build-dir]         makes the package of the build and checks it
#   scripts/package.sh --deb FILE          checks a package made already (a release's),
#                                          and the library's beside it
# The build must have made the library (vesperproxy_shared, vesperproxy_static).
#
# The package is for the architecture the build was made for: a cross build
# (cmake/toolchains/, e.g. build-arm64 from scripts/cross/test-arm.sh) gives
# vesperproxy_<version>_arm64.deb or _armhf.deb. Such a package is not
# installed here: it is checked with lintian, its contents are listed against
# the native package's rules, and both programs are taken out of it and run
# under qemu-user (-version).
set -euo pipefail
cd "$(dirname "$0")/.."
deb=""
if [ "${1:-}" = --deb ]; then
  deb=$(realpath "${2:?"package: --deb needs a file"}")
  shift 2
fi
build=${1:-build}
# How long to wait for another package tool (apt, unattended-upgrades) to
# let go of dpkg's lock.
lock_wait=${VP_DPKG_LOCK_WAIT:-300}

if [ -z "$deb" ]; then
  rm -f "$build"/vesperproxy_*.deb "$build"/libvesperproxy0_*.deb "$build"/libvesperproxy-dev_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(ls "$build"/vesperproxy_*.deb)
  scripts/package-lib.sh "$build" "$build" >/dev/null
fi
echo "package: $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb -f "$deb" Version Depends Installed-Size | sed 's/^/package:   /'

# Errors fail; warnings and notes are shown.
lintian --fail-on error "$deb"

arch=$(dpkg-deb -f "$deb" Architecture)

# The library's packages, beside the program's (scripts/package-lib.sh):
# lintian, their contents, and a C program built against them as pkg-config
# finds them unpacked in a scratch root (the .pc file is relocatable), once
# with the shared library and once with the static archive, and run.
check_library() (
  version=$(dpkg-deb -f "$deb" Version)
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  lib_debs=()
  for name in libvesperproxy0 libvesperproxy-dev; do
    lib_deb=$(dirname "$deb")/${name}_${version}_$arch.deb
    [ -f "$lib_deb" ] || { echo "package: $lib_deb missing beside $deb" >&2; exit 1; }
    echo "package: $lib_deb ($(stat -c %s "$lib_deb") bytes)"
    dpkg-deb -f "$lib_deb" Depends | sed 's/^/package:   Depends: /'
    dpkg-deb -c "$lib_deb" |
      awk '{ line = $1 " " $3; for (i = 6; i <= NF; i++) line = line " " $i; print "package:   " line }'
    dpkg-deb -x "$lib_deb" "$root/files"
    lib_debs+=("$lib_deb")
  done
  lintian --fail-on error "${lib_debs[@]}"
  lib=$root/files/usr/lib
  for f in include/vesperproxy/vesperproxy.h lib/libvesperproxy.so lib/libvesperproxy.so.0 \
    lib/libvesperproxy.a lib/pkgconfig/vesperproxy.pc; do
    [ -e "$root/files/usr/$f" ] ||
      { echo "package: /usr/$f missing from the library's packages" >&2; exit 1; }
  done
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    echo "package: $(file -b -L "$lib/libvesperproxy.so.0" | cut -d, -f1-2)"
    exit 0
  fi
  printf '%s\n' '#include <stdio.h>' '#include <vesperproxy/vesperproxy.h>' \
    'int main(void) {' '  vp_config *cfg = vp_config_new();' \
    '  int bad = vp_config_set(cfg, "no_such_key", "1");' \
    '  printf("%s, %s\n", vp_version(), vp_strerror(bad));' \
    '  vp_config_free(cfg);' '  return bad == 0;' '}' >"$root/host.c"
  export PKG_CONFIG_PATH=$lib/pkgconfig
  # shellcheck disable=SC2046 # pkg-config's words
  cc -std=c99 -Wall -Werror -Wl,-z,defs $(pkg-config --cflags vesperproxy) "$root/host.c" \
    -o "$root/host-shared" $(pkg-config --libs vesperproxy)
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror $(pkg-config --cflags vesperproxy) "$root/host.c" -o "$root/host-static" \
    $(pkg-config --static --libs vesperproxy | sed 's/-lvesperproxy /-l:libvesperproxy.a /')
  if readelf -d "$root/host-static" | grep -q 'libvesperproxy'; then
    echo "package: the host linked with the static archive needs the shared library" >&2
    exit 1
  fi
  echo "package: C host on the shared library: $(LD_LIBRARY_PATH=$lib "$root/host-shared")"
  echo "package: C host on the static archive: $("$root/host-static")"
)
check_library
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  declare -A qemu_of=([arm64]=qemu-aarch64-static [armhf]=qemu-arm-static [s390x]=qemu-s390x-static)
  qemu=${qemu_of[$arch]:?"package: no emulator known for $arch"}
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  dpkg-deb -x "$deb" "$scratch"
  for f in usr/bin/vesperproxy usr/bin/vesper-tunnel usr/share/man/man1/vesperproxy.1.gz \
    lib/systemd/system/vesper-tunnel-server@.service etc/vesper-tunnel/server.json.example; do
    [ -e "$scratch/$f" ] || { echo "package: /$f missing from the $arch package" >&2; exit 1; }
  done
  echo "package: $(file -b "$scratch/usr/bin/vesperproxy" | cut -d, -f1-2)"
  "$qemu" "$scratch/usr/bin/vesperproxy" -version
  "$qemu" "$scratch/usr/bin/vesper-tunnel" --version
  echo "package: OK ($arch, run under $qemu)"
  exit 0
fi

# dpkg fails at once while another tool holds its lock: retry until it is
# free, for at most $lock_wait seconds. Any other failure is final.
dpkg_waiting() {
  local deadline=$((SECONDS + lock_wait)) out
  while :; do
    if out=$(dpkg "$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if ! grep -qi 'lock.*by another process\|database is locked' <<<"$out" ||
      [ "$SECONDS" -ge "$deadline" ]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    echo "package: dpkg is locked by another package tool; waiting (at most ${lock_wait} s)" >&2
    sleep 2
  done
}

if dpkg-query -W -f='${Status}' vesperproxy 2>/dev/null | grep -q 'install ok installed'; then
  echo "package: vesperproxy is already installed here; not replacing it" >&2
  exit 1
fi

instance=vp-package-check
instance_config=/etc/vesper-tunnel/$instance.json
scratch=$(mktemp -d)
tunnel_pid=""
cleanup() {
  local status=$?
  [ -z "$tunnel_pid" ] || kill "$tunnel_pid" 2>/dev/null || true
  if [ -d /run/systemd/system ]; then
    systemctl stop "vesper-tunnel-server@$instance.service" >/dev/null 2>&1 || true
  fi
  rm -f "$instance_config"
  rm -rf "$scratch"
  if dpkg-query -W -f='${Status}' vesperproxy 2>/dev/null | grep -q 'ok installed\|config-files'; then
    if ! dpkg_waiting --purge vesperproxy >/dev/null; then
      echo "package: purging vesperproxy failed; remove it by hand: dpkg --purge vesperproxy" >&2
      status=1
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
dpkg_waiting -i "$deb"

/usr/bin/vesperproxy -version
/usr/bin/vesper-tunnel --version
man -P cat vesperproxy | grep -q "managed pluggable transport for Tor"
man -P cat vesper-tunnel | grep -q "vesper-tunnel-server@ssh"
for f in /etc/vesper-tunnel/server.json.example /etc/vesper-tunnel/client.json.example \
  /etc/logrotate.d/vesper-tunnel; do
  dpkg-query -W -f='${Conffiles}\n' vesperproxy | grep -q " $f " ||
    { echo "package: $f is not a conffile" >&2; exit 1; }
done
for f in operator-guide.md.gz metrics-and-messages.md.gz cluster.md.gz; do
  [ -f "/usr/share/doc/vesperproxy/$f" ] || { echo "package: $f not installed" >&2; exit 1; }
done

# One instance, as the operator writes it: the example with a free port.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed "s/\"0.0.0.0:8443\"/\"127.0.0.1:$port\"/" /etc/vesper-tunnel/server.json.example >"$instance_config"
for side in server client; do
  unit=/lib/systemd/system/vesper-tunnel-$side@.service
  # The template under an instance name, as systemd loads it.
  cp "$unit" "$scratch/vesper-tunnel-$side@$instance.service"
  systemd-analyze verify "$scratch/vesper-tunnel-$side@$instance.service"
  systemd-analyze security --offline=true --threshold=20 \
    "$scratch/vesper-tunnel-$side@$instance.service" >"$scratch/security-$side.txt"
  echo "package: vesper-tunnel-$side@.service:" \
    "$(grep -o 'Overall exposure level.*' "$scratch/security-$side.txt")"
done

if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl start "vesper-tunnel-server@$instance.service"
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$port") ||
    { journalctl -u "vesper-tunnel-server@$instance" --no-pager >&2; exit 1; }
  state_mode=$(stat -c %a "/var/lib/private/vesper-tunnel/$instance")
  [ "$state_mode" = 700 ] || { echo "package: state directory mode $state_mode" >&2; exit 1; }
  systemctl stop "vesper-tunnel-server@$instance.service"
  echo "package: vesper-tunnel-server@$instance started, served and stopped"
else
  # No systemd here: the unit's command line, by hand.
  /usr/bin/vesper-tunnel server --config "$instance_config" --state "$scratch/state" \
    >"$scratch/tunnel.out" 2>&1 &
  tunnel_pid=$!
  for _ in $(seq 50); do
    grep -q "listening on" "$scratch/tunnel.out" && break
    sleep 0.1
  done
  grep -q "listening on 127.0.0.1:$port" "$scratch/tunnel.out" ||
    { cat "$scratch/tunnel.out" >&2; exit 1; }
  kill "$tunnel_pid"
  wait "$tunnel_pid" || true
  tunnel_pid=""
  /usr/bin/vesper-tunnel server --config "$instance_config" --state "$scratch/state" --print-args |
    grep -q '^cert='
  echo "package: systemd is not running here: units verified, the unit's command run by hand"
fi
rm -f "$instance_config"

python3 tests/tor/testnet.py --pt /usr/bin/vesperproxy --transport vesper
dpkg_waiting --purge vesperproxy >/dev/null
for f in /usr/bin/vesperproxy /usr/bin/vesper-tunnel /etc/vesper-tunnel \
  /lib/systemd/system/vesper-tunnel-server@.service /etc/logrotate.d/vesper-tunnel; do
  if [ -e "$f" ]; then
    echo "package: $f left behind by purge" >&2
    exit 1
  fi
done
echo "package: OK"
