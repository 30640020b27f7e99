"""Throughput and memory of tolvex.Cache from Python, side by side with a dict and cachetools.

A plain script (not a test): python bench/python_bench.py [--quick]

Every throughput figure comes from the same loop shape, `for k in keys: f(k)` with f a bound method
looked up once, repeated and reported as the best round, in nanoseconds per operation. Keys are 16
bytes, values 100 bytes, 100k keys. cachetools is a benchmark-only dependency.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import threading
import time

import cachetools

import tolvex

N_KEYS = 100_000
KEY_LEN = 16
VALUE_LEN = 100


def make_keys(n, prefix=b"k"):
    return [prefix + b"%0*d" % (KEY_LEN - len(prefix), i) for i in range(n)]


def make_value(i):
    return (b"%d:" % i).ljust(VALUE_LEN, b"v")


def best_ns_per_op(fn, args, rounds):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        for a in args:
            fn(a)
        best = min(best, (time.perf_counter_ns() - t0) / len(args))
    return best


def best_ns_per_op2(fn, keys, values, rounds):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        for k, v in zip(keys, values):
            fn(k, v)
        best = min(best, (time.perf_counter_ns() - t0) / len(keys))
    return best


def single_thread(rounds):
    keys = make_keys(N_KEYS)
    misses = make_keys(N_KEYS, prefix=b"m")
    values = [make_value(i) for i in range(N_KEYS)]

    cache = tolvex.Cache()
    plain = {}
    lru = cachetools.LRUCache(maxsize=2 * N_KEYS)
    ttl = cachetools.TTLCache(maxsize=2 * N_KEYS, ttl=3600)

    rows = {}
    setters = {
        "Cache": cache.set,
        "dict": plain.__setitem__,
        "LRUCache": lru.__setitem__,
        "TTLCache": ttl.__setitem__,
    }
    for name, fn in setters.items():
        rows.setdefault(name, {})["set"] = best_ns_per_op2(fn, keys, values, rounds)
    getters = {"Cache": cache.get, "dict": plain.get, "LRUCache": lru.get, "TTLCache": ttl.get}
    for name, fn in getters.items():
        rows[name]["get hit"] = best_ns_per_op(fn, keys, rounds)
        rows[name]["get miss"] = best_ns_per_op(fn, misses, rounds)
    # The subscription form of a dict lookup, without a method call.
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        for k in keys:
            plain[k]
        best = min(best, (time.perf_counter_ns() - t0) / len(keys))
    rows["dict d[k]"] = {"get hit": best}
    assert cache.get(keys[7]) == values[7] and len(cache) == N_KEYS
    return rows, cache, keys


def threaded_gets(cache, keys, threads, rounds):
    """Aggregate get throughput (ops/s) of `threads` Python threads on one cache."""
    best = 0.0
    for _ in range(rounds):
        barrier = threading.Barrier(threads + 1)

        def work():
            get = cache.get
            barrier.wait()
            for k in keys:
                get(k)
            barrier.wait()

        ts = [threading.Thread(target=work) for _ in range(threads)]
        for t in ts:
            t.start()
        barrier.wait()
        t0 = time.perf_counter()
        barrier.wait()
        elapsed = time.perf_counter() - t0
        for t in ts:
            t.join()
        best = max(best, threads * len(keys) / elapsed)
    return best


def gil_release_cost(threads, rounds):
    """ns per call of one libc function called with and without releasing the interpreter lock.

    ctypes.CDLL releases the lock around each foreign call, ctypes.PyDLL keeps it; the call is
    otherwise the same, so the difference is what a release and re-take costs.
    """
    released = ctypes.CDLL(None).getpid
    held = ctypes.PyDLL(None).getpid
    args = range(50_000)

    def run(fn):
        if threads == 1:
            return best_ns_per_op(lambda _: fn(), args, rounds)
        results = []

        def work():
            results.append(best_ns_per_op(lambda _: fn(), args, rounds))

        ts = [threading.Thread(target=work) for _ in range(threads)]
        t0 = time.perf_counter_ns()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return (time.perf_counter_ns() - t0) / (threads * rounds * len(args))

    return run(held), run(released)


# ---- resident memory, each measured in a fresh process

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind, n):
    keys_prefix = b"k"
    pad = KEY_LEN - len(keys_prefix)
    before = rss_bytes()
    if kind == "cache":
        store = tolvex.Cache()
        put = store.set
    else:
        store = {}
        put = store.__setitem__
    for i in range(n):
        put(keys_prefix + b"%0*d" % (pad, i), make_value(i))
    after = rss_bytes()
    assert len(store) == n
    print(json.dumps({"per_key": (after - before) / n}))


def memory_per_key(kind, n):
    out = subprocess.run([sys.executable, __file__, "--memory-child", kind, str(n)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)["per_key"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer rounds and keys")
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]))
        return
    rounds = 3 if args.quick else 7
    mem_keys = 200_000 if args.quick else 1_000_000

    print(f"Python {sys.version.split()[0]}, {N_KEYS} keys of {KEY_LEN} bytes, values of {VALUE_LEN} bytes, "
          f"best of {rounds} rounds")
    rows, cache, keys = single_thread(rounds)
    print(f"\n{'ns/op':<12}{'get hit':>10}{'get miss':>10}{'set':>10}")
    for name, r in rows.items():
        cells = "".join(f"{r[c]:>10.1f}" if c in r else f"{'':>10}" for c in ("get hit", "get miss", "set"))
        print(f"{name:<12}{cells}")

    c, lru = rows["Cache"], rows["LRUCache"]
    print("\nratios (higher is better for throughput ratios)")
    print(f"  get hit  throughput vs LRUCache: {lru['get hit'] / c['get hit']:.2f}x   (goal >= 2x)")
    print(f"  get miss throughput vs LRUCache: {lru['get miss'] / c['get miss']:.2f}x")
    print(f"  set      throughput vs LRUCache: {lru['set'] / c['set']:.2f}x   (goal >= 2x)")
    print(f"  set      throughput vs TTLCache: {rows['TTLCache']['set'] / c['set']:.2f}x")
    print(f"  get hit  cost vs dict.get(k):    {c['get hit'] / rows['dict']['get hit']:.2f}x   (goal <= 5x)")
    print(f"  get hit  cost vs d[k]:           {c['get hit'] / rows['dict d[k]']['get hit']:.2f}x")

    one = threaded_gets(cache, keys, 1, rounds)
    four = threaded_gets(cache, keys, 4, rounds)
    print(f"\nCache.get from threads: 1 thread {one / 1e6:.2f} M ops/s, 4 threads {four / 1e6:.2f} M ops/s "
          f"aggregate = {four / one:.2f}x   (goal >= 0.8x)")
    held1, released1 = gil_release_cost(1, rounds)
    held4, released4 = gil_release_cost(4, rounds)
    print("interpreter lock release + re-take, measured on a libc call (ns/call):")
    print(f"  1 thread : held {held1:.1f}, released {released1:.1f}, cost {released1 - held1:.1f}")
    print(f"  4 threads: held {held4:.1f}, released {released4:.1f}, cost {released4 - held4:.1f} (aggregate)")

    cache_mem = memory_per_key("cache", mem_keys)
    dict_mem = memory_per_key("dict", mem_keys)
    print(f"\nresident memory per key after {mem_keys} sets: Cache {cache_mem:.1f} B, dict {dict_mem:.1f} B, "
          f"ratio {cache_mem / dict_mem:.2f}x   (goal <= 0.75x)")


if __name__ == "__main__":
    main()
