#!/usr/bin/env python3
"""Reset flood against a vesper bridge: RATE connections a second, each sends
100 bytes and resets (SO_LINGER 0), for SECONDS; prints the bridge's open
descriptors every second and at the end.

  bench/reset_flood.py build/vesperproxy [RATE] [SECONDS]
"""
import os, socket, struct, subprocess, sys, tempfile, time

binary = sys.argv[1]
rate = int(sys.argv[2]) if len(sys.argv) > 2 else 200
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20

orport = socket.socket()
orport.bind(("127.0.0.1", 0))
orport.listen(16)
state = tempfile.mkdtemp(prefix="vp-flood-")
env = {
    "TOR_PT_MANAGED_TRANSPORT_VER": "1",
    "TOR_PT_SERVER_TRANSPORTS": "vesper",
    "TOR_PT_SERVER_BINDADDR": "vesper-127.0.0.1:0",
    "TOR_PT_ORPORT": "127.0.0.1:%d" % orport.getsockname()[1],
    "TOR_PT_STATE_LOCATION": state,
}
p = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
addr = None
for line in p.stdout:
    line = line.decode()
    if line.startswith("SMETHOD vesper "):
        host, port = line.split()[2].rsplit(":", 1)
        addr = (host, int(port))
    if line.startswith("SMETHODS DONE"):
        break
fds = lambda: len(os.listdir("/proc/%d/fd" % p.pid))
print("baseline descriptors:", fds())
junk = b"\x5a" * 100
start = time.monotonic()
sent = 0
next_report = 1.0
while time.monotonic() - start < seconds:
    due = int((time.monotonic() - start) * rate)
    while sent < due:
        s = socket.create_connection(addr)
        s.sendall(junk)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        sent += 1
    if time.monotonic() - start >= next_report:
        print("t=%2ds resets=%5d descriptors=%d" % (next_report, sent, fds()))
        next_report += 1
    time.sleep(0.002)
time.sleep(0.5)
print("after %d resets in %d s, 0.5 s later: descriptors=%d" % (sent, seconds, fds()))
p.kill()
p.wait()
