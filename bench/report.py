#!/usr/bin/env python3
"""Runs the tunnel benchmarks and writes docs/benchmarks.md with its plots.

  bench/report.py            medians of 3 repetitions (about 12 minutes)
  bench/report.py --quick    1 repetition, smaller payloads (about 3 minutes)
  bench/report.py --from bench/results/<stamp>.json   redo the report only
  bench/report.py --cpus 12-14   pin the benchmark and every process it starts
                                 to these CPUs (taskset), and say so

Installs the comparison daemons first (scripts/setup.sh --bench, as root),
builds the benchmark into build/ (or --build-dir), keeps the raw results as
JSON and CSV in bench/results/ and the plots as PNG in docs/img/.
"""
import argparse
import csv
import datetime
import json
import os
import pathlib
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FILTER = "^(Throughput|Handshakes|RoundTripUnderLoad|IdleWakeups|IdleMemory|MemoryBack)/"
# The round trips are a few microseconds apart between rows, less than the
# load of a shared machine moves them from one minute to the next: they run
# as a set of their own, with more repetitions, in random order across the
# rows, so that such a change weighs on every row alike.
RTT_FILTER = "^RoundTrip/"


def rtt_reps(reps):
    return 2 * reps + 1
# Table order; rows missing from a run are left out.
ROWS = ["raw", "socat", "stunnel", "ss-chacha20", "ss-aes256gcm", "vesper", "brume", "nimbus",
        "vesper-tunnel"]
LABELS = {
    "raw": "raw TCP (no tunnel)",
    "socat": "socat relay (one hop, reference)",
    "stunnel": "stunnel, TLS 1.3 AES-256-GCM",
    "ss-chacha20": "shadowsocks-libev chacha20-ietf-poly1305",
    "ss-aes256gcm": "shadowsocks-libev aes-256-gcm",
    "vesper": "vesper, iat-mode 0",
    "brume": "brume",
    "nimbus": "nimbus",
    "vesper-tunnel": "vesper through vesper-tunnel (no SOCKS step)",
}
OURS = ["vesper", "brume", "nimbus"]
STREAMS = ["1", "8", "64", "256"]


def sh(cmd, **kw):
    print("+", cmd if isinstance(cmd, str) else " ".join(cmd), flush=True)
    return subprocess.run(cmd, check=True, **kw)


def out(cmd):
    try:
        return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


