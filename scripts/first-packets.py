#!/usr/bin/env python3
"""Records the first packet of each transport, from the real program, and
applies the published exemption rules of a censor that blocks connections
whose first packet looks fully encrypted.

The rules (Wu et al., "How the Great Firewall of China Detects and Blocks
Fully Encrypted Traffic", USENIX Security 2023): a connection is exempt, and
passes, when its first payload has

  Ex1  an average of at most 3.4 or at least 4.6 set bits per byte,
  Ex2  its first 6 bytes printable ASCII (0x20..0x7e),
  Ex3  more than half of its bytes printable,
  Ex4  a run of more than 20 printable bytes, or
  Ex5  the start of a TLS record ([16-17] 03 [00-09]) or of an HTTP request
       ("GET ", "PUT ", "POST ", "HEAD ").

Every other connection was blocked with a fixed probability.

The client is started exactly as Tor starts a managed transport, and each
first packet is what a loopback listener of this script receives first on a
connection the client opened for one SOCKS5 request. The bridge's first
reply is recorded by a relay of this script between the client and a real
bridge (vesper, brume and nimbus have bridges). Everything listens on
127.0.0.1 and every process started here is stopped by pid.

  scripts/first-packets.py --bin build/vesperproxy [--count N] [--prefix HEX]
  scripts/first-packets.py --bin build/vesperproxy --presets [--count N] [--check]

--presets measures vesper with each documented prefix; --check exits 1 unless
every first client packet of every preset was exempt (and skips the bridges'
replies, which the rules do not judge).
"""

import argparse
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

LOOP = "127.0.0.1"

# The presets of the operator guide: name, hex, what it is.
PRESETS = [
    ("tls", "1603010200010001fc0303", "a TLS 1.2/1.3 ClientHello's record and handshake headers"),
    ("http", "474554202f20485454502f312e310d0a", "the request line \"GET / HTTP/1.1\\r\\n\""),
    ("printable", "54686520717569636b2062726f776e20666f78206a756d7073",
     "25 printable bytes (\"The quick brown fox jumps\")"),
]

# A motley password and a vesper certificate of no real bridge: the client
# sends its first packet whatever the far end turns out to be.
MOTLEY_PASSWORD = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"


def printable(b):
    return 0x20 <= b <= 0x7E


def rules(p):
    """The exemption rules that the payload `p` meets, as a set of names."""
    met = set()
    if not p:
        return met
    bits = sum(bin(b).count("1") for b in p) / len(p)
    if bits <= 3.4 or bits >= 4.6:
        met.add("Ex1")
    if len(p) >= 6 and all(printable(b) for b in p[:6]):
        met.add("Ex2")
    if sum(1 for b in p if printable(b)) * 2 > len(p):
        met.add("Ex3")
    run = best = 0
    for b in p:
        run = run + 1 if printable(b) else 0
        best = max(best, run)
    if best > 20:
        met.add("Ex4")
    if (len(p) >= 3 and p[0] in (0x16, 0x17) and p[1] == 0x03 and p[2] <= 0x09) or any(
            p.startswith(m) for m in (b"GET ", b"PUT ", b"POST ", b"HEAD ")):
        met.add("Ex5")
    return met


