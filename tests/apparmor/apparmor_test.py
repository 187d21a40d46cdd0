#!/usr/bin/env python3
"""The shipped AppArmor addition to Debian's system_tor profile.

  apparmor_test.py parse SNIPPET
      Appends SNIPPET to a copy of the profile's local include and compiles
      the whole profile (apparmor_parser -p flattens it, -Q -K compiles it
      without loading), so that a rule that does not parse, or an include
      that does not exist, fails here rather than on a bridge.

  apparmor_test.py run SNIPPET VESPERPROXY
      Where the kernel has AppArmor: loads a copy of system_tor under a name
      of its own with SNIPPET added, runs the built transport as a bridge
      under it (as Tor's Pix rule would) with -metricsAddr, and checks that
      the bridge serves and that its metrics show the resident memory and
      the open descriptors. Unloads the profile on every way out. Exits 77
      (skipped) where AppArmor, root or the profile is missing.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
PROFILE_DIR = "/etc/apparmor.d"
PROFILE = os.path.join(PROFILE_DIR, "system_tor")


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def profile_tree(snippet, extra_rules="", name=None):
    """A directory holding system_tor (renamed to `name` when given) and a
    local/system_tor of the snippet plus `extra_rules`, searched before
    /etc/apparmor.d."""
    tree = tempfile.mkdtemp(prefix="vp-apparmor-")
    os.mkdir(os.path.join(tree, "local"))
    with open(PROFILE) as f:
        text = f.read()
    if name:
        text = text.replace("profile system_tor ", "profile %s " % name, 1)
    with open(os.path.join(tree, "system_tor"), "w") as f:
        f.write(text)
    with open(snippet) as f:
        rules = f.read()
    with open(os.path.join(tree, "local", "system_tor"), "w") as f:
        f.write(rules + extra_rules)
    return tree


def parser(tree, *args):
    cmd = ["apparmor_parser", *args, "-I", tree, "-I", PROFILE_DIR, os.path.join(tree, "system_tor")]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


def parse(snippet):
    if not shutil.which("apparmor_parser"):
        skip("apparmor_parser not installed (Debian package apparmor)")
    if not os.path.exists(PROFILE):
        skip(PROFILE + " missing (Debian package tor)")
    tree = profile_tree(snippet)
    try:
        flat = parser(tree, "-p")
        if flat.returncode != 0:
            sys.exit("apparmor_parser -p failed:\n" + flat.stderr)
        with open(snippet) as f:
            wanted = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        for rule in wanted:
            if rule not in flat.stdout:
                sys.exit("the flattened profile lacks %r" % rule)
        for rule in ("@{PROC}/@{pid}/statm r,", "@{PROC}/@{pid}/fd/ r,", "/usr/bin/vesperproxy Pix,"):
            if not any(rule in w for w in wanted):
                sys.exit("the snippet lacks %r, which the transport needs" % rule)
        compiled = parser(tree, "-Q", "-K")
        if compiled.returncode != 0:
            sys.exit("apparmor_parser -Q -K failed:\n" + compiled.stderr)
    finally:
        shutil.rmtree(tree)
    print("apparmor: the snippet parses and compiles within system_tor")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(addr):
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got.decode()
            got += chunk


def run(snippet, binary):
    enabled = "/sys/module/apparmor/parameters/enabled"
    if not os.path.exists(enabled) or open(enabled).read().strip() != "Y":
        skip("the kernel has no AppArmor")
    if not os.path.exists("/sys/kernel/security/apparmor/profiles"):
        skip("securityfs is not mounted")
    if os.geteuid() != 0:
        skip("loading a profile needs root")
    if not shutil.which("apparmor_parser") or not shutil.which("aa-exec"):
        skip("apparmor_parser or aa-exec missing (Debian package apparmor)")
    if not os.path.exists(PROFILE):
        skip(PROFILE + " missing (Debian package tor)")
    if not os.path.isdir("/var/lib/tor"):
        skip("/var/lib/tor missing (Debian package tor)")
    name = "vesperproxy_apparmor_test_%d" % os.getpid()
    binary = os.path.realpath(binary)
    state = tempfile.mkdtemp(prefix="vp-apparmor-", dir="/var/lib/tor")
    # The built binary is not /usr/bin/vesperproxy: let the copy map it.
    tree = profile_tree(snippet, "%s mr,\n" % binary, name)
    loaded = False
    proc = None
    try:
        load = parser(tree, "-r")
        if load.returncode != 0:
            sys.exit("loading the profile failed:\n" + load.stderr)
        loaded = True
        metrics = "127.0.0.1:%d" % free_port()
        env = {
            "PATH": "/usr/bin:/bin",
            "TOR_PT_MANAGED_TRANSPORT_VER": "1",
            "TOR_PT_SERVER_TRANSPORTS": "brume",
            "TOR_PT_SERVER_BINDADDR": "brume-127.0.0.1:0",
            "TOR_PT_ORPORT": "127.0.0.1:9",
            "TOR_PT_STATE_LOCATION": state,
        }
        proc = subprocess.Popen(["aa-exec", "-p", name, "--", binary, "-metricsAddr", metrics],
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        lines = []
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            if line.startswith("SMETHODS DONE"):
                break
        if not any(l.startswith("SMETHOD brume ") for l in lines):
            sys.exit("the bridge did not start under the profile:\n" + "".join(lines))
        text = ""
        for _ in range(50):
            try:
                text = scrape(metrics)
                break
            except OSError:
                time.sleep(0.1)
        for figure in ("\nprocess_resident_memory_bytes ", "\nprocess_open_fds "):
            if figure not in text:
                sys.exit("metrics lack %r under the profile:\n%s" % (figure.strip(), text))
    finally:
        if proc is not None:
            proc.kill()
            proc.wait(timeout=10)
        if loaded:
            subprocess.run(["apparmor_parser", "-R", "-I", tree, "-I", PROFILE_DIR,
                            os.path.join(tree, "system_tor")], capture_output=True, timeout=60)
        shutil.rmtree(tree)
        shutil.rmtree(state, ignore_errors=True)
    print("apparmor: the bridge serves under the profile and its metrics are whole")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "parse":
        parse(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
