#!/usr/bin/env python3
"""A private Tor network on loopback, with the program as the bridges' and
the clients' managed transport.

Three directory authorities (also exits) and two relays carry one or more
runs; each run is a bridge whose ServerTransportPlugin is the program and a
client with UseBridges and a ClientTransportPlugin. Building the network and
waiting for its first consensus is most of a run's time, so the runs share
one network and go at the same time once it is up. Each run waits for its
client's "Bootstrapped 100%", fetches a 1 MiB file from a loopback HTTP
server through the client's SocksPort, compares it, then stops its client
and its bridge and checks that their transport processes went away as they
should.

  testnet.py --pt PROGRAM --transport T [run options]   one run
  testnet.py --pt PROGRAM --run "NAME --transport T [run options]" ...
  testnet.py --host PROGRAM     a program that embeds the library runs the
                                vesper client and bridge in its own process

Exit status 0 when every run passed. On failure the work directory (all
torrc files and logs) is kept and its path printed.
"""

import argparse
import fcntl
import hashlib
import http.server
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

LOOP = "127.0.0.1"


class Failure(Exception):
    pass


def log(msg):
    print(f"[testnet {time.strftime('%H:%M:%S')}] {msg}", flush=True)


PORT_LOCKS = os.path.join(tempfile.gettempdir(), "vesperproxy-testnet-ports")
BLOCK_BASE, BLOCK_TOP = 12000, 32000  # below the ephemeral range, where Tor's own connections land


def free_block(count):
    """A block of `count` free ports below the ephemeral range, held for the
    life of this process. Runs started at the same moment would otherwise
    pick the same free ports during the seconds before their tors bind them:
    each block has a lock file, and a run keeps its block's lock open."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    blocks = list(range((BLOCK_TOP - BLOCK_BASE) // count))
    random.Random(os.getpid() ^ int(time.time() * 1000)).shuffle(blocks)
    for k in blocks[:400]:
        fd = os.open(os.path.join(PORT_LOCKS, f"{k}.lock"), os.O_CREAT | os.O_RDWR, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        base = BLOCK_BASE + k * count
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((LOOP, p))
                socks.append(s)
            free_block.held = fd  # released when the process ends
            return list(range(base, base + count))
        except OSError:
            os.close(fd)
        finally:
            for s in socks:
                s.close()
    raise Failure("no free port block")


def wait_for(what, cond, limit, procs=()):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return
        for p in procs:
            p.check()
        time.sleep(0.2)
    raise Failure(f"timed out after {limit} s waiting for {what}")


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Tor:
    def __init__(self, net, name, lines, env=None):
        self.net, self.name = net, name
        self.env = env
        self.dir = os.path.join(net.work, name)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.torrc = os.path.join(self.dir, "torrc")
        self.log = os.path.join(self.dir, "notice.log")
        self.lines = lines
        self.proc = None

    def write_torrc(self):
        common = [
            "TestingTorNetwork 1",
            f"DataDirectory {self.dir}",
            "RunAsDaemon 0",
            "SafeLogging 0",
            f"Log notice file {self.log}",
            f"Log info file {os.path.join(self.dir, 'info.log')}",
            "ShutdownWaitLength 0",
            "ControlPort 0",
            f"OutboundBindAddressOR {LOOP}",
            f"OutboundBindAddressExit {LOOP}",
        ] + self.net.dir_authority_lines
        with open(self.torrc, "w") as f:
            f.write("\n".join(common + self.lines) + "\n")

    def start(self):
        self.write_torrc()
        out = open(os.path.join(self.dir, "stdout.log"), "w")
        self.proc = subprocess.Popen(
            ["tor", "-f", self.torrc], cwd=self.dir, stdout=out, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, env={**os.environ, **(self.env or {})})
        self.net.started.append(self)

    def check(self):
        if self.proc and self.proc.poll() is not None and not getattr(self, "stopping", False):
            raise Failure(f"tor {self.name} exited with status {self.proc.returncode}")
        text = read(self.log)
        m = re.search(r"Managed proxy .* terminated with status code (\d+)", text)
        if m:
            raise Failure(f"{self.name}: the transport process died: {m.group(0)}")

    def logged(self, pattern):
        return re.search(pattern, read(self.log)) is not None

    def pt_children(self):
        """Pids of the transport processes this tor started."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
                ppid = int(stat.rsplit(")", 1)[1].split()[1])
                if ppid == self.proc.pid:
                    pids.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
        return pids