class Proc:
    """A transport process started as Tor starts one; its status lines are
    read until the last line of its set-up."""

    def __init__(self, binary, env, done):
        self.work = tempfile.mkdtemp(prefix="vp-first-packets.")
        full = {"TOR_PT_MANAGED_TRANSPORT_VER": "1", "TOR_PT_STATE_LOCATION": self.work,
                "TOR_PT_EXIT_ON_STDIN_CLOSE": "1", "PATH": os.environ.get("PATH", "")}
        full.update(env)
        self.p = subprocess.Popen([binary], env=full, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.p.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip("\n"))
            if line.startswith(done):
                return
        self.stop()
        raise SystemExit(f"first-packets: no '{done}' from {binary}: {self.lines}")

    def method(self, kind, name):
        """(address, {arg: value}) of the CMETHOD or SMETHOD line for `name`."""
        for line in self.lines:
            f = line.split(" ")
            if len(f) >= 3 and f[0] == kind and f[1] == name:
                args = {}
                for part in f:
                    if part.startswith("ARGS:"):
                        for kv in filter(None, part[5:].split(",")):
                            k, _, v = kv.partition("=")
                            args[k] = v
                addr = f[3] if kind == "CMETHOD" else f[2]
                return addr, args
        raise SystemExit(f"first-packets: no {kind} line for {name}: {self.lines}")

    def stop(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


class Capture:
    """The first TCP segment with a payload of each connection to or from a
    port, as it crossed the loopback interface (an AF_PACKET socket, which
    needs root). Reading the stream instead would join writes that arrive
    together: a client whose handshake leaves in two writes would be taken
    for one that sends them in one."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        # Every packet on loopback comes here, those of other tests running
        # beside this one too, and this thread reads them one at a time: a
        # small buffer drops some while the machine is busy, and a dropped
        # first segment would count as a connection not measured.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.watch = {}  # port -> ("dst" | "src", {peer port: payload}, lock)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def follow(self, port, side):
        firsts = {}
        self.watch[port] = (side, firsts)
        return firsts

    @staticmethod
    def first(firsts, peer, read):
        """The captured first segment of the connection with `peer` (its
        packets may still be on their way to the capture), or, without a
        capture (`firsts` None), what the stream's first read gave."""
        if firsts is None:
            return read
        deadline = time.monotonic() + 2
        while peer not in firsts and time.monotonic() < deadline:
            time.sleep(0.01)
        return firsts.get(peer, b"")

    def run(self):
        while self.running:
            try:
                frame = self.sock.recv(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            ihl = (ip[0] & 0x0F) * 4
            if ip[9] != 6:
                continue
            total = struct.unpack(">H", ip[2:4])[0]
            tcp = ip[ihl:total]
            sport, dport = struct.unpack(">HH", tcp[:4])
            payload = tcp[(tcp[12] >> 4) * 4:]
            if not payload:
                continue
            for port, peer in ((dport, sport), (sport, dport)):
                w = self.watch.get(port)
                if w and (w[0] == "dst") == (port == dport):
                    w[1].setdefault(peer, bytes(payload))

    def close(self):
        self.running = False
        self.sock.close()


CAPTURE = None


def listen():
    ln = socket.socket()
    ln.bind((LOOP, 0))
    ln.listen(256)
    return ln


def serve(ln, handler):
    def loop():
        while True:
            try:
                c, _ = ln.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def first_read(sock, limit=10.0):
    try:
        sock.settimeout(limit)
        return sock.recv(65536)
    except OSError:
        return b""


def socks_connect(socks_addr, target, args):
    """Tor's SOCKS5 request with the bridge arguments in the credentials;
    the socket once the request is sent (its reply is not awaited)."""
    host, port = socks_addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    user = args.encode()
    if user:
        pw = b"\0"
        if len(user) > 255:
            user, pw = user[:255], user[255:]
        s.sendall(b"\x05\x01\x02")
        if s.recv(2) != b"\x05\x02":
            raise OSError("no username/password method")
        s.sendall(bytes([1, len(user)]) + user + bytes([len(pw)]) + pw)
        if s.recv(2) != b"\x01\x00":
            raise OSError("credentials refused")
    else:
        s.sendall(b"\x05\x01\x00")
        s.recv(2)
    thost, tport = target.rsplit(":", 1)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(thost) + struct.pack(">H", int(tport)))
    return s


def collect(count, open_one, results, lock):
    """Opens connections (at most 16 at a time) until `count` payloads are in
    `results`, or 4 * count attempts have been made."""
    attempts = [0]

    def worker():
        while True:
            with lock:
                if len(results) >= count or attempts[0] >= 4 * count:
                    return
                attempts[0] += 1
            try:
                open_one()
            except OSError:
                pass

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results[:count]


def client_first_packets(binary, transport, args, count):
    """The first packets of `count` connections of the client of `transport`."""
    results, lock = [], threading.Lock()
    ln = listen()
    target = "%s:%d" % ln.getsockname()
    got = threading.Semaphore(0)
    firsts = CAPTURE.follow(ln.getsockname()[1], "dst") if CAPTURE else None

    def record(c):
        with c:
            peer = c.getpeername()[1]
            data = Capture.first(firsts, peer, first_read(c))
            if data:
                with lock:
                    results.append(data)
        got.release()

    serve(ln, record)
    if transport == "courier_lite":
        args = f"url=http://{target}/"
    client = Proc(binary, {"TOR_PT_CLIENT_TRANSPORTS": transport}, "CMETHODS DONE")
    try:
        socks, _ = client.method("CMETHOD", transport)

        def one():
            s = socks_connect(socks, target, args)
            with s:
                if transport == "courier_lite":
                    # The session opens its first request once there is data.
                    s.settimeout(10)
                    if s.recv(10)[:2] == b"\x05\x00":
                        s.sendall(b"hello")
                got.acquire(timeout=10)

        return collect(count, one, results, lock)
    finally:
        client.stop()
        ln.close()


def bridge_first_replies(binary, transport, options, count):
    """The bridge's first reply on `count` connections from the real client."""
    results, lock = [], threading.Lock()
    orport = listen()
    serve(orport, lambda c: (first_read(c, 30), c.close()))
    env = {"TOR_PT_SERVER_TRANSPORTS": transport,
           "TOR_PT_SERVER_BINDADDR": f"{transport}-{LOOP}:0",
           "TOR_PT_ORPORT": "%s:%d" % orport.getsockname()}
    if options:
        env["TOR_PT_SERVER_TRANSPORT_OPTIONS"] = options
    bridge = Proc(binary, env, "SMETHODS DONE")
    client = Proc(binary, {"TOR_PT_CLIENT_TRANSPORTS": transport}, "CMETHODS DONE")
    relay = listen()
    try:
        baddr, bargs = bridge.method("SMETHOD", transport)
        socks, _ = client.method("CMETHOD", transport)
        bport_num = int(baddr.rsplit(":", 1)[1])
        firsts = CAPTURE.follow(bport_num, "src") if CAPTURE else None
        args = ";".join(f"{k}={v}" for k, v in bargs.items())
        bhost, bport = baddr.rsplit(":", 1)

        def relay_one(c):
            with c, socket.create_connection((bhost, int(bport)), timeout=10) as b:
                mine = b.getsockname()[1]
                stop = threading.Event()

                def forward():
                    # The client's handshake may take more than one write.
                    while not stop.is_set():
                        data = first_read(c, 0.5)
                        if not data:
                            return
                        try:
                            b.sendall(data)
                        except OSError:
                            return
                threading.Thread(target=forward, daemon=True).start()
                reply = first_read(b)
                stop.set()
                if reply:
                    reply = Capture.first(firsts, mine, reply)
                if reply:
                    with lock:
                        results.append(reply)

        serve(relay, relay_one)
        target = "%s:%d" % relay.getsockname()

        def one():
            with socks_connect(socks, target, args) as s:
                s.settimeout(10)
                s.recv(10)  # the SOCKS reply comes once the handshake is done

        return collect(count, one, results, lock)
    finally:
        client.stop()
        bridge.stop()
        relay.close()
        orport.close()


def row(name, packets):
    by_rule = {r: 0 for r in ("Ex1", "Ex2", "Ex3", "Ex4", "Ex5")}
    exempt = 0
    for p in packets:
        met = rules(p)
        exempt += bool(met)
        for r in met:
            by_rule[r] += 1
    n = len(packets)
    cells = " | ".join(str(by_rule[r]) for r in by_rule)
    return exempt, n, f"| {name} | {n} | {n - exempt} | {exempt} | {cells} |"


HEADER = ("| first packet of | recorded | not exempt | exempt | Ex1 | Ex2 | Ex3 | Ex4 | Ex5 |\n"
          "|---|---|---|---|---|---|---|---|---|")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="the vesperproxy binary")
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--prefix", default="", help="a vesper prefix (hex) for the bridge and client")
    ap.add_argument("--presets", action="store_true", help="vesper with each documented prefix")
    ap.add_argument("--check", action="store_true",
                    help="exit 1 unless every preset's first client packets were all exempt")
    a = ap.parse_args()
    binary = os.path.abspath(a.bin)
    global CAPTURE
    try:
        CAPTURE = Capture()
    except (PermissionError, OSError):
        print("first-packets: not root: each first packet is the first read of the stream, which "
              "joins writes that arrive together", file=sys.stderr)
    cert = "A" * 70  # 52 bytes of zeros, base64 without its padding
    print(HEADER)
    failed = False
    if a.presets:
        for name, hexval, _ in PRESETS:
            args = f"cert={cert};iat-mode=0;prefix={hexval}"
            exempt, n, line = row(f"vesper client, prefix {name}",
                                  client_first_packets(binary, "vesper", args, a.count))
            print(line, flush=True)
            failed |= n < a.count or exempt < n
            if a.check:
                continue  # only the client's first packet is judged
            _, _, line = row(f"vesper bridge, prefix {name}",
                             bridge_first_replies(binary, "vesper", f"vesper:prefix={hexval}",
                                                  a.count))
            print(line, flush=True)
        return 1 if a.check and failed else 0

    vesper_args = f"cert={cert};iat-mode=0" + (f";prefix={a.prefix}" if a.prefix else "")
    clients = [("vesper", vesper_args), ("brume", ""), ("nimbus", ""),
               ("motley", f"password={MOTLEY_PASSWORD}"), ("courier_lite", "")]
    for transport, args in clients:
        _, _, line = row(f"{transport} client", client_first_packets(binary, transport, args,
                                                                     a.count))
        print(line, flush=True)
    for transport in ("vesper", "brume", "nimbus"):
        options = f"vesper:prefix={a.prefix}" if transport == "vesper" and a.prefix else ""
        _, _, line = row(f"{transport} bridge", bridge_first_replies(binary, transport, options,
                                                                     a.count))
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    random.seed()
    sys.exit(main())
