#!/usr/bin/env bash
# Builds the program, then runs it twice on loopback exactly as Tor would: a
# bridge (server mode, vesper, with a small echo service playing the bridge's
# ORPort) and a client (client mode). The bridge writes the line its operator
# would publish; a SOCKS5 client then sends data, with that line's arguments
# as Tor passes them, through the client's SOCKS5 port, vesper on the wire,
# the bridge and the ORPort, and checks that it all comes back. Everything
# started here is stopped by pid.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VP_BUILD_DIR:-build}
if [ "${VP_SKIP_SETUP:-0}" != 1 ]; then scripts/setup.sh --for demo "$build"; fi
bin="$PWD/$build/vesperproxy"

work=$(mktemp -d /tmp/vesperproxy-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 10 s) for a line starting with $2 in file $1.
wait_for_line() {
  for _ in $(seq 100); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: no '$2' line in $1" >&2
  cat "$1" >&2
  return 1
}

# The bridge's ORPort: an echo service on a free loopback port.
python3 - "$work/orport.addr" <<'PY' &
import socket, sys, threading
ln = socket.socket()
ln.bind(("127.0.0.1", 0))
ln.listen(16)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("%s:%d\n" % ln.getsockname())
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def echo(c):
    with c:
        while True:
            b = c.recv(65536)
            if not b:
                return
            c.sendall(b)
while True:
    c, _ = ln.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/orport.addr" ] && break; sleep 0.1; done
orport=$(cat "$work/orport.addr")

# The bridge, as Tor starts a server transport. Its standard input is a
# pipe whose writing end this script holds, as Tor does: the program ends
# when that end closes.
mkfifo "$work/bridge.in" "$work/client.in"
env -i TOR_PT_MANAGED_TRANSPORT_VER=1 \
  TOR_PT_STATE_LOCATION="$work/bridge-state" \
  TOR_PT_SERVER_TRANSPORTS=vesper \
  TOR_PT_SERVER_BINDADDR=vesper-127.0.0.1:0 \
  TOR_PT_ORPORT="$orport" \
  TOR_PT_EXIT_ON_STDIN_CLOSE=1 \
  "$bin" -enableLogging -logLevel INFO <"$work/bridge.in" >"$work/bridge.out" 2>&1 &
pids+=($!)
exec 7>"$work/bridge.in"
wait_for_line "$work/bridge.out" "SMETHODS DONE"
bridge=$(awk '$1 == "SMETHOD" && $2 == "vesper" {print $3}' "$work/bridge.out")
# The client's arguments, as Tor takes them from the Bridge line and packs
# them into the SOCKS5 username: key=value pairs joined by ';'.
bridge_args=$(awk '$1 == "SMETHOD" && $2 == "vesper" {sub(/^ARGS:/, "", $4); gsub(/,/, ";", $4); print $4}' "$work/bridge.out")

# The client, as Tor starts a client transport.
env -i TOR_PT_MANAGED_TRANSPORT_VER=1 \
  TOR_PT_STATE_LOCATION="$work/client-state" \
  TOR_PT_CLIENT_TRANSPORTS=vesper \
  TOR_PT_EXIT_ON_STDIN_CLOSE=1 \
  "$bin" -enableLogging -logLevel INFO <"$work/client.in" >"$work/client.out" 2>&1 &
pids+=($!)
exec 8>"$work/client.in"
wait_for_line "$work/client.out" "CMETHODS DONE"
socks=$(awk '$1 == "CMETHOD" && $2 == "vesper" {print $4}' "$work/client.out")

echo "== bridge status lines (ORPort echo service on $orport)"
sed 's/^/   /' "$work/bridge.out"
echo "== the bridge line for the operator to publish ($work/bridge-state/vesper_bridgeline.txt)"
sed 's/^/   /' "$work/bridge-state/vesper_bridgeline.txt"
echo "== client status lines"
sed 's/^/   /' "$work/client.out"

# Tor's side of the SOCKS5 exchange (RFC 1928 with RFC 1929 credentials
# carrying transport arguments), then 4 MiB each way through the tunnel.
echo "== sending data: SOCKS5 $socks -> vesper -> bridge $bridge -> ORPort $orport"
echo "   SOCKS5 username (the bridge's arguments): $bridge_args"
status=0
python3 - "$socks" "$bridge" "$bridge_args" <<'PY' || status=$?
import hashlib, os, socket, struct, sys, threading, time
socks_host, socks_port = sys.argv[1].rsplit(":", 1)
br_host, br_port = sys.argv[2].rsplit(":", 1)
s = socket.create_connection((socks_host, int(socks_port)), timeout=10)
def recv_exact(n):
    b = b""
    while len(b) < n:
        part = s.recv(n - len(b))
        if not part:
            raise SystemExit("connection closed after %d of %d bytes" % (len(b), n))
        b += part
    return b
s.sendall(b"\x05\x01\x02")
assert recv_exact(2) == b"\x05\x02", "method not accepted"
# Tor puts the arguments in the username and sends a lone NUL as password.
user, pw = sys.argv[3].encode(), b"\x00"
s.sendall(b"\x01" + bytes([len(user)]) + user + bytes([len(pw)]) + pw)
assert recv_exact(2) == b"\x01\x00", "credentials refused"
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(br_host) + struct.pack(">H", int(br_port)))
reply = recv_exact(10)
print("   SOCKS5 reply: %s (0x%02x)" % ("succeeded" if reply[1] == 0 else "failed", reply[1]))
if reply[1] != 0:
    sys.exit(1)
data = os.urandom(4 << 20)
t0 = time.time()
sender = threading.Thread(target=s.sendall, args=(data,))
sender.start()
echoed = recv_exact(len(data))
sender.join()
dt = time.time() - t0
ok = echoed == data
print("   sent %d bytes, received %d bytes back in %.2f s: %s (sha256 %s)"
      % (len(data), len(echoed), dt, "identical" if ok else "DIFFERENT",
         hashlib.sha256(echoed).hexdigest()[:16]))
s.close()
sys.exit(0 if ok else 1)
PY

# Tor closes the programs' standard input when it stops; both end at once.
exec 7>&- 8>&-
for pid in "${pids[@]:1}"; do wait "$pid" || status=1; done
echo "== client log"
sed 's/^/   /' "$work/client-state/vesperproxy.log"
echo "== bridge log"
sed 's/^/   /' "$work/bridge-state/vesperproxy.log"
[ "$status" = 0 ] && echo "demo: OK" || echo "demo: FAILED"
exit "$status"
