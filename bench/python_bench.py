"""Throughput and memory of tolvex.Cache from Python, side by side with a dict and other caches.

A plain script (not a test): python bench/python_bench.py [--quick] [--peers-only] [--collections] [--cpu]

Every throughput figure comes from the same loop shape, `for k in keys: f(k)` with f a bound method
looked up once, repeated and reported as the best round. Keys are 16 bytes, values 100 bytes, 100k
keys. The peers (cachetools, cachebox, lru-dict, moka-py) are benchmark-only dependencies (the `bench`
extra); a peer that is not installed is left out of the table.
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
from _common import KEY_LEN, VALUE_LEN, make_keys, make_value, optional_peer

cachebox = optional_peer("cachebox")
lru_dict = optional_peer("lru")
moka_py = optional_peer("moka_py")

N_KEYS = 100_000


# The clock of the one-thread loops: wall time, or with --cpu the calling thread's CPU time, which
# leaves out the time the thread waits for a CPU on a loaded machine (the threaded figures are
# always wall time).
clock_ns = time.perf_counter_ns


def best_ns_per_op(fn, args, rounds):
    best = float("inf")
    for _ in range(rounds):
        t0 = clock_ns()
        for a in args:
            fn(a)
        best = min(best, (clock_ns() - t0) / len(args))
    return best


def best_ns_per_op2(fn, keys, values, rounds):
    return best_ns_per_op2_changing(fn, keys, [values], rounds)


def best_ns_per_op2_changing(fn, keys, value_sets, rounds):
    """As best_ns_per_op2, with each round storing the next of value_sets (so every store changes the
    value a key holds, where best_ns_per_op2 from its second round on stores the value already held)."""
    best = float("inf")
    for r in range(rounds):
        values = value_sets[r % len(value_sets)]
        t0 = clock_ns()
        for k, v in zip(keys, values):
            fn(k, v)
        best = min(best, (clock_ns() - t0) / len(keys))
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
        t0 = clock_ns()
        for k in keys:
            plain[k]
        best = min(best, (clock_ns() - t0) / len(keys))
    rows["dict d[k]"] = {"get hit": best}
    assert cache.get(keys[7]) == values[7] and len(cache) == N_KEYS
    return rows, cache, keys


def threaded_rate(fn, keys, values, threads, rounds):
    """Aggregate ops/s of `threads` threads each calling fn over all keys (fn(k) or fn(k, v))."""
    best = 0.0
    for _ in range(rounds):
        barrier = threading.Barrier(threads + 1)

        def work():
            f = fn  # a local, as in the one-thread loops
            barrier.wait()
            if values is None:
                for k in keys:
                    f(k)
            else:
                for k, v in zip(keys, values):
                    f(k, v)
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


# ---- side by side with the other in-process caches

def locked(fn):
    lock = threading.Lock()

    def call(*args):
        with lock:
            return fn(*args)

    return call


def peer_backends():
    """name -> (get, set, thread-safe get, thread-safe set); None where a backend has no such form."""
    cap = 2 * N_KEYS
    out = {}
    d = {}
    out["dict (the limit)"] = (d.get, d.__setitem__, d.get, d.__setitem__)
    if cachebox is not None:
        cb = cachebox.LRUCache(cap)
        out["cachebox.LRUCache"] = (cb.get, cb.__setitem__, cb.get, cb.__setitem__)
    if lru_dict is not None:
        ld = lru_dict.LRU(cap)
        out["lru-dict"] = (ld.get, ld.__setitem__, None, None)
    ct = cachetools.LRUCache(maxsize=cap)
    out["cachetools.LRUCache"] = (ct.get, ct.__setitem__, locked(ct.get), locked(ct.__setitem__))
    if moka_py is not None:
        mk = moka_py.Moka(cap)
        out["moka-py"] = (mk.get, mk.set, mk.get, mk.set)
    c = tolvex.Cache()
    out["tolvex Cache"] = (c.get, c.set, c.get, c.set)
    return out


def peer_table(rounds, threads=4):
    keys = make_keys(N_KEYS)
    misses = make_keys(N_KEYS, prefix=b"m")
    values = [make_value(i) for i in range(N_KEYS)]
    other_values = [make_value(i + 1) for i in range(N_KEYS)]
    rows = {}
    for name, (get, put, tget, tput) in peer_backends().items():
        r = {}
        r["set"] = 1e9 / best_ns_per_op2(put, keys, values, rounds)
        r["set, new value"] = 1e9 / best_ns_per_op2_changing(put, keys, [other_values, values], rounds)
        r["get hit"] = 1e9 / best_ns_per_op(get, keys, rounds)
        r["get miss"] = 1e9 / best_ns_per_op(get, misses, rounds)
        if tget is not None:
            r[f"get hit, {threads} threads"] = threaded_rate(tget, keys, None, threads, rounds)
            r[f"set, {threads} threads"] = threaded_rate(tput, keys, values, threads, rounds)
        rows[name] = r
    cols = ["get hit", "get miss", "set", "set, new value", f"get hit, {threads} threads", f"set, {threads} threads"]
    print(f"\nops/s, one instance, best of {rounds} rounds")
    print(f"{'backend':<22}" + "".join(f"{c:>20}" for c in cols))
    for name, r in rows.items():
        print(f"{name:<22}" + "".join(f"{fmt_rate(r[c]):>20}" if c in r else f"{'-':>20}" for c in cols))

    t = rows["tolvex Cache"]
    print("\nratios of tolvex Cache")
    cb = rows.get("cachebox.LRUCache")
    ct = rows["cachetools.LRUCache"]
    if cb:
        print(f"  get hit  vs cachebox:   {t['get hit'] / cb['get hit']:.2f}x  (goal >= 0.8x)")
        print(f"  get miss vs cachebox:   {t['get miss'] / cb['get miss']:.2f}x  (goal >= 0.8x)")
        print(f"  set      vs cachebox:   {t['set'] / cb['set']:.2f}x  (goal >= 1.0x)")
        print(f"  set of a new value vs cachebox: {t['set, new value'] / cb['set, new value']:.2f}x")
    print(f"  get hit  vs cachetools: {t['get hit'] / ct['get hit']:.2f}x  (goal >= 2x)")
    for op in ("get hit", "set"):
        multi = t[f"{op}, {threads} threads"]
        line = f"  {op}, {threads} threads: {multi / t[op]:.2f}x its one-thread figure (goal >= 0.5x)"
        if cb:
            line += f", {multi / cb[f'{op}, {threads} threads']:.2f}x cachebox's (goal >= 1.0x)"
        print(line)
    return rows


def fmt_rate(r):
    return f"{r / 1e6:.2f} M" if r >= 1e6 else f"{r / 1e3:.0f} k"


def batch_table(rounds, batch=100):
    """mget/mset of `batch` keys per call against a loop of single calls, keys per second."""
    keys = make_keys(N_KEYS)
    values = [make_value(i) for i in range(N_KEYS)]
    c = tolvex.Cache()
    chunks = [keys[i:i + batch] for i in range(0, N_KEYS, batch)]
    maps = [dict(zip(keys[i:i + batch], values[i:i + batch])) for i in range(0, N_KEYS, batch)]
    mset_rate = N_KEYS / (best_ns_per_op(c.mset, maps, rounds) * len(maps)) * 1e9
    set_rate = 1e9 / best_ns_per_op2(c.set, keys, values, rounds)
    mget_rate = N_KEYS / (best_ns_per_op(c.mget, chunks, rounds) * len(chunks)) * 1e9
    get_rate = 1e9 / best_ns_per_op(c.get, keys, rounds)
    print(f"\nbatches of {batch} keys (keys/s): mget {fmt_rate(mget_rate)} vs get loop {fmt_rate(get_rate)} = "
          f"{mget_rate / get_rate:.2f}x;  mset {fmt_rate(mset_rate)} vs set loop {fmt_rate(set_rate)} = "
          f"{mset_rate / set_rate:.2f}x  (goal >= 3x)")


# ---- hash, list and set methods from one thread and from four

COLL_KEYS = 1_000
COLL_CALLS = 100_000  # per thread and round
COLL_FIELDS = 10  # fields of each hash, members of each set, elements of each list


def collection_cases(c):
    """(name, loop) pairs; loop(keys) makes one call per key, the bound method looked up once. Each case
    has keys of its own kind: strings for get, hashes, sets and lists of COLL_FIELDS items each."""
    value = make_value(0)
    kinds = {prefix: make_keys(COLL_KEYS, prefix=prefix) for prefix in (b"k", b"h", b"s", b"l")}
    fields = [b"field:%d" % i for i in range(COLL_FIELDS)]
    for k in kinds[b"k"]:
        c.set(k, value)
    for k in kinds[b"h"]:
        for f in fields:
            c.hset(k, f, value)
    for k in kinds[b"s"]:
        c.sadd(k, *fields)
    for k in kinds[b"l"]:
        c.rpush(k, *([value] * COLL_FIELDS))
    field = fields[3]

    def get(keys):
        f = c.get
        for k in keys:
            f(k)

    def hget(keys):
        f = c.hget
        for k in keys:
            f(k, field)

    def hset(keys):
        f = c.hset
        for k in keys:
            f(k, field, value)  # replaces the field's value with one of the same size

    def sismember(keys):
        f = c.sismember
        for k in keys:
            f(k, field)

    def sadd(keys):
        f = c.sadd
        for k in keys:
            f(k, field)  # a member already there: the set's write path, the set unchanged

    def llen(keys):
        f = c.llen
        for k in keys:
            f(k)

    def lrange(keys):
        f = c.lrange
        for k in keys:
            f(k, 0, 0)

    def rpush_lpop(keys):
        push, pop = c.rpush, c.lpop
        for k in keys:
            push(k, value)
            pop(k)

    return [("get", kinds[b"k"], get), ("hget", kinds[b"h"], hget), ("hset", kinds[b"h"], hset),
            ("sismember", kinds[b"s"], sismember), ("sadd", kinds[b"s"], sadd), ("llen", kinds[b"l"], llen),
            ("lrange(k, 0, 0)", kinds[b"l"], lrange), ("rpush+lpop", kinds[b"l"], rpush_lpop)]


def loop_rate(loop, per_thread, threads):
    """Aggregate calls/s of `threads` threads each running loop over its own sequence: by wall time,
    and by the CPU time the threads used (which leaves out the time they wait for a CPU on a loaded
    machine, not the time they spend handing the interpreter lock to each other)."""
    barrier = threading.Barrier(threads + 1)
    cpu_ns = []

    def work(calls):
        barrier.wait()
        t0 = time.thread_time_ns()
        loop(calls)
        cpu_ns.append(time.thread_time_ns() - t0)
        barrier.wait()

    ts = [threading.Thread(target=work, args=(calls,)) for calls in per_thread[:threads]]
    for t in ts:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    barrier.wait()
    elapsed = time.perf_counter() - t0
    for t in ts:
        t.join()
    calls = threads * len(per_thread[0])
    return calls / elapsed, calls / (sum(cpu_ns) / 1e9)


def loop_cpu_ns(loop, calls):
    """CPU time of the calling thread per call: what one thread pays, whatever else loads the machine."""
    t0 = time.thread_time_ns()
    loop(calls)
    return (time.thread_time_ns() - t0) / len(calls)


def collection_table(rounds, threads=4):
    c = tolvex.Cache()
    cases = collection_cases(c)
    # Every thread walks the keys COLL_CALLS / COLL_KEYS times, each from its own starting point, so
    # that the threads do not run on one shard in step.
    sequences = {}
    for name, keys, _ in cases:
        laps = COLL_CALLS // len(keys)
        sequences[name] = [(keys[i * len(keys) // threads:] + keys[:i * len(keys) // threads]) * laps
                           for i in range(threads)]
    zero = {name: (0.0, 0.0) for name, _, _ in cases}
    one = dict(zero)
    many = dict(zero)
    cpu = {name: float("inf") for name, _, _ in cases}

    def best(a, b):
        return max(a[0], b[0]), max(a[1], b[1])

    # Rounds take turns over the cases, so that the load of a shared machine weighs on all alike.
    for _ in range(rounds):
        for name, _, loop in cases:
            seq = sequences[name]
            cpu[name] = min(cpu[name], loop_cpu_ns(loop, seq[0]))
            one[name] = best(one[name], loop_rate(loop, seq, 1))
            many[name] = best(many[name], loop_rate(loop, seq, threads))
    print(f"\nhash, list and set methods: {COLL_KEYS} keys of each kind, {COLL_CALLS} calls a thread, best of {rounds}")
    print(f"{'':<18}{'ns/call':>9}{'calls/s, wall time':>30}{'calls/s, CPU time':>30}")
    print(f"{'method':<18}{'CPU':>9}{'1 thread':>11}{f'{threads} threads':>11}{'ratio':>8}"
          f"{'1 thread':>11}{f'{threads} threads':>11}{'ratio':>8}{'vs get':>8}")
    for name, _, _ in cases:
        (w1, c1), (w4, c4) = one[name], many[name]
        print(f"{name:<18}{cpu[name]:>9.1f}{fmt_rate(w1):>11}{fmt_rate(w4):>11}{w4 / w1:>7.2f}x"
              f"{fmt_rate(c1):>11}{fmt_rate(c4):>11}{c4 / c1:>7.2f}x{cpu['get'] / cpu[name]:>7.2f}x")
    print(f"  goals: {threads} threads >= 0.8x one thread for every method but get; one thread's hget, "
          "sismember and llen >= 0.95x get (vs get: by CPU time per call)")
    assert c.hget(cases[1][1][0], b"field:3") == make_value(0) and c.llen(cases[5][1][0]) == COLL_FIELDS
    return cpu, one, many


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
    parser.add_argument("--peers-only", action="store_true", help="only the side-by-side table and batches")
    parser.add_argument("--collections", action="store_true",
                        help="only the hash, list and set methods from one thread and from four")
    parser.add_argument("--cpu", action="store_true",
                        help="time the one-thread loops by the thread's CPU time instead of wall time")
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    global clock_ns
    if args.cpu:
        clock_ns = time.thread_time_ns
    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]))
        return
    rounds = 3 if args.quick else 7
    mem_keys = 200_000 if args.quick else 1_000_000

    print(f"Python {sys.version.split()[0]}, {N_KEYS} keys of {KEY_LEN} bytes, values of {VALUE_LEN} bytes, "
          f"best of {rounds} rounds, one-thread loops timed by {'CPU' if args.cpu else 'wall'} time")
    if args.collections:
        print(f"tolvex from {os.path.dirname(tolvex.__file__)}")
        collection_table(rounds)
        return
    peer_table(rounds)
    batch_table(rounds)
    if args.peers_only:
        return
    collection_table(rounds)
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

    one = threaded_rate(cache.get, keys, None, 1, rounds)
    four = threaded_rate(cache.get, keys, None, 4, rounds)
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