def gone(pid):
    """True once the process has exited (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X")
    except OSError:
        return True


class Network:
    """The authorities and relays, the HTTP server the runs fetch from, and
    every process started, for the one stop at the end."""

    def __init__(self, args, runs):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="testnet-")
        os.chmod(self.work, 0o755)
        # 8 for the authorities, relays and HTTP server; 5 for each run.
        self.ports = iter(free_block(8 + 5 * len(runs)))
        self.port_lock = threading.Lock()
        self.started = []
        self.helpers = []
        self.dir_authority_lines = []
        with open(os.path.join(self.work, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")

    def port(self):
        with self.port_lock:
            return next(self.ports)

    def relay_lines(self, orport):
        return [
            f"Address {LOOP}", f"ORPort {LOOP}:{orport}", "SocksPort 0", "AssumeReachable 1",
            "ContactInfo testnet@localhost",
            f"ServerDNSResolvConfFile {os.path.join(self.work, 'resolv.conf')}",
            "ServerDNSDetectHijacking 0", "ServerDNSAllowBrokenConfig 1",
        ]

    def fingerprint(self, name, orport):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o700)
        mini = os.path.join(d, "fp-torrc")
        with open(mini, "w") as f:
            f.write(f"DataDirectory {d}\nORPort {LOOP}:{orport}\nAddress {LOOP}\nNickname {name}\n")
        return subprocess.Popen(["tor", "--list-fingerprint", "-f", mini], cwd=d,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def build(self, runs):
        exit_lines = ["ExitRelay 1", "ExitPolicy accept *:*"]
        self.auths = []
        jobs = []
        for i in range(3):
            name, orp, dirp = f"a{i}", self.port(), self.port()
            d = os.path.join(self.work, name, "keys")
            os.makedirs(d, exist_ok=True)
            jobs.append(subprocess.Popen(
                f"echo | tor-gencert --create-identity-key -m 12 -a {LOOP}:{dirp} "
                f"-i {d}/authority_identity_key -s {d}/authority_signing_key "
                f"-c {d}/authority_certificate --passphrase-fd 0",
                shell=True, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            jobs.append(self.fingerprint(name, orp))
            self.auths.append((name, orp, dirp))
        self.relays = [(f"r{i}", self.port()) for i in range(2)]
        for name, orp in self.relays:
            jobs.append(self.fingerprint(name, orp))
        for run in runs:
            run.bridge_or = self.port()
            jobs.append(self.fingerprint(run.bridge_name, run.bridge_or))
        for j in jobs:
            if j.wait(timeout=60) != 0:
                raise Failure("key generation failed")

        for name, orp, dirp in self.auths:
            cert = read(os.path.join(self.work, name, "keys", "authority_certificate"))
            v3 = re.search(r"^fingerprint (\S+)", cert, re.M).group(1)
            fp = self.fp(name)
            self.dir_authority_lines.append(
                f"DirAuthority {name} orport={orp} no-v2 v3ident={v3} {LOOP}:{dirp} {fp}")

        self.nodes = []
        for name, orp, dirp in self.auths:
            self.nodes.append(Tor(self, name, self.relay_lines(orp) + [
                f"Nickname {name}", f"DirPort {LOOP}:{dirp}", "AuthoritativeDirectory 1",
                "V3AuthoritativeDirectory 1", "V3AuthVotingInterval 10", "V3AuthVoteDelay 2",
                "V3AuthDistDelay 2", "TestingV3AuthInitialVotingInterval 10",
                "TestingV3AuthInitialVoteDelay 2", "TestingV3AuthInitialDistDelay 2",
                "TestingDirAuthVoteExit *", "TestingDirAuthVoteGuard *",
                "TestingDirAuthVoteHSDir *"] + exit_lines))
        for i, (name, orp) in enumerate(self.relays):
            policy = exit_lines if i == 0 else ["ExitRelay 0", "ExitPolicy reject *:*"]
            self.nodes.append(Tor(self, name, self.relay_lines(orp) + [
                f"Nickname {name}", "DirCache 0"] + policy))

    def fp(self, name):
        return read(os.path.join(self.work, name, "fingerprint")).split()[1]

    def serve_blob(self):
        self.blob = os.urandom(1 << 20)
        blob = self.blob

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(blob)))
                self.end_headers()
                self.wfile.write(blob)

            def log_message(self, *a):
                pass

        self.http_port = self.port()
        self.httpd = http.server.ThreadingHTTPServer((LOOP, self.http_port), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop_all(self):
        for node in reversed(self.started):
            if node.proc and node.proc.poll() is None:
                node.stopping = True
                node.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 15
        for node in self.started:
            if node.proc:
                try:
                    node.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    node.proc.kill()
                    node.proc.wait()
        for p in self.helpers:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if getattr(self, "httpd", None):
            self.httpd.shutdown()


class Run:
    """One bridge and its client (and, with --messages, two failing
    clients) in the shared network."""

    def __init__(self, net, name, args, index):
        self.net, self.name, self.args = net, name, args
        self.bridge_name = f"b{index}"
        self.client_name = f"c{index}"
        self.error = None
        self.seconds = 0.0

    def log(self, msg):
        log(f"{self.name}: {msg}")

    def pt_exec(self):
        cmd = f"{self.net.args.pt} -enableLogging -logLevel INFO"
        if self.args.unsafe_logging:
            cmd += " -unsafeLogging"
        return cmd

    def start_bridge(self):
        t = self.args.transport
        self.pt_port = self.net.port()
        lines = self.net.relay_lines(self.bridge_or) + [
            f"Nickname {self.bridge_name}", "BridgeRelay 1", "BridgeDistribution none",
            "PublishServerDescriptor 0", "ExitRelay 0", "ExitPolicy reject *:*", "ExtORPort auto",
            f"ServerTransportPlugin {t} exec {self.pt_exec()}",
            f"ServerTransportListenAddr {t} {LOOP}:{self.pt_port}",
        ]
        if self.args.server_options:
            lines.append(f"ServerTransportOptions {t} {self.args.server_options}")
        # Tor hands its own environment on to the transport: a short STATUS
        # interval, so that a summary comes within the run.
        env = {"VESPERPROXY_STATUS_INTERVAL": "2"} if self.args.messages else None
        self.bridge = Tor(self.net, self.bridge_name, lines, env)
        self.bridge.start()

    def bridge_line(self):
        text = read(os.path.join(self.bridge.dir, "bridgelines"))
        for line in text.splitlines():
            if line.startswith(f"Bridge {self.args.transport} "):
                return line[len("Bridge "):]
        return None

    def start_client(self, bridge_line, plugin=None):
        t = self.args.transport
        self.socks = self.net.port()
        plugin = plugin or f"ClientTransportPlugin {t} exec {self.pt_exec()}"
        lines = [f"SocksPort {LOOP}:{self.socks}", "UseBridges 1", plugin, f"Bridge {bridge_line}"]
        if self.args.socks5_proxy:
            lines.append(f"Socks5Proxy {LOOP}:{self.proxy_port}")
        self.client = Tor(self.net, self.client_name, lines)
        self.client.start()

    def start_message_clients(self, bridge_line):
        """Two more clients whose transports fail, to see our reasons in Tor's
        own notice log: one with a cert that does not match the bridge, one
        whose transport cannot open its log file."""
        t = self.args.transport
        words = bridge_line.split()
        for i, w in enumerate(words):
            if w.startswith("cert="):
                cert = w[len("cert="):]
                words[i] = "cert=" + ("B" if cert[0] != "B" else "C") + cert[1:]
        base = ["SocksPort 0", "UseBridges 1", f"ClientTransportPlugin {t} exec {self.pt_exec()}"]
        self.wrong_cert = Tor(self.net, f"{self.client_name}-wrong-cert",
                              base + ["Bridge " + " ".join(words)])
        self.wrong_cert.start()
        self.no_log = Tor(self.net, f"{self.client_name}-no-log", base + [f"Bridge {bridge_line}"])
        os.makedirs(os.path.join(self.no_log.dir, "pt_state", "vesperproxy.log"))
        self.no_log.start()

    def start_proxy(self):
        self.proxy_port = self.net.port()
        self.proxy_log = os.path.join(self.net.work, f"microsocks-{self.name}.log")
        out = open(self.proxy_log, "w")
        p = subprocess.Popen(["microsocks", "-i", LOOP, "-p", str(self.proxy_port)],
                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.net.helpers.append(p)

    def proxy_used(self):
        return "connected to" in read(self.proxy_log)

    def fetch(self):
        out = os.path.join(self.net.work, f"fetched-{self.name}")
        for attempt in range(3):
            r = subprocess.run(
                ["curl", "-s", "--max-time", "60", "--socks5-hostname", f"{LOOP}:{self.socks}",
                 "-o", out, f"http://{LOOP}:{self.net.http_port}/blob"],
                stdin=subprocess.DEVNULL)
            if r.returncode == 0:
                break
            self.log(f"fetch attempt {attempt + 1} failed with curl status {r.returncode}")
            time.sleep(2)
        with open(out, "rb") as f:
            got = f.read()
        blob = self.net.blob
        if hashlib.sha256(got).digest() != hashlib.sha256(blob).digest():
            raise Failure(f"fetched {len(got)} bytes that differ from the {len(blob)} served")

    def check_messages(self):
        """Our LOG lines in Tor's notice log (Tor writes them as Managed proxy
        "...": <message>), and the bridge's STATUS summary, which Tor logs at
        info level."""
        wait_for("the bridge's STATUS summary in its tor's info log",
                 lambda: re.search(r"TRANSPORT=vesper CONNECTIONS=\d+ HANDSHAKES_OK=[1-9]\d* "
                                   r"HANDSHAKES_FAILED=\d+ BYTES_IN=[1-9]\d* BYTES_OUT=[1-9]\d*",
                                   read(os.path.join(self.bridge.dir, "info.log"))), 30)
        self.log("STATUS summary seen in the bridge's tor log")
        wait_for("the unopenable log file's reason in the tor's notice log",
                 lambda: self.no_log.logged(r"failed to initialize logging: open \S*/pt_state/"
                                            r"vesperproxy\.log: is a directory"), 30)
        self.log("start-up failure seen in the tor's notice log")
        # The client waits 60 s for an answer the bridge never gives.
        wait_for("the wrong cert's reason in the tor's notice log",
                 lambda: self.wrong_cert.logged(r"handshake with the bridge failed: .*wrong cert, "
                                                r"wrong address or not a vesper bridge"), 100)
        self.log("wrong cert reported in the tor's notice log")

    def stop_and_check(self, node, how, limit):
        """Stops one tor as `how` says and checks that its transport processes
        end within `limit` seconds, with their own "terminated" log line."""
        pts = node.pt_children()
        if not pts:
            raise Failure(f"{node.name}: no transport process found")
        node.stopping = True
        t0 = time.monotonic()
        node.proc.send_signal(signal.SIGKILL if how == "kill" else signal.SIGTERM)
        node.proc.wait(timeout=15)
        wait_for(f"{node.name}'s transport to exit after {how}",
                 lambda: all(gone(p) for p in pts), limit)
        self.log(f"{node.name}: transport gone {time.monotonic() - t0:.2f} s after tor's {how}")
        pt_log = read(os.path.join(node.dir, "pt_state", "vesperproxy.log"))
        if "- terminated" not in pt_log:
            raise Failure(f"{node.name}: the transport did not log its orderly termination")

    def go(self):
        args = self.args
        t0 = time.monotonic()
        if args.socks5_proxy:
            self.start_proxy()
        self.start_bridge()
        wait_for("the bridge to bootstrap and register its transport",
                 lambda: self.bridge.logged(r"Bootstrapped 100%") and self.bridge.logged(
                     rf"Registered server transport '{args.transport}'") and self.bridge_line(),
                 120, [self.bridge])
        line = self.bridge_line()
        self.log(f"bridge line: {line}")
        if args.extra_bridge_args:
            words = line.split()
            extra = urllib.parse.unquote(args.extra_bridge_args).split()
            line = " ".join(words[:3] + extra + words[3:])
        if args.transport == "vesper" and " cert=" not in line:
            raise Failure("the bridge line carries no cert")
        self.start_client(line)
        if args.messages:
            self.start_message_clients(line)
        wait_for("the client to bootstrap", lambda: self.client.logged(r"Bootstrapped 100%"), 180,
                 [self.client, self.bridge])
        self.log(f"client bootstrapped at {time.monotonic() - t0:.1f} s")
        self.fetch()
        self.log("1 MiB fetched intact through the transport")
        if args.socks5_proxy and not self.proxy_used():
            raise Failure("the SOCKS5 proxy carried no connection")
        if args.messages:
            self.check_messages()
        self.stop_and_check(self.client, args.client_stop,
                            2.0 if args.client_stop == "kill" else 1.0)
        self.stop_and_check(self.bridge, "term", 1.0)
        self.seconds = time.monotonic() - t0

    def thread_main(self):
        try:
            self.go()
            self.log(f"passed in {self.seconds:.1f} s")
        except Failure as e:
            self.error = str(e)
            self.log(f"FAILED: {e}")
        except Exception as e:  # a fault of this script: the run fails, the others go on
            self.error = f"{type(e).__name__}: {e}"
            self.log(f"FAILED: {self.error}")


class HostRun(Run):
    """--host: the embedding program runs the vesper bridge and client in its
    own process. The bridge's tor is a plain bridge relay whose ORPort the
    host's bridge feeds; the client's tor reaches the host's SOCKS port
    through a socks5 ClientTransportPlugin line, as an app's tor would."""

    def go(self):
        t0 = time.monotonic()
        self.bridge = Tor(self.net, self.bridge_name, self.net.relay_lines(self.bridge_or) + [
            f"Nickname {self.bridge_name}", "BridgeRelay 1", "BridgeDistribution none",
            "PublishServerDescriptor 0", "ExitRelay 0", "ExitPolicy reject *:*"])
        self.bridge.start()
        state = os.path.join(self.net.work, "host")
        host = subprocess.Popen([self.net.args.host, state, f"{LOOP}:{self.bridge_or}"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.net.helpers.append(host)
        plugin = host.stdout.readline().strip()
        bridge = host.stdout.readline().strip()
        if not plugin.startswith("ClientTransportPlugin vesper socks5 ") or \
                not bridge.startswith("Bridge vesper "):
            raise Failure(f"the host printed {plugin!r} and {bridge!r}")
        words = bridge.split()
        line = " ".join(words[1:3] + [self.net.fp(self.bridge_name)] + words[3:])
        self.log(f"host: {plugin}; bridge line: {line}")
        wait_for("the bridge to bootstrap", lambda: self.bridge.logged(r"Bootstrapped 100%"),
                 120, [self.bridge])
        self.start_client(line, plugin)
        wait_for("the client to bootstrap", lambda: self.client.logged(r"Bootstrapped 100%"), 180,
                 [self.client, self.bridge])
        self.log(f"client bootstrapped at {time.monotonic() - t0:.1f} s")
        self.fetch()
        self.log("1 MiB fetched intact through the host's client and bridge")
        host.stdin.close()
        if host.wait(timeout=10) != 0:
            raise Failure(f"the host exited with status {host.returncode}")
        self.seconds = time.monotonic() - t0


def run(args, run_specs):
    runs = []
    net = Network(args, run_specs)
    for i, (name, run_args) in enumerate(run_specs):
        runs.append((HostRun if name == "host" and args.host else Run)(net, name, run_args, i))
    ok = False
    try:
        t0 = time.monotonic()
        net.build(runs)
        log(f"keys ready in {time.monotonic() - t0:.1f} s; work dir {net.work}")
        for n in net.nodes:
            n.start()
        consensus = os.path.join(net.work, "a0", "cached-microdesc-consensus")
        wait_for("a consensus listing all five relays",
                 lambda: len(re.findall(r"^r ", read(consensus), re.M)) >= 5, 120, net.nodes)
        log(f"consensus with all relays at {time.monotonic() - t0:.1f} s")
        net.serve_blob()
        threads = [threading.Thread(target=r.thread_main, name=r.name) for r in runs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        failed = [r for r in runs if r.error]
        for r in runs:
            log(f"{r.name}: " + (f"FAILED: {r.error}" if r.error else f"ok ({r.seconds:.1f} s)"))
        ok = not failed
        log(f"{len(runs) - len(failed)} of {len(runs)} runs passed; "
            f"{time.monotonic() - t0:.1f} s in all")
    except Failure as e:
        log(f"FAILED: {e}")
    finally:
        net.stop_all()
        if ok and not args.keep:
            shutil.rmtree(net.work, ignore_errors=True)
        else:
            log(f"logs kept in {net.work}")
    return 0 if ok else 1


def add_run_options(ap, required):
    ap.add_argument("--transport", required=required)
    ap.add_argument("--server-options", default="", help="ServerTransportOptions k=v ...")
    ap.add_argument("--socks5-proxy", action="store_true", help="client reaches the bridge "
                    "through a SOCKS5 proxy daemon (Socks5Proxy in torrc)")
    ap.add_argument("--extra-bridge-args", default="",
                    help="k=v words put before the bridge's own arguments in the Bridge line "
                    "(percent-encoded, so that a ; survives the build tool)")
    ap.add_argument("--client-stop", choices=["term", "kill"], default="term")
    ap.add_argument("--unsafe-logging", action="store_true")
    ap.add_argument("--messages", action="store_true", help="also check our LOG and STATUS lines "
                    "in Tor's logs (a wrong cert and a start-up failure; vesper only)")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pt", help="absolute path of the built program")
    ap.add_argument("--host", help="instead of --pt: a program embedding libvesperproxy that "
                    "prints its ClientTransportPlugin and Bridge lines, then serves until its "
                    "stdin closes (tests/lib/host/host.c)")
    ap.add_argument("--run", action="append", default=[], metavar="'NAME OPTIONS'",
                    help="one run: a name and the run options below; repeat for more runs")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    add_run_options(ap, required=False)
    args = ap.parse_args()
    if not args.pt and not args.host:
        ap.error("--pt or --host is needed")
    args.pt = os.path.abspath(args.pt) if args.pt else None
    args.host = os.path.abspath(args.host) if args.host else None

    run_parser = argparse.ArgumentParser(prog="--run", add_help=False)
    add_run_options(run_parser, required=True)
    specs = []
    for text in args.run:
        words = shlex.split(text)
        if not words or words[0].startswith("-"):
            ap.error(f"--run needs a name first: {text!r}")
        specs.append((words[0], run_parser.parse_args(words[1:])))
    if args.host:
        args.transport = "vesper"
        specs.append(("host", args))
    elif args.transport:
        specs.append((args.transport, args))
    if not specs:
        ap.error("nothing to run: give --transport or --run")
    names = [name for name, _ in specs]
    if len(set(names)) != len(names):
        ap.error(f"run names repeat: {names}")
    sys.exit(run(args, specs))


if __name__ == "__main__":
    main()