def run_benchmark(args, stamp):
    if os.geteuid() == 0 and not args.no_setup:
        sh(["bash", str(ROOT / "scripts/setup.sh"), "--bench"])
    build = pathlib.Path(args.build_dir)
    if not (build / "build.ninja").exists():
        sh(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja"])
    sh(["cmake", "--build", str(build), "--target", "vesperproxy_bench", "vesperproxy",
        "vesper-tunnel"])
    results = ROOT / "bench/results"
    results.mkdir(parents=True, exist_ok=True)
    raw_json = results / f"tunnel-{stamp}.json"
    env = dict(os.environ)
    if args.quick:
        env.setdefault("VP_TUNNEL_BENCH_MB", "256")
        env.setdefault("VP_TUNNEL_BENCH_IDLE", "5000")
        env.setdefault("VP_TUNNEL_BENCH_WAKE_S", "5")
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    sh(pin + [str(build / "vesperproxy_bench"), f"--benchmark_filter={FILTER}",
        f"--benchmark_repetitions={args.reps}", "--benchmark_out_format=json",
        f"--benchmark_out={raw_json}"], env=env)
    with tempfile.TemporaryDirectory() as tmp:
        rtt_json = pathlib.Path(tmp) / "rtt.json"
        sh(pin + [str(build / "vesperproxy_bench"), f"--benchmark_filter={RTT_FILTER}",
            f"--benchmark_repetitions={rtt_reps(args.reps)}",
            "--benchmark_enable_random_interleaving=true", "--benchmark_out_format=json",
            f"--benchmark_out={rtt_json}"], env=env)
        d = json.loads(raw_json.read_text())
        d["benchmarks"] += json.loads(rtt_json.read_text())["benchmarks"]
        raw_json.write_text(json.dumps(d, indent=1))
    return raw_json


def collect(raw_json):
    """{(kind, row, arg): {counter: [values per repetition]}}, and errors."""
    data = json.loads(pathlib.Path(raw_json).read_text())
    runs, errors = {}, {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        parts = b["name"].split("/")
        key = (parts[0], parts[1], parts[2] if len(parts) > 2 and parts[2].isdigit() else "")
        if b.get("error_occurred"):
            errors[key] = b.get("error_message", "error")
            continue
        slot = runs.setdefault(key, {})
        for k, v in b.items():
            if isinstance(v, (int, float)) and k not in (
                    "iterations", "real_time", "cpu_time", "repetitions", "repetition_index",
                    "threads", "family_index", "per_family_instance_index", "bytes_per_second"):
                slot.setdefault(k, []).append(float(v))
    return data, runs, errors


def median(runs, kind, row, counter, arg=""):
    # Raw TCP against itself in the same call is noise, not a figure.
    if row == "raw" and counter in ("x_raw", "added_rtt_us"):
        return None
    vals = runs.get((kind, row, arg), {}).get(counter)
    return statistics.median(vals) if vals else None


def write_csv(runs, path):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["benchmark", "row", "arg", "counter", "median", "values"])
        for (kind, row, arg), counters in sorted(runs.items()):
            for c, vals in sorted(counters.items()):
                w.writerow([kind, row, arg, c, f"{statistics.median(vals):.6g}",
                            " ".join(f"{v:.6g}" for v in vals)])


def fmt(v, digits=0):
    if v is None:
        return "-"
    return f"{v:,.{digits}f}"


def ratio(a, b, digits=2):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.{digits}f}"


def idle_marks(runs):
    marks = set()
    for (kind, _, _), counters in runs.items():
        if kind == "IdleMemory":
            for c in counters:
                m = re.fullmatch(r"MB_per_1000_at_(\d+)", c)
                if m:
                    marks.add(int(m.group(1)))
    return sorted(marks)


def plot(runs, rows, img, marks):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("gnuplot is not installed: no plots", file=sys.stderr)
        return []
    img.mkdir(parents=True, exist_ok=True)
    made = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)

        def bars(name, title, ylabel, series):
            # series: [(column title, kind, counter, arg)]
            dat = tmp / f"{name}.dat"
            lines = []
            for r in rows:
                vals = [median(runs, k, r, c, a) for _, k, c, a in series]
                if all(v is None for v in vals):
                    continue
                lines.append(f'"{r}" ' + " ".join("NaN" if v is None else f"{v:.6g}" for v in vals))
            if not lines:
                return
            dat.write_text("\n".join(lines) + "\n")
            using = ", ".join(
                f"'{dat}' using {i + 2}:xtic(1) title '{t}'" for i, (t, *_rest) in enumerate(series))
            script = f"""set terminal pngcairo size 900,480 font ',10'
set output '{img / (name + '.png')}'
set title '{title}'
set ylabel '{ylabel}'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set xtics rotate by -25
set key top right
plot {using}
"""
            sh([gnuplot], input=script, text=True)
            made.append(name)

        bars("throughput", "Throughput through both processes, loopback", "MB/s",
             [("1 stream", "Throughput", "MBps", "1"), ("8 streams", "Throughput", "MBps", "8")])
        bars("cpu_per_gb", "CPU of both processes per GB of payload", "CPU s / GB",
             [("1 stream", "Throughput", "cpu_s_per_GB", "1"),
              ("8 streams", "Throughput", "cpu_s_per_GB", "8")])
        bars("latency", "Round trip added to raw TCP (1-byte ping-pong, median)", "µs",
             [("added round trip", "RoundTrip", "added_rtt_us", "")])
        bars("handshakes", "Tunnels opened and carrying a first byte, one at a time",
             "per CPU second of both processes",
             [("per core-second", "Handshakes", "per_core_s", "")])

        dat = tmp / "idle.dat"
        mem_rows = [r for r in rows if ("IdleMemory", r, "") in runs]
        if mem_rows and marks:
            with open(dat, "w") as f:
                for m in marks:
                    vals = [median(runs, "IdleMemory", r, f"MB_per_1000_at_{m}") for r in mem_rows]
                    f.write(f"{m} " + " ".join("NaN" if v is None else f"{v:.6g}" for v in vals) + "\n")
            using = ", ".join(f"'{dat}' using 1:{i + 2} with linespoints lw 2 title '{r}'"
                              for i, r in enumerate(mem_rows))
            script = f"""set terminal pngcairo size 900,480 font ',10'
set output '{img / 'idle_memory.png'}'
set title 'Resident memory of both processes per 1000 idle tunnels'
set xlabel 'idle tunnels open'
set ylabel 'MB per 1000 tunnels'
set grid
set yrange [0:*]
set logscale x
set xtics ({', '.join(str(m) for m in marks)})
set key outside right
plot {using}
"""
            sh([gnuplot], input=script, text=True)
            made.append("idle_memory")
    return made


