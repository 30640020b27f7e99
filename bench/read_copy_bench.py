"""Read-path cost of two builds of the module, side by side in one process.

A plain script (not a test):
    python bench/read_copy_bench.py --base PATH [--new PATH] [--rounds N] [--cases a,b] [--callgrind]

Both builds' _tolvex modules are loaded into this one interpreter (an abi3 module loads a second time
under another package name as long as its last name stays `_tolvex`), each gets a Cache filled alike,
and the two are timed in alternating short samples of the same loop, `for k in keys: f(k)`, so that
a busy machine slows both alike. Each round gives one ratio (new / base, from the best of a few samples
of each); the table shows the median ratio of the rounds and the middle half of them (spread).

With --callgrind, each case of each build runs in a child under callgrind for two loop lengths, and
the difference of the instructions counted gives instructions per call (interpreter hash seed fixed),
which does not depend on the load of the machine.

--new defaults to the installed tolvex package's module. A build of another revision for --base:
    git worktree add /tmp/base REV
    cmake -S /tmp/base -B /tmp/base/build -DCMAKE_BUILD_TYPE=Release -DTOLVEX_PYTHON=ON
    cmake --build /tmp/base/build -j    # then --base /tmp/base/build/_tolvex.abi3.so
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from _common import installed_module_path, load_module

N_KEYS = 1000
ITEMS = 100


def keys_of(prefix, n=N_KEYS):
    return [b"%s%08d" % (prefix, i) for i in range(n)]


# Each case: (fill(cache) -> args, the method's name, how many calls a sample makes). The args are the
# list the loop runs over; collection keys are few, so a sample repeats them.
def fill_get(size):
    def fill(c):
        ks = keys_of(b"g%d:" % size)
        for i, k in enumerate(ks):
            c.set(k, (b"%d:" % i).ljust(size, b"v"))
        return ks
    return fill


def fill_miss(c):
    return keys_of(b"absent:")


def fill_list(c):
    ks = keys_of(b"l:", 10)
    for k in ks:
        c.rpush(k, *[b"item-%06d" % j for j in range(ITEMS)])
    return [k for _ in range(N_KEYS // 10) for k in ks]


def fill_set(c):
    ks = keys_of(b"s:", 10)
    for k in ks:
        c.sadd(k, *[b"member-%06d" % j for j in range(ITEMS)])
    return [k for _ in range(N_KEYS // 10) for k in ks]


def fill_hash(c):
    ks = keys_of(b"h:", 10)
    for k in ks:
        for j in range(ITEMS):
            c.hset(k, b"field-%06d" % j, b"value-%06d" % j)
    return [k for _ in range(N_KEYS // 10) for k in ks]


def fill_pop(c):
    # Enough elements for every sample of a timed run (rounds x samples x calls), which pops them.
    ks = keys_of(b"p:", 10)
    for k in ks:
        for _ in range(30):
            c.rpush(k, *[(b"%d:" % j).ljust(100, b"e") for j in range(1000)])
    return [k for _ in range(N_KEYS // 10) for k in ks]


def fill_hget(c):
    ks = keys_of(b"hg:")
    for i, k in enumerate(ks):
        c.hset(k, b"f", (b"%d:" % i).ljust(300, b"v"))
    return ks


CASES = {
    "get 16 B": (fill_get(16), "get"),
    "get 300 B": (fill_get(300), "get"),
    "get 4 KiB": (fill_get(4096), "get"),
    "get miss": (fill_miss, "get"),
    "hget 300 B": (fill_hget, "hget"),
    "lrange 100": (fill_list, "lrange"),
    "smembers 100": (fill_set, "smembers"),
    "hgetall 100": (fill_hash, "hgetall"),
    "lpop 100 B": (fill_pop, "lpop"),
}


def bound_call(cache, case):
    fill, method = CASES[case]
    args = fill(cache)
    fn = getattr(cache, method)
    if method == "lrange":
        return (lambda k: fn(k, 0, -1)), args
    if method == "hget":
        return (lambda k: fn(k, b"f")), args
    return fn, args


def sample_ns(fn, args):
    t0 = time.perf_counter_ns()
    for a in args:
        fn(a)
    return (time.perf_counter_ns() - t0) / len(args)


def timed(base_mod, new_mod, cases, rounds, samples):
    print(f"{'case':<14} {'base ns':>9} {'new ns':>9} {'ratio':>7}   spread (middle half of {rounds} rounds)")
    for case in cases:
        calls = []
        for mod in (base_mod, new_mod):
            c = mod.Cache(shards=4)
            calls.append(bound_call(c, case) + (c,))
        ratios, base_best, new_best = [], [], []
        for _ in range(rounds):
            best = [float("inf"), float("inf")]
            for s in range(samples):
                # Alternate which build goes first, so neither always runs on a warmer cache.
                order = (0, 1) if s % 2 == 0 else (1, 0)
                for which in order:
                    fn, args, _ = calls[which]
                    best[which] = min(best[which], sample_ns(fn, args))
            base_best.append(best[0])
            new_best.append(best[1])
            ratios.append(best[1] / best[0])
        q = statistics.quantiles(ratios, n=4)
        print(f"{case:<14} {min(base_best):9.1f} {min(new_best):9.1f} {statistics.median(ratios):7.3f}"
              f"   {q[0]:.3f} .. {q[2]:.3f}")


# ---- instruction counts under callgrind

def run_child(path, case, calls):
    """The loop alone, for a child under callgrind: fills a cache and calls the case's method `calls`
    times."""
    mod = load_module(path, "tolvex_measured")
    c = mod.Cache(shards=4)
    fn, args = bound_call(c, case)
    for a in args[:10]:
        fn(a)
    reps, rest = divmod(calls, len(args))
    for _ in range(reps):
        for a in args:
            fn(a)
    for a in args[:rest]:
        fn(a)


def callgrind_total(path, case, calls):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                            sys.executable, __file__, "--child", path, case, str(calls)],
                           capture_output=True, text=True, env=env)
        if r.returncode != 0:
            sys.exit(r.stderr[-2000:])
        m = re.search(r"^summary:\s+(\d+)", open(out).read(), re.M)
        return int(m.group(1))


def counted(base_path, new_path, cases, short, long):
    print(f"{'case':<14} {'base Ir':>9} {'new Ir':>9} {'ratio':>7}   (instructions per call)")
    for case in cases:
        per_call = []
        for path in (base_path, new_path):
            a = callgrind_total(path, case, short)
            b = callgrind_total(path, case, long)
            per_call.append((b - a) / (long - short))
        print(f"{case:<14} {per_call[0]:9.0f} {per_call[1]:9.0f} {per_call[1] / per_call[0]:7.3f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        run_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--base", required=True, help="the _tolvex.abi3.so of the build compared against")
    p.add_argument("--new", default=None, help="the build measured (default: the installed one)")
    p.add_argument("--rounds", type=int, default=40)
    p.add_argument("--samples", type=int, default=4, help="samples of each build per round")
    p.add_argument("--cases", default=",".join(CASES), help="comma-separated, of: " + ", ".join(CASES))
    p.add_argument("--callgrind", action="store_true", help="count instructions per call instead")
    p.add_argument("--calls", default="2000,12000", help="the two loop lengths of --callgrind")
    args = p.parse_args()
    new_path = args.new or installed_module_path("give --new")
    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    for c in cases:
        if c not in CASES:
            sys.exit(f"unknown case {c!r}")
    print(f"base: {args.base}\nnew:  {new_path}")
    if args.callgrind:
        short, long = (int(x) for x in args.calls.split(","))
        counted(args.base, new_path, cases, short, long)
    else:
        timed(load_module(args.base, "tolvex_base"), load_module(new_path, "tolvex_new"), cases, args.rounds, args.samples)


if __name__ == "__main__":
    main()
