#!/usr/bin/env python3
"""Measures the tolvex RESP server against memcached on loopback, in one run, with the same keys,
values and SET:GET mix, using the project's load generator (bench/loadgen).

Scenarios: 50 connections unpipelined, 50 connections 16 deep (batches of 16: the next batch goes
out when every reply of the last has arrived), 1 connection unpipelined, and for information 50
connections with 16 requests outstanding at all times; 1:10
SET:GET, 100-byte values, 100k keys, prefilled. memcached (Debian package, bench-only:
`apt-get install -y memcached`) is started here with `-t 4` on a free loopback port; the tolvex server
runs in a child interpreter on a default Cache. Both servers get the same scenarios, several times,
alternating which one goes first; the run with the median throughput is reported for each. The
server's CPU time over each measured window is read from /proc.

Usage: python3 bench/server_vs_memcached.py [--duration 5] [--warmup 1] [--threads 4] [--repeat 3]
       [--json out.json]
Requires the tolvex package to be installed in the running interpreter (pip install .).
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOADGEN_SRC = os.path.join(ROOT, "bench", "loadgen", "loadgen.cpp")
LOADGEN_BIN = os.path.join(ROOT, "build", "loadgen", "loadgen")

SCENARIOS = [
    # name, connections, pipeline depth, client threads (None: --threads), sliding window
    ("50 conns unpipelined", 50, 1, None, False),
    ("50 conns 16 deep", 50, 16, None, False),
    ("1 conn unpipelined", 1, 1, 1, False),
    # For information: 16 requests outstanding at all times instead of batches of 16.
    ("50 conns 16 sliding", 50, 16, None, True),
]

SERVER_CHILD = """
import sys, tolvex
cache = tolvex.Cache()
server = tolvex.Server(cache, host="127.0.0.1", port=0)
server.start()
print(server.port, flush=True)
sys.stdin.read()
server.stop()
"""


def build_loadgen():
    if os.path.exists(LOADGEN_BIN) and os.path.getmtime(LOADGEN_BIN) >= os.path.getmtime(LOADGEN_SRC):
        return
    os.makedirs(os.path.dirname(LOADGEN_BIN), exist_ok=True)
    subprocess.run(
        ["g++", "-O2", "-std=c++20", "-pthread", "-Wall", "-Wextra", LOADGEN_SRC, "-o", LOADGEN_BIN], check=True
    )


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def start_memcached():
    exe = shutil.which("memcached")
    if exe is None:
        sys.exit("memcached is not installed (apt-get install -y memcached)")
    port = free_port()
    cmd = [exe, "-t", "4", "-l", "127.0.0.1", "-p", str(port), "-U", "0", "-m", "1024", "-c", "4096"]
    if os.geteuid() == 0:
        cmd += ["-u", "nobody"]
    proc = subprocess.Popen(cmd)
    wait_for_port(port)
    return proc, port


def start_tolvex():
    # Run from a neutral folder: from the repository root, `import tolvex` would find the source
    # folder, which has no compiled module.
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, cwd=tempfile.gettempdir())
    line = proc.stdout.readline()
    if not line:
        proc.wait(timeout=30)
        sys.exit("the tolvex server did not start (is the package installed? pip install .)")
    port = int(line)
    wait_for_port(port)
    return proc, port


def run_loadgen(proto, port, pid, conns, depth, threads, sliding, args, prefill):
    cmd = [LOADGEN_BIN, "--proto", proto, "--port", str(port), "--conns", str(conns), "--depth", str(depth),
           "--threads", str(threads), "--duration", str(args.duration), "--warmup", str(args.warmup),
           "--keys", "100000", "--value-size", "100", "--gets-per-set", "10", "--server-pid", str(pid)]
    if not prefill:
        cmd.append("--no-prefill")
    if sliding:
        cmd.append("--sliding")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.duration + args.warmup + 120)
    if out.returncode != 0:
        sys.exit(f"loadgen failed against {proto} ({out.returncode}): {out.stderr.strip()}")
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=float, default=5.0)
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--threads", type=int, default=4, help="client threads for the 50-connection scenarios")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per scenario and server, alternating the servers; the median run is reported")
    ap.add_argument("--json", help="also write every figure to this file")
    args = ap.parse_args()

    build_loadgen()
    mc, mc_port = start_memcached()
    try:
        tv, tv_port = start_tolvex()
    except BaseException:
        mc.terminate()
        raise
    results = []
    try:
        prefilled = set()
        for i, (name, conns, depth, threads, sliding) in enumerate(SCENARIOS):
            threads = threads or args.threads
            row = {"scenario": name, "conns": conns, "depth": depth, "client_threads": threads}
            runs = {"memcache": [], "resp": []}
            for rep in range(args.repeat):
                order = [("memcache", mc_port, mc.pid), ("resp", tv_port, tv.pid)]
                if (i + rep) % 2:
                    order.reverse()
                for proto, port, pid in order:
                    runs[proto].append(
                        run_loadgen(proto, port, pid, conns, depth, threads, sliding, args, proto not in prefilled))
                    prefilled.add(proto)
            for proto, rs in runs.items():
                # The run with the median throughput stands for the scenario, with its own latencies
                # and CPU time; every run is kept in the JSON.
                row[proto] = sorted(rs, key=lambda r: r["rps"])[len(rs) // 2]
                row[proto + "_runs"] = rs
            results.append(row)
    finally:
        tv.stdin.close()
        tv.wait(timeout=30)
        mc.terminate()
        mc.wait(timeout=30)

    cores = os.cpu_count()
    print(f"\ncores: {cores}; 1:10 SET:GET, 100-byte values, 100k keys prefilled; "
          f"{args.duration:g} s measured after {args.warmup:g} s warm-up per run; median of {args.repeat} runs "
          f"per scenario and server (req/s of every run in brackets)\n")
    head = (f"{'scenario':<22} {'thr':>3} {'server':<9} {'req/s':>10} {'p50 us':>8} {'p99 us':>8} {'p99.9 us':>9}"
            f" {'cpu s/M':>8}")
    print(head)
    print("-" * len(head))
    for row in results:
        for label, proto in (("memcached", "memcache"), ("tolvex", "resp")):
            r = row[proto]
            every = ", ".join(f"{x['rps'] / 1000:.0f}k" for x in row[proto + "_runs"])
            print(f"{row['scenario']:<22} {row['client_threads']:>3} {label:<9} {r['rps']:>10.0f} {r['p50_us']:>8.1f}"
                  f" {r['p99_us']:>8.1f} {r['p999_us']:>9.1f} {r['server_cpu_s_per_M']:>8.2f}  [{every}]")
        m, t = row["memcache"], row["resp"]
        row["ratios"] = {
            "rps": t["rps"] / m["rps"],
            "p50": t["p50_us"] / m["p50_us"],
            "p99": t["p99_us"] / m["p99_us"],
            "cpu_per_M": t["server_cpu_s_per_M"] / m["server_cpu_s_per_M"],
        }
        q = row["ratios"]
        print(f"{'':<22} {'':>3} {'ratio':<9} {q['rps']:>9.2f}x {q['p50']:>7.2f}x {q['p99']:>7.2f}x {'':>9}"
              f" {q['cpu_per_M']:>7.2f}x")
    print("\n(ratios are tolvex / memcached)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cores": cores, "results": results}, f, indent=2)


if __name__ == "__main__":
    main()