def pinned_cpus(cpus):
    """The CPUs of a taskset list ("12-14", "0,2"), as taskset itself reads it."""
    if not cpus:
        return None
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return {"list": cpus, "count": n}


def machine(pin=None):
    model = out("lscpu | sed -n 's/^Model name: *//p'")
    cpus = out("nproc --all")
    hypervisor = out("lscpu | sed -n 's/^Hypervisor vendor: *//p'")
    return {
        "cpu": f"{model}, {cpus} CPUs ({hypervisor + ' guest' if hypervisor else 'bare metal'})",
        "memory": out("free -g | awk '/^Mem:/{print $2 \" GB\"}'"),
        "kernel": f"Linux {platform.release()}",
        "os": out(". /etc/os-release && echo $PRETTY_NAME"),
        "compiler": out("g++ --version | head -1"),
        "build": "CMake default build type (RelWithDebInfo, -O2 -g)",
        "stunnel": out("stunnel -version 2>&1 | sed -n 's/^\\(stunnel [0-9.]*\\).*/\\1/p' | head -1"),
        "openssl": out("openssl version"),
        "shadowsocks": out("ss-server -h 2>&1 | sed -n 's/^\\(shadowsocks-libev [0-9.]*\\).*/\\1/p' | head -1"),
        "socat": out("socat -V 2>/dev/null | sed -n 's/^socat version \\([^ ]*\\).*/socat \\1/p'"),
        "fd_limit": out("ulimit -Hn"),
        "load": out("cut -d' ' -f1-3 /proc/loadavg"),
        "pinned": pinned_cpus(pin),
    }


