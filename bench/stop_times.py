"""How long single Cache calls stop the other Python threads of the process.

A plain script (not a test): python bench/stop_times.py [--members N] [--keys N] [--shards N] [--element-mib N]
[SCENARIO ...]

Beside the calls a ticker thread runs a Python loop that notes the longest stretch between two of its
turns: while a call keeps the interpreter lock, the ticker cannot run, so its longest stretch during
the call is how long the call stopped every other Python thread (a call that gives the lock up lets
it run and the stretch stays near the switch interval, 5 ms by default).

Scenarios (all by default):
  set-over-set   set over a set of --members members (default 2,000,000): the call's time and the stop
  mset-over-set  the same through mset
  fill           Cache(shards=--shards, default 1) filled with --keys keys (default 2,000,000) by single
                 sets: the slowest set and the longest stop over the whole fill
  large-element  calls that free one element of --element-mib MiB (default 256) inside a hash, set or
                 list (delete, hdel, hset of a short value over it, set over the hash or set, lpop),
                 and the delete of a string of that size beside them: each call's time and the stop
"""
import argparse
import sys
import threading
import time

import tolvex

from _common import make_keys


class Ticker:
    """A thread that notes the longest gap between two of its loop turns since the last reset()."""

    def __init__(self):
        self.longest = 0.0
        self._reset = False
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last = time.perf_counter()
        while not self._stop:
            now = time.perf_counter()
            if self._reset:
                self._reset = False
                self.longest = 0.0
            elif now - last > self.longest:
                self.longest = now - last
            last = now

    def reset(self):
        """Starts a new measure; the gap under way when it is called does not count."""
        self._reset = True
        while self._reset:
            time.sleep(0.001)

    def settle(self):
        """Lets the ticker take its turn after a call, so the gap that the call ended is noted."""
        time.sleep(0.02)
        return self.longest

    def stop(self):
        self._stop = True
        self._thread.join()


def big_set(c, key, members):
    chunk = 100_000
    for start in range(0, members, chunk):
        c.sadd(key, *(b"m%d" % i for i in range(start, min(members, start + chunk))))
    assert c.scard(key) == members


def replace_over_set(ticker, members, write):
    c = tolvex.Cache()
    big_set(c, b"big", members)
    ticker.reset()
    t0 = time.perf_counter()
    write(c)
    took = time.perf_counter() - t0
    stopped = ticker.settle()
    assert c.get(b"big") == b"v"
    return took, stopped


LARGE_ELEMENT_CALLS = [
    # (what, the kind of collection, the call; the call's result is kept until the stop is noted)
    ("delete of a string", "string", lambda c: c.delete(b"k")),
    ("delete of a hash holding it as a field", "hash", lambda c: c.delete(b"k")),
    ("hdel of that field", "hash", lambda c: c.hdel(b"k", b"large")),
    ("hset of a short value over that field", "hash", lambda c: c.hset(b"k", b"large", b"short")),
    ("set over a hash holding it", "hash", lambda c: c.set(b"k", b"v")),
    ("delete of a set holding it as a member", "set", lambda c: c.delete(b"k")),
    ("set over a set holding it", "set", lambda c: c.set(b"k", b"v")),
    ("delete of a list holding it", "list", lambda c: c.delete(b"k")),
    ("lpop of it", "list", lambda c: c.lpop(b"k")),
]


def large_element(ticker, element, kind, call):
    c = tolvex.Cache()
    if kind == "string":
        c.set(b"k", element)
    elif kind == "hash":
        c.hset(b"k", b"large", element)
        c.hset(b"k", b"small", b"v")
    elif kind == "set":
        c.sadd(b"k", element, b"small")
    else:
        c.rpush(b"k", element, b"small")
    ticker.reset()
    t0 = time.perf_counter()
    result = call(c)
    took = time.perf_counter() - t0
    stopped = ticker.settle()
    del result
    return took, stopped


def fill(ticker, keys, shards):
    c = tolvex.Cache(shards=shards)
    names = make_keys(keys)
    put = c.set
    clock = time.perf_counter
    slowest = 0.0
    ticker.reset()
    for k in names:
        t0 = clock()
        put(k, b"v")
        t = clock() - t0
        if t > slowest:
            slowest = t
    stopped = ticker.settle()
    assert len(c) == keys
    return slowest, stopped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--members", type=int, default=2_000_000)
    parser.add_argument("--keys", type=int, default=2_000_000)
    parser.add_argument("--shards", type=int, default=1)
    parser.add_argument("--element-mib", type=int, default=256)
    parser.add_argument("scenarios", nargs="*", default=["set-over-set", "mset-over-set", "fill", "large-element"])
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, tolvex from {tolvex.__file__}, "
          f"switch interval {sys.getswitchinterval() * 1e3:.0f} ms")
    ticker = Ticker()
    try:
        for name in args.scenarios:
            if name == "set-over-set":
                took, stopped = replace_over_set(ticker, args.members, lambda c: c.set(b"big", b"v"))
                print(f"set over a set of {args.members:,} members: {took * 1e3:.1f} ms, "
                      f"other threads stopped {stopped * 1e3:.1f} ms")
            elif name == "mset-over-set":
                took, stopped = replace_over_set(ticker, args.members, lambda c: c.mset({b"big": b"v"}))
                print(f"mset over a set of {args.members:,} members: {took * 1e3:.1f} ms, "
                      f"other threads stopped {stopped * 1e3:.1f} ms")
            elif name == "fill":
                slowest, stopped = fill(ticker, args.keys, args.shards)
                print(f"Cache(shards={args.shards}) filled with {args.keys:,} keys: slowest set "
                      f"{slowest * 1e3:.1f} ms, other threads stopped at most {stopped * 1e3:.1f} ms")
            elif name == "large-element":
                element = b"x" * (args.element_mib << 20)
                for what, kind, call in LARGE_ELEMENT_CALLS:
                    took, stopped = large_element(ticker, element, kind, call)
                    print(f"{args.element_mib} MiB element, {what}: {took * 1e3:.1f} ms, "
                          f"other threads stopped {stopped * 1e3:.1f} ms")
                del element
            else:
                parser.error(f"unknown scenario {name}")
    finally:
        ticker.stop()


if __name__ == "__main__":
    main()
