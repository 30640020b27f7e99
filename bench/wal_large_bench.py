"""Large persistent writes of several builds of the module, side by side in one process.

A plain script (not a test):
    python bench/wal_large_bench.py [--build NAME=PATH ...] [--rounds N] [--dir DIR]

Each --build names one build's _tolvex module (an abi3 module loads a second time under another
package name as long as its last name stays `_tolvex`); without any, the installed tolvex is used.
The first build is the one the others are compared with. Every case runs on a persistent Cache
(fsync="never", no snapshots) in a fresh directory, the builds taking turns within each round so that
the load of a shared machine weighs on all of them alike (each round starting with the next build);
the table shows the median time of the rounds per build and its ratio to the first build's.

The cases write hundreds of MiB of log each round: on a disk, the kernel's writeback of them (and of
whatever else the machine writes) throttles some rounds to two or three times their time, whichever
build runs. `--dir /dev/shm` (a tmpfs) leaves that out and compares what the builds themselves do.

Cases: a 64 MiB set (a new key; time per set of four in a row), a 10-byte append onto a 64 MiB
string (the record holds the whole value; the string has room, so the store copies nothing; time per
append of eight in a row), an rpush of 1024 elements of 64 KiB, an
sadd of 200k members of 16 bytes (a 3.6 MB record of small parts), and 100k sets of 100-byte values
(the small-record path). Then, in a child process per build: resident memory after four 64 MiB sets
of one key, overwritten by a short value (the log must keep no large buffer).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager

from _common import installed_module_path, load_module

MiB = 1 << 20


@contextmanager
def fresh_cache(mod, base):
    """A persistent cache in a fresh directory under base, closed and removed afterwards."""
    d = tempfile.mkdtemp(prefix="run-", dir=base)
    c = mod.Cache(persist_dir=d, fsync="never", snapshot_interval=0)
    try:
        yield c
    finally:
        c.close()
        shutil.rmtree(d, ignore_errors=True)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


# How fast the kernel copies a large write depends on where the source lies in its page relative to the
# file offset it goes to (on some processors a copy whose source trails its destination by less than
# 32 bytes, modulo 4 KiB, takes twice as long). A case that writes one record at one file offset would
# measure the luck of that one alignment; so the large-record cases write several records in a row, at
# offsets that differ, and give the time per record.
SETS = 4
APPENDS = 8


def case_set(mod, base, big):
    with fresh_cache(mod, base) as c:
        return timed(lambda: [c.set(b"k%d" % i, big) for i in range(SETS)]) / SETS


def case_append(mod, base, big):
    with fresh_cache(mod, base) as c:
        c.set(b"k", big)
        c.append(b"k", b"0123456789")  # the string's buffer doubles: room for what follows
        return timed(lambda: [c.append(b"k", b"0123456789") for _ in range(APPENDS)]) / APPENDS


def case_rpush(mod, base, elems):
    with fresh_cache(mod, base) as c:
        return timed(lambda: c.rpush(b"l", *elems))


def case_sadd(mod, base, members):
    with fresh_cache(mod, base) as c:
        return timed(lambda: c.sadd(b"z", *members))


def case_small_sets(mod, base, pairs):
    with fresh_cache(mod, base) as c:
        f = c.set

        def run():
            for k, v in pairs:
                f(k, v)

        return timed(run)


def child_rss(path, base):
    """Resident memory growth after four 64 MiB sets of one key and a short overwrite, in MiB."""
    mod = load_module(path, "bench_rss")

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    with fresh_cache(mod, base) as c:
        before = resident()
        for i in range(4):
            c.set(b"k", bytes([i]) * (64 * MiB))
        c.set(b"k", b"short")
        grown = (resident() - before) // MiB
    print(grown)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", default=[], help="NAME=PATH of a _tolvex module")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default=None, help="where the caches' directories go")
    ap.add_argument("--child-rss", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    base = tempfile.mkdtemp(prefix="tolvex-wal-large-", dir=args.dir)
    try:
        if args.child_rss:
            child_rss(args.child_rss, base)
            return
        builds = [b.split("=", 1) for b in args.build] or [["installed", installed_module_path("give --build NAME=PATH")]]
        mods = [(name, load_module(path, f"bench_build{i}")) for i, (name, path) in enumerate(builds)]
        big = os.urandom(64 * MiB)
        elems = [os.urandom(64 << 10) for _ in range(1024)]
        members = [b"m%015d" % i for i in range(200_000)]
        pairs = [(b"k%015d" % i, (b"%d:" % i).ljust(100, b"v")) for i in range(100_000)]
        cases = [
            ("set 64 MiB (each of %d)" % SETS, lambda m: case_set(m, base, big)),
            ("append 10 B onto 64 MiB (each of %d)" % APPENDS, lambda m: case_append(m, base, big)),
            ("rpush 1024 x 64 KiB", lambda m: case_rpush(m, base, elems)),
            ("sadd 200k x 16 B", lambda m: case_sadd(m, base, members)),
            ("100k sets of 100 B", lambda m: case_small_sets(m, base, pairs)),
        ]
        times = {(case, name): [] for case, _ in cases for name, _ in mods}
        for r in range(args.rounds):
            for case, run in cases:
                # Each round starts with another build, so that none always runs right after the same one.
                for name, mod in mods[r % len(mods):] + mods[:r % len(mods)]:
                    times[(case, name)].append(run(mod))
        first = mods[0][0]
        print("median of %d rounds, ms (ratio to %s)" % (args.rounds, first))
        print("%-36s" % "case" + "".join("%22s" % name for name, _ in mods))
        for case, _ in cases:
            ref = statistics.median(times[(case, first)])
            row = "%-36s" % case
            for name, _ in mods:
                t = statistics.median(times[(case, name)])
                row += "%13.1f (%5.2fx)" % (t * 1e3, t / ref)
            print(row)
        print()
        print("resident memory growth after four 64 MiB sets and a short overwrite:")
        for name, path in builds:
            out = subprocess.run([sys.executable, __file__, "--child-rss", path, "--dir", base],
                                 capture_output=True, text=True, check=True).stdout.strip()
            print("  %-20s +%s MiB" % (name, out))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