def report(data, runs, errors, reps, stamp, raw_json, quick):
    rows = [r for r in ROWS if any(k[1] == r for k in runs)]
    marks = idle_marks(runs)
    top = max(marks) if marks else None
    made = plot(runs, rows, ROOT / "docs/img", marks)
    m = data.get("machine") or machine()
    L = []
    w = L.append
    w("# Benchmarks: vesperproxy's tunnels beside stunnel and shadowsocks-libev")
    w("")
    w(f"Measured {stamp[:10]} with `bench/report.py{' --quick' if quick else ''}`: "
      f"{'medians of ' + str(reps) + ' repetitions' if reps > 1 else 'one repetition'} "
      f"({rtt_reps(reps)} for the round trips), "
      "every row measured in the same run on the same machine, so the ratios between rows are "
      "the figures to compare; the absolute numbers move with the machine and its load.")
    w("")
    pinned = m.get("pinned")
    w(f"The machine: {m.get('cpu') or '?'}, {m.get('memory') or '?'} of memory "
      "(more under Machine below). Every process of a row ran on it, over loopback: the client "
      "end, the server end, the load generator (the benchmark's own threads) and the sink (or "
      "echo service).")
    w("")
    if pinned:
        w(f"**Cores: {pinned['count']}** (CPUs {pinned['list']}, `taskset -c {pinned['list']}`). "
          "The benchmark and every process it started were pinned to them: both ends of every "
          "tunnel, ours and the others, and the load generator shared these cores as the kernel "
          "scheduled them, and each of our processes started one I/O worker per core it may run "
          "on. Figures per core-second do not depend on the count; wall-clock rates and the "
          "many-stream rows do, so compare them only with runs on as many cores.")
    else:
        w("**Cores: not pinned.** Both ends of every tunnel, ours and the others, and the load "
          "generator shared all the CPUs as the kernel scheduled them, and each of our processes "
          "started its default number of I/O workers (one per CPU).")
    w("")
    w("## Summary")
    w("")
    w(f"| tunnel | 1 stream MB/s | 8 streams MB/s | CPU s/GB | added round trip µs | "
      f"RSS MB per 1000 idle tunnels at 1000 | at {fmt(top)} | handshakes/s | "
      "handshakes per core-second |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        w(f"| {LABELS.get(r, r)} | {fmt(median(runs, 'Throughput', r, 'MBps', '1'))} | "
          f"{fmt(median(runs, 'Throughput', r, 'MBps', '8'))} | "
          f"{fmt(median(runs, 'Throughput', r, 'cpu_s_per_GB', '1'), 2)} | "
          f"{fmt(median(runs, 'RoundTrip', r, 'added_rtt_us'))} | "
          f"{fmt(median(runs, 'IdleMemory', r, 'MB_per_1000_at_1000'), 1)} | "
          f"{fmt(median(runs, 'IdleMemory', r, f'MB_per_1000_at_{top}'), 1)} | "
          f"{fmt(median(runs, 'Handshakes', r, 'per_s'))} | "
          f"{fmt(median(runs, 'Handshakes', r, 'per_core_s'))} |")
    w("")
    w("CPU s/GB is that of the 1-stream run; the 8-stream figure is in the CPU table below. "
      "Raw TCP has no tunnel processes, so no CPU or memory; socat forks one process per "
      "connection and has no memory row.")
    if top and top < 10000 and quick:
        w("")
        w(f"With `--quick` the idle counts stop at {top:,}.")
    elif top and top < 10000:
        w("")
        w(f"The largest idle count is {top:,}, not 10,000: this machine's hard limit on open files "
          f"is {m.get('fd_limit', '?')}, which an unprivileged container cannot raise, every "
          "tunnel process holds two descriptors per tunnel, and stunnel refuses clients beyond "
          "125/256 of its limit. The benchmark raises the limit as far as it can, for itself and "
          "for every process it starts, and uses the same count for every row.")
    w("")
    w("### Ratios")
    w("")
    w("Our transports against the comparison tunnels, from the medians above (higher is better "
      "for throughput and handshakes, lower for CPU, round trip and memory). \"x raw\" is "
      "throughput divided by raw TCP's measured in the same benchmark call.")
    w("")
    w("| transport | against | 1 stream | 8 streams | CPU s/GB | added round trip | "
      f"memory at 1000 | memory at {fmt(top)} | handshakes per core-second |")
    w("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in [x for x in OURS if x in rows]:
        w(f"| {r} | x raw | {fmt(median(runs, 'Throughput', r, 'x_raw', '1'), 3)} | "
          f"{fmt(median(runs, 'Throughput', r, 'x_raw', '8'), 3)} | | | | | |")
        for other in ["socat", "stunnel", "ss-chacha20", "ss-aes256gcm"]:
            if other not in rows:
                continue
            g = lambda k, c, a="": (median(runs, k, r, c, a), median(runs, k, other, c, a))
            w(f"| {r} | {other} | {ratio(*g('Throughput', 'MBps', '1'))} | "
              f"{ratio(*g('Throughput', 'MBps', '8'))} | "
              f"{ratio(*g('Throughput', 'cpu_s_per_GB', '1'))} | "
              f"{ratio(*g('RoundTrip', 'added_rtt_us'))} | "
              f"{ratio(*g('IdleMemory', 'MB_per_1000_at_1000'))} | "
              f"{ratio(*g('IdleMemory', f'MB_per_1000_at_{top}'))} | "
              f"{ratio(*g('Handshakes', 'per_core_s'))} |")
    w("")
    w("## Throughput and CPU")
    w("")
    w("| tunnel | 1 stream MB/s | x raw | 8 streams MB/s | x raw | CPU s/GB, 1 stream | "
      "CPU s/GB, 8 streams | raw TCP MB/s, 1 / 8 streams |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        w(f"| {r} | {fmt(median(runs, 'Throughput', r, 'MBps', '1'))} | "
          f"{fmt(median(runs, 'Throughput', r, 'x_raw', '1'), 3)} | "
          f"{fmt(median(runs, 'Throughput', r, 'MBps', '8'))} | "
          f"{fmt(median(runs, 'Throughput', r, 'x_raw', '8'), 3)} | "
          f"{fmt(median(runs, 'Throughput', r, 'cpu_s_per_GB', '1'), 2)} | "
          f"{fmt(median(runs, 'Throughput', r, 'cpu_s_per_GB', '8'), 2)} | "
          f"{fmt(median(runs, 'Throughput', r, 'raw_MBps', '1'))} / "
          f"{fmt(median(runs, 'Throughput', r, 'raw_MBps', '8'))} |")
    for name, alt in [("throughput", "Throughput"), ("cpu_per_gb", "CPU per GB")]:
        if name in made:
            w("")
            w(f"![{alt}](img/{name}.png)")
    w("")
    w("## Round trip and handshakes")
    w("")
    w("| tunnel | round trip µs | raw TCP µs | added µs | handshakes/s | handshakes per core-second "
      "| CPU µs per handshake |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        w(f"| {r} | {fmt(median(runs, 'RoundTrip', r, 'rtt_us'), 1)} | "
          f"{fmt(median(runs, 'RoundTrip', r, 'raw_rtt_us'), 1)} | "
          f"{fmt(median(runs, 'RoundTrip', r, 'added_rtt_us'), 1)} | "
          f"{fmt(median(runs, 'Handshakes', r, 'per_s'))} | "
          f"{fmt(median(runs, 'Handshakes', r, 'per_core_s'))} | "
          f"{fmt(median(runs, 'Handshakes', r, 'cpu_us_each'))} |")
    for name, alt in [("latency", "Added round trip"), ("handshakes", "Handshakes per core")]:
        if name in made:
            w("")
            w(f"![{alt}](img/{name}.png)")
    w("")
    w("### Handshakes per core-second")
    w("")
    w("What one core of each end pays for a new tunnel: handshakes per CPU second of both "
      "processes, and of the server end (the bridge) alone, from the Handshakes run above.")
    w("")
    w("| tunnel | per core-second, both ends | per core-second, server end | server CPU µs per "
      "handshake | server end against shadowsocks-libev chacha20 |")
    w("|---|---:|---:|---:|---:|")
    ss_bridge = median(runs, "Handshakes", "ss-chacha20", "bridge_per_core_s")
    for r in rows:
        b = median(runs, "Handshakes", r, "bridge_per_core_s")
        if b is None:
            continue
        w(f"| {r} | {fmt(median(runs, 'Handshakes', r, 'per_core_s'))} | {fmt(b)} | "
          f"{fmt(median(runs, 'Handshakes', r, 'bridge_cpu_us_each'))} | {ratio(b, ss_bridge)} |")
    load_rows = [r for r in rows if ("RoundTripUnderLoad", r, "") in runs]
    if load_rows:
        w("")
        w("## Round trips under load")
        w("")
        w("One-byte round trips through one tunnel while 8 other tunnels of the same client and "
          "server processes carry bulk transfers as fast as they can, to a far end that echoes "
          "the interactive tunnel and drops the bulk bytes; up to 10,000 round trips or 5 s, "
          "after the bulk streams have run for 0.5 s.")
        w("")
        w("| tunnel | p50 µs | p99 µs | p99.9 µs | max µs | round trips | bulk MB/s meanwhile |")
        w("|---|---:|---:|---:|---:|---:|---:|")
        for r in load_rows:
            g = lambda c: median(runs, "RoundTripUnderLoad", r, c)
            w(f"| {r} | {fmt(g('p50_us'))} | {fmt(g('p99_us'))} | {fmt(g('p999_us'))} | "
              f"{fmt(g('max_us'))} | {fmt(g('round_trips'))} | {fmt(g('bulk_MBps'))} |")
    scale_rows = [r for r in rows if any(("Throughput", r, a) in runs for a in STREAMS[2:])]
    if scale_rows:
        w("")
        w("## Stream scaling")
        w("")
        w("The throughput payload split over 1, 8, 64 and 256 streams at once: MB/s, and CPU "
          "seconds per GB of the tunnel's processes.")
        w("")
        w("| tunnel | " + " | ".join(f"{a} MB/s" for a in STREAMS) + " | " +
          " | ".join(f"{a} CPU s/GB" for a in STREAMS) + " |")
        w("|---|" + "---:|" * (2 * len(STREAMS)))
        for r in scale_rows:
            w(f"| {r} | " + " | ".join(fmt(median(runs, "Throughput", r, "MBps", a))
                                       for a in STREAMS) + " | " +
              " | ".join(fmt(median(runs, "Throughput", r, "cpu_s_per_GB", a), 2)
                         for a in STREAMS) + " |")
    wake_rows = [r for r in rows if ("IdleWakeups", r, "") in runs]
    if wake_rows:
        w("")
        w("## Idle wake-ups")
        w("")
        w("Context switches per second of every thread of each process (from "
          "`/proc/<pid>/task/*/status`) while nothing happens, with no tunnel open and with "
          "1000 tunnels open and idle; each counted over a quiet window after 3 s of quiet. A "
          "thread that sleeps until something happens counts none.")
        w("")
        w("| tunnel | client, no tunnel | server, no tunnel | client, 1000 idle | "
          "server, 1000 idle |")
        w("|---|---:|---:|---:|---:|")
        for r in wake_rows:
            g = lambda c: median(runs, "IdleWakeups", r, c)
            w(f"| {r} | {fmt(g('wakeups_at_0_client_per_s'), 1)} | "
              f"{fmt(g('wakeups_at_0_server_per_s'), 1)} | "
              f"{fmt(g('wakeups_at_1000_client_per_s'), 1)} | "
              f"{fmt(g('wakeups_at_1000_server_per_s'), 1)} |")
    mem_rows = [r for r in rows if ("IdleMemory", r, "") in runs or ("MemoryBack", r, "") in runs]
    if mem_rows:
        w("")
        w("## Memory per idle tunnel")
        w("")
        w("| tunnel | RSS before, MB | " + " | ".join(f"MB per 1000 at {mk:,}" for mk in marks) + " |")
        w("|---|---:|" + "---:|" * len(marks))
        for r in mem_rows:
            w(f"| {r} | {fmt(median(runs, 'IdleMemory', r, 'MB_before'), 1)} | " + " | ".join(
                fmt(median(runs, "IdleMemory", r, f"MB_per_1000_at_{mk}"), 1) for mk in marks) + " |")
        anon_rows = [r for r in mem_rows
                     if median(runs, "IdleMemory", r, "anon_MB_per_1000_at_1000") is not None]
        if anon_rows:
            w("")
            w("The same, counting only anonymous memory (RssAnon: heap and stacks), without the "
              "pages of the programs and their libraries that the first tunnels fault in once "
              "and that every process mapping them shares:")
            w("")
            w("| tunnel | " + " | ".join(f"anonymous MB per 1000 at {mk:,}" for mk in marks) + " |")
            w("|---|" + "---:|" * len(marks))
            for r in anon_rows:
                w(f"| {r} | " + " | ".join(
                    fmt(median(runs, "IdleMemory", r, f"anon_MB_per_1000_at_{mk}"), 1)
                    for mk in marks) + " |")
        if "idle_memory" in made:
            w("")
            w("![Memory per idle tunnel](img/idle_memory.png)")
        w("")
        w("## Does memory come back?")
        w("")
        conns = median(runs, "MemoryBack", mem_rows[0], "tunnels")
        w(f"Resident MB of each process before, at the peak of {fmt(conns)} tunnels open at once "
          "each carrying 64 KiB there and back, and 0.5 s after all of them have closed and the "
          "processes have dropped their descriptors (\"settle\" is how long that took; "
          "\"fds left\" counts descriptors still open beyond those from before).")
        w("")
        w("| tunnel | client before | client peak | client after | server before | server peak | "
          "server after | settle s | fds left (client / server) |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in mem_rows:
            g = lambda c: median(runs, "MemoryBack", r, c)
            w(f"| {r} | {fmt(g('client_before_MB'), 1)} | {fmt(g('client_peak_MB'), 1)} | "
              f"{fmt(g('client_after_MB'), 1)} | {fmt(g('server_before_MB'), 1)} | "
              f"{fmt(g('server_peak_MB'), 1)} | {fmt(g('server_after_MB'), 1)} | "
              f"{fmt(g('settle_s'), 2)} | {fmt(g('client_fds_left'))} / {fmt(g('server_fds_left'))} |")
    if errors:
        w("")
        w("## Rows that did not run")
        w("")
        for (kind, r, arg), msg in sorted(errors.items()):
            w(f"- {kind}/{r}{'/' + arg if arg else ''}: {msg}")
    w("")
    w("## Method")
    w("")
    w("""All of it is `bench/tunnel_bench.cc`, run by `bench/report.py`. Every tunnel is two
processes on loopback, started by the benchmark on random ports and stopped by their pids:
our program as Tor runs it (a client-mode process whose SOCKS5 port the benchmark uses, with
the transport's arguments in the SOCKS5 credentials as Tor sends them, and a server-mode process
whose ORPort is a service of the benchmark's own); stunnel in client and server mode (TLS 1.3
only, `TLS_AES_256_GCM_SHA384`, a throw-away self-signed ECDSA P-256 certificate made for the
run, session resumption off so that every tunnel pays a full handshake, TCP_NODELAY on);
shadowsocks-libev's ss-local, used through its SOCKS5 port as our client is, and ss-server
(`--no-delay`); socat with 32 KB buffers as the one-hop reference, and raw TCP straight to the
service. The processes are started with the hard limit on open files as their soft limit.

- Throughput: 1 GiB (256 MiB with `--quick`) sent through 1 stream, or split over 8 streams at
  once, to a sink that acknowledges the last byte; MB is 10^6 bytes. Raw TCP to the same sink is
  measured in the same call ("x raw").
- CPU s/GB: user plus system time of the tunnel's processes (and of socat's children) from
  `/proc/<pid>/stat`, read before the first and after the last byte, divided by the payload in GB.
- Added round trip: median of 2000 one-byte ping-pongs on one open tunnel to an echo service,
  minus the median of as many over raw TCP to the same service, the two taking turns in blocks
  of 200 in the same call. The round trips are measured after the rest, as a set of their own
  whose repetitions run in random order across the rows.
- Handshakes: tunnels opened one at a time, each carrying one byte there and back before it is
  closed, for 2 s; per second of wall clock and per second of CPU of the tunnel's processes
  (both, and the server end alone).
- Round trips under load: as above, one tunnel's one-byte ping-pongs while 8 other tunnels of
  the same pair each send 256 KiB writes as fast as the tunnel takes them; percentiles of the
  round trips.
- Stream scaling: the throughput measurement with 64 and 256 streams, one sending thread each.
- Idle wake-ups: voluntary and involuntary context switches of all threads of each process over
  10 s (5 s with `--quick`), with no tunnel and with 1000 idle tunnels.
- Idle memory: tunnels opened (from 8 threads) that each carry one byte each way and stay open;
  the sum of VmRSS (and of RssAnon) of the tunnel's processes minus their sum before the first
  tunnel, per 1000 tunnels, read 3 s after 1000, 2000, 5000 and the largest count are open.
- Memory comes back: 5000 tunnels opened, then all of them carry 64 KiB there and back at once;
  VmRSS of each process sampled every 10 ms for the peak; then all closed.""")
    w("")
    w("## Machine")
    w("")
    for k in ["cpu", "memory", "os", "kernel", "compiler", "build", "openssl", "stunnel",
              "shadowsocks", "socat", "fd_limit", "load", "cores"]:
        label = {"fd_limit": "hard limit on open files", "load": "load average at the start "
                 "(the machine is shared with other work)",
                 "cores": "cores given to the run (both ends and the load generator)"}.get(k, k)
        if k == "cores":
            w(f"- {label}: " + (f"{pinned['count']}, CPUs {pinned['list']}" if pinned
                                else "all, not pinned"))
            continue
        w(f"- {label}: {m.get(k) or '?'}")
    w("")
    w("## Reproducing")
    w("")
    w("```")
    w("sudo scripts/setup.sh --bench        # stunnel4, shadowsocks-libev, gnuplot-nox, socat")
    w("bench/report.py" + (f" --cpus {pinned['list']}" if pinned else "") +
      "   # or --quick; --from bench/results/<file>.json")
    w("build/vesperproxy_bench --benchmark_filter='^(Throughput|RoundTrip)/vesper'   # one part")
    w("```")
    w("")
    w(f"Raw results of this report: `bench/results/{pathlib.Path(raw_json).name}` and the "
      f"`.csv` beside it (every repetition and the median).")
    (ROOT / "docs").mkdir(exist_ok=True)
    (ROOT / "docs/benchmarks.md").write_text("\n".join(L) + "\n")
    print(f"wrote {ROOT / 'docs/benchmarks.md'}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--quick", action="store_true", help="one repetition, smaller payloads")
    p.add_argument("--reps", type=int, help="repetitions (default 3, 1 with --quick)")
    p.add_argument("--build-dir", default=str(ROOT / "build"))
    p.add_argument("--no-setup", action="store_true", help="do not run scripts/setup.sh --bench")
    p.add_argument("--from", dest="from_json", help="report from an earlier raw JSON result")
    p.add_argument("--cpus", help="pin the run to these CPUs (a taskset list, e.g. 12-14)")
    args = p.parse_args()
    args.reps = args.reps or (1 if args.quick else 3)
    if args.from_json:
        raw_json = pathlib.Path(args.from_json)
        stamp = raw_json.stem.removeprefix("tunnel-")
    else:
        stamp = datetime.datetime.now().strftime("%Y-%m-%dT%H%M%S")
        m = machine(args.cpus)
        raw_json = run_benchmark(args, stamp)
        # The machine description travels with the raw results.
        d = json.loads(raw_json.read_text())
        d["machine"] = m
        d["report"] = {"reps": args.reps, "quick": args.quick}
        raw_json.write_text(json.dumps(d, indent=1))
    data, runs, errors = collect(raw_json)
    rep = data.get("report", {})
    write_csv(runs, raw_json.with_suffix(".csv"))
    report(data, runs, errors, rep.get("reps", args.reps), stamp, raw_json,
           rep.get("quick", args.quick))


if __name__ == "__main__":
    main()
