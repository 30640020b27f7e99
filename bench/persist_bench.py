"""Write and read throughput of a persistent tolvex.Cache, side by side with the in-memory Cache and
with other embedded stores that persist to disk, in one run.

A plain script (not a test): python bench/persist_bench.py [--quick] [--dir DIR]

One Python thread; 16-byte keys, 100-byte values; `for k, v in pairs: f(k, v)` with f a bound method
looked up once. Runs that need one sync per write (tolvex "always", lmdb with sync) and diskcache use
fewer keys (their rate does not depend on the key count at this size); every other run writes 100k
keys. Each figure is the best of several rounds in which the runs take turns, so that the load of a
shared machine weighs on all of them alike. Each persistent run starts in a fresh directory under --dir (default: a
temporary directory next to the system's temp files, so on the same disk as the figures of the other
stores). The peers (diskcache, lmdb, rocksdict) are benchmark-only dependencies (the `bench` extra).
"""
import argparse
import os
import shutil
import tempfile
import time

import tolvex
from _common import make_keys, make_value, optional_peer

diskcache = optional_peer("diskcache")
lmdb = optional_peer("lmdb")
rocksdict = optional_peer("rocksdict")


def make_pairs(n, prefix=b"k"):
    return [(k, make_value(i)) for i, k in enumerate(make_keys(n, prefix))]


def timed(fn, pairs):
    t0 = time.perf_counter()
    for k, v in pairs:
        fn(k, v)
    return len(pairs) / (time.perf_counter() - t0)


def timed_get(fn, keys):
    t0 = time.perf_counter()
    for k in keys:
        fn(k)
    return len(keys) / (time.perf_counter() - t0)


class Dirs:
    def __init__(self, base):
        self.base = tempfile.mkdtemp(prefix="tolvex-persist-bench-", dir=base)
        self.n = 0

    def fresh(self):
        self.n += 1
        path = os.path.join(self.base, "run%d" % self.n)
        os.makedirs(path)
        return path

    def cleanup(self):
        shutil.rmtree(self.base, ignore_errors=True)


def interleaved(runs, rounds):
    """Best rate of each run over `rounds` rounds, the runs taking turns within each round so that a
    change in the machine's load hits all of them alike."""
    best = {name: 0.0 for name, _, _ in runs}
    for _ in range(rounds):
        for name, _, once in runs:
            best[name] = max(best[name], once())
    return [(name, best[name], count) for name, count, _ in runs]


def run(args):
    n = 20_000 if args.quick else 100_000
    n_sync = 200 if args.quick else 1000
    n_diskcache = 2000 if args.quick else 10_000
    rounds = 2 if args.quick else 5
    pairs = make_pairs(n)
    keys = [k for k, _ in pairs]
    dirs = Dirs(args.dir)
    try:
        def memory_set():
            c = tolvex.Cache()
            return timed(c.set, pairs)

        def persistent_set(fsync, count):
            def once():
                c = tolvex.Cache(persist_dir=dirs.fresh(), fsync=fsync, snapshot_interval=0)
                rate = timed(c.set, pairs[:count])
                c.close()
                return rate
            return once

        def rocks_put():
            db = rocksdict.Rdict(dirs.fresh())
            rate = timed(db.put, pairs)
            db.close()
            return rate

        def lmdb_put(sync, count):
            def once():
                env = lmdb.open(dirs.fresh(), map_size=1 << 30, sync=sync, metasync=sync)

                def put(k, v):
                    with env.begin(write=True) as txn:
                        txn.put(k, v)

                rate = timed(put, pairs[:count])
                env.close()
                return rate
            return once

        def dc_set():
            c = diskcache.Cache(dirs.fresh())
            rate = timed(c.set, pairs[:n_diskcache])
            c.close()
            return rate

        fast = [
            ("tolvex Cache.set (in memory)", n, memory_set),
            ("tolvex Cache.set (fsync=never)", n, persistent_set("never", n)),
            ("tolvex Cache.set (fsync=everysec)", n, persistent_set("everysec", n)),
        ]
        if rocksdict is not None:
            fast.append(("rocksdict put (WAL, no sync)", n, rocks_put))
        if lmdb is not None:
            fast.append(("lmdb put, txn per write (sync off)", n, lmdb_put(False, n)))
        synced = [("tolvex Cache.set (fsync=always)", n_sync, persistent_set("always", n_sync))]
        if lmdb is not None:
            synced.append(("lmdb put, txn per write (sync on)", n_sync, lmdb_put(True, n_sync)))
        slow = [("diskcache.Cache.set", n_diskcache, dc_set)] if diskcache is not None else []
        rows = interleaved(fast, rounds) + interleaved(synced, max(2, rounds // 2)) + interleaved(slow, 2)

        # Reads: the same 100k keys in memory and in a persistent cache (everysec), taking turns.
        mem = tolvex.Cache()
        per = tolvex.Cache(persist_dir=dirs.fresh(), fsync="everysec", snapshot_interval=0)
        for k, v in pairs:
            mem.set(k, v)
            per.set(k, v)
        gets = interleaved([("mem", n, lambda: timed_get(mem.get, keys)), ("per", n, lambda: timed_get(per.get, keys))],
                           rounds)
        mem_get, per_get = gets[0][1], gets[1][1]
        per.close()
    finally:
        dirs.cleanup()

    by_name = {name: rate for name, rate, _ in rows}
    memory = by_name["tolvex Cache.set (in memory)"]
    print("%-40s %12s %8s %10s" % ("set", "ops/s", "keys", "vs memory"))
    for name, rate, count in rows:
        print("%-40s %12.0f %8d %9.3fx" % (name, rate, count, rate / memory))
    print()
    everysec = by_name["tolvex Cache.set (fsync=everysec)"]
    always = by_name["tolvex Cache.set (fsync=always)"]
    goals = [("everysec / in-memory set (goal >= 0.5)", everysec / memory)]
    if "rocksdict put (WAL, no sync)" in by_name:
        goals.append(("everysec / rocksdict put (goal >= 3)", everysec / by_name["rocksdict put (WAL, no sync)"]))
    if "diskcache.Cache.set" in by_name:
        goals.append(("everysec / diskcache set (goal >= 50)", everysec / by_name["diskcache.Cache.set"]))
    if "lmdb put, txn per write (sync on)" in by_name:
        goals.append(("always / lmdb sync per write (goal >= 1.0)", always / by_name["lmdb put, txn per write (sync on)"]))
    goals.append(("persistent get / in-memory get (goal >= 0.9)", per_get / mem_get))
    print("%-40s %12.0f" % ("tolvex Cache.get (in memory)", mem_get))
    print("%-40s %12.0f" % ("tolvex Cache.get (persistent, everysec)", per_get))
    print()
    for name, ratio in goals:
        print("%-48s %8.3f" % (name, ratio))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer keys and one round")
    ap.add_argument("--dir", default=None, help="where the stores' directories go")
    run(ap.parse_args())


if __name__ == "__main__":
    main()
