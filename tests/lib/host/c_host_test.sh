#!/usr/bin/env bash
# Installs libvesperproxy from a build into a scratch prefix, builds the C
# host (host.c, C99, found through pkg-config, linked with -Wl,-z,defs; and
# once against the static archive), checks that the shared library exports
# only vp_*, and carries 1 MiB through the host's client and bridge to an
# echoing ORPort.
# With "tor" as a third argument the same host runs against real Tor on the
# private network of tests/tor/testnet.py instead, and 1 MiB is fetched
# through it.
# Usage: c_host_test.sh BUILD_DIR SOURCE_DIR [tor]
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --component dev --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name vesperproxy.pc)
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH=$(dirname "$pc")
for f in include/vesperproxy/vesperproxy.h; do test -f "$work/prefix/$f"; done
test -f "$libdir/libvesperproxy.a"
test -L "$libdir/libvesperproxy.so"

soname=$(objdump -p "$libdir/libvesperproxy.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libvesperproxy.so.0 ] || { echo "SONAME is '$soname'"; exit 1; }
others=$(nm -D --defined-only "$libdir/libvesperproxy.so" | awk '{print $NF}' | grep -v '^vp_' || true)
[ -z "$others" ] || { echo "exported beyond vp_*:"; echo "$others" | head -20; exit 1; }
nm -D --defined-only "$libdir/libvesperproxy.so" | grep -q ' vp_client_start$'

cc=${CC:-cc}
# shellcheck disable=SC2046
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags vesperproxy) \
  "$src/tests/lib/host/host.c" -o "$work/host" $(pkg-config --libs vesperproxy) \
  -Wl,-z,defs -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046
"$cc" -std=c99 "$src/tests/lib/host/host.c" -o "$work/host-static" -I"$work/prefix/include" \
  "$libdir/libvesperproxy.a" $(pkg-config --static --libs-only-l --libs-only-other vesperproxy | sed 's/-lvesperproxy//')

if [ "${3:-}" = tor ]; then
  python3 "$src/tests/tor/testnet.py" --host "$work/host" --transport vesper
  exit
fi

python3 - "$work/host" "$work" <<'PY'
import socket, struct, subprocess, sys, threading, os

host, work = sys.argv[1], sys.argv[2]
echo = socket.create_server(("127.0.0.1", 0))
def serve():
    while True:
        try:
            c, _ = echo.accept()
        except OSError:
            return
        def pump(c=c):
            while (b := c.recv(65536)):
                c.sendall(b)
            c.close()
        threading.Thread(target=pump, daemon=True).start()
threading.Thread(target=serve, daemon=True).start()

p = subprocess.Popen([host, work + "/state", "127.0.0.1:%d" % echo.getsockname()[1]],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    plugin = p.stdout.readline().split()
    bridge = p.stdout.readline().split()
    assert plugin[:3] == ["ClientTransportPlugin", "vesper", "socks5"], plugin
    assert bridge[:2] == ["Bridge", "vesper"] and bridge[3].startswith("cert="), bridge
    socks_host, socks_port = plugin[3].rsplit(":", 1)
    bridge_host, bridge_port = bridge[2].rsplit(":", 1)
    args = ";".join(bridge[3:]).encode()
    s = socket.create_connection((socks_host, int(socks_port)), timeout=20)
    s.sendall(b"\x05\x01\x02")
    assert s.recv(2) == b"\x05\x02"
    s.sendall(b"\x01" + bytes([len(args)]) + args + b"\x01\x00")
    assert s.recv(2) == b"\x01\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(bridge_host) + struct.pack(">H", int(bridge_port)))
    reply = b""
    while len(reply) < 10:
        reply += s.recv(10 - len(reply))
    assert reply[1] == 0, reply
    payload = os.urandom(1 << 20)
    threading.Thread(target=s.sendall, args=(payload,), daemon=True).start()
    got = bytearray()
    while len(got) < len(payload):
        b = s.recv(65536)
        assert b, "stream ended after %d bytes" % len(got)
        got += b
    assert bytes(got) == payload
    s.close()
    p.stdin.close()
    assert p.wait(timeout=20) == 0
    print("c host: 1 MiB through the client and bridge of one process")
finally:
    if p.poll() is None:
        p.kill()
        p.wait()
PY
