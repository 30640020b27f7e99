"""Stalls of one Python writer under the periodic WAL sync: fsync="never" and fsync="everysec" side by side.

A plain script (not a test): python bench/fsync_stall_bench.py [--seconds S] [--runs N] [--dir DIR]

One Python thread sets 100-byte values under 100k 16-byte keys, round and round, into a persistent
cache (no snapshot thread) for 8 s. Each set is timed from the return of the one before it, so a
stall of any kind (the set waiting for the WAL, the loop waiting for anything else) counts. Per run:
the slowest set, the number of sets over 10 ms and over 25 ms, and the throughput. The runs of the two
policies take turns, so that the load of a shared machine weighs on both alike; the table gives every
run and the median of each figure. Each run starts in a fresh directory under --dir (default: next to
the system's temp files), removed afterwards. The cyclic garbage collector is off while a run writes.
"""
import argparse
import gc
import os
import shutil
import statistics
import tempfile
import time

import tolvex
from _common import make_keys, make_value

POLICIES = ("never", "everysec")


def one_run(directory, fsync, seconds, pairs):
    c = tolvex.Cache(persist_dir=directory, fsync=fsync, snapshot_interval=0)
    put = c.set
    clock = time.perf_counter_ns
    over10 = over25 = sets = 0
    slowest = 0
    gc.disable()
    try:
        start = prev = clock()
        end = start + int(seconds * 1e9)
        while prev < end:
            for k, v in pairs:
                put(k, v)
                now = clock()
                d = now - prev
                prev = now
                if d > 10_000_000:
                    over10 += 1
                    if d > 25_000_000:
                        over25 += 1
                if d > slowest:
                    slowest = d
            sets += len(pairs)
        elapsed = prev - start
    finally:
        gc.enable()
    c.close()
    return {"slowest_ms": slowest / 1e6, "over10": over10, "over25": over25, "rate": sets / (elapsed / 1e9)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=None, help="where the caches' directories go")
    args = ap.parse_args()

    # Whole rounds over the keys: the deadline is checked once a round, and the time is measured.
    pairs = [(k, make_value(i)) for i, k in enumerate(make_keys(100_000))]
    base = tempfile.mkdtemp(prefix="tolvex-stall-bench-", dir=args.dir)
    results = {p: [] for p in POLICIES}
    try:
        for r in range(args.runs):
            for fsync in POLICIES:
                d = os.path.join(base, "%s-%d" % (fsync, r))
                results[fsync].append(one_run(d, fsync, args.seconds, pairs))
                shutil.rmtree(d, ignore_errors=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)

    print("one writer, 100-byte values, %.0f s per run, %d runs per policy" % (args.seconds, args.runs))
    print("%-10s %-8s %12s %10s %10s %14s" % ("fsync", "run", "slowest ms", "> 10 ms", "> 25 ms", "sets/s"))
    medians = {}
    for fsync in POLICIES:
        rows = results[fsync]
        for i, m in enumerate(rows):
            print("%-10s %-8s %12.1f %10d %10d %14.0f" % (fsync, i + 1, m["slowest_ms"], m["over10"], m["over25"], m["rate"]))
        med = {key: statistics.median(m[key] for m in rows) for key in rows[0]}
        medians[fsync] = med
        print("%-10s %-8s %12.1f %10g %10g %14.0f" % (fsync, "median", med["slowest_ms"], med["over10"], med["over25"],
                                                      med["rate"]))
    e = medians["everysec"]
    print()
    print("everysec goals (medians): slowest set <= 25 ms: %.1f ms; at most 2 sets over 10 ms: %g; "
          "throughput vs never: %.3f" % (e["slowest_ms"], e["over10"], e["rate"] / medians["never"]["rate"]))


if __name__ == "__main__":
    main()
