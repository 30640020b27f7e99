"""Several Python threads on one Cache: correct results, no crash, no deadlock, the lock released."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from interpreter_lock import counting_thread, stop_of, ticking_thread
from tolvex import Cache, Server

THREADS = 8
JOIN_TIMEOUT = 60


def run_threads(target, count=THREADS):
    errors = []

    def wrapped(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=wrapped, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "threads did not finish (deadlock?)"
    assert errors == []


def test_counters_and_collections_from_many_threads():
    c = Cache(shards=4)
    rounds = 2000

    def work(i):
        for n in range(rounds):
            c.incr("shared")
            c.rpush("list", i)
            c.sadd("set", f"{i}:{n % 50}")
            c.hset("hash", f"{i}:{n % 10}", n)
            c.set(f"own:{i}:{n % 100}", n)
            assert c.get(f"own:{i}:{n % 100}") == str(n).encode()

    run_threads(work)
    assert c.get("shared") == str(THREADS * rounds).encode()
    assert c.llen("list") == THREADS * rounds
    assert c.scard("set") == THREADS * 50
    assert c.hlen("hash") == THREADS * 10
    items = c.lrange("list", 0, -1)
    assert sorted(set(items)) == sorted(str(i).encode() for i in range(THREADS))
    assert len(c) == 4 + THREADS * 100


def test_readers_writers_and_flush_on_one_shard():
    # Everything lands on one shard lock; a lock taken with the interpreter lock held would deadlock.
    c = Cache(shards=1, max_memory=1 << 20, policy="allkeys-lru")
    stop = threading.Event()

    def work(i):
        n = 0
        while not stop.is_set() and n < 3000:
            key = f"k{n % 200}"
            c.set(key, "x" * (n % 300))
            c.get(key)
            c.mget([key, "k1", "k2"])
            c.delete(f"k{(n + 7) % 200}")
            if i == 0 and n % 500 == 0:
                c.flush()
                c.keys()
                len(c)
            n += 1

    run_threads(work)
    assert c.used_memory <= (1 << 20) + 64 * 1024


def test_no_deadlock_with_a_thread_holding_the_interpreter_lock():
    c = Cache()
    c.set("k", "v")
    done = threading.Event()
    spins = [0]

    def spinner(_):
        # Pure Python work: holds the interpreter lock except at the interpreter's switch points.
        while not done.is_set():
            spins[0] += 1

    def caller(_):
        try:
            for _ in range(20000):
                assert c.get("k") == b"v"
                c.set("k", "v")
        finally:
            done.set()

    spin = threading.Thread(target=spinner, args=(0,))
    spin.start()
    run_threads(caller, count=2)
    spin.join(JOIN_TIMEOUT)
    assert not spin.is_alive()
    assert spins[0] > 0


def test_long_store_call_releases_the_interpreter_lock():
    c = Cache()
    c.mset({f"key:{i}": i for i in range(300_000)})
    # The counting thread can only run while the main thread has released the interpreter lock
    # itself, that is inside the store call.
    with counting_thread() as counting:
        before = counting.count
        keys = c.keys()
        during = counting.count - before
    assert len(keys) == 300_000
    assert during > 1000


# A short call keeps the interpreter lock, but gives it up before work that grows with the data:
# freeing a large collection that the write replaces, or moving every entry of a shard's table into a
# grown one. The counting thread runs only while the calling thread has given the lock up itself.
# It needs a moment to wake up and take the lock, and on a busy machine the work can end first (the
# caller then simply takes the lock back): so the work is prepared TRIES times over, and tried again
# on the next one until the counting thread has run. The tries together stay well within the
# counting thread's switch interval, so a count still comes only from a lock given up in the call.

LARGE = 200_000
TRIES = 3


def fill_collection(c, key, kind):
    members = [b"m%d" % i for i in range(LARGE)]
    if kind == "set":
        c.sadd(key, *members)
    elif kind == "list":
        c.rpush(key, *members)
    else:
        for m in members:
            c.hset(key, m, b"v")


def counts_until_it_runs(counting, calls):
    """The counting thread's count during each call, calling them in turn until one lets it run."""
    counts = []
    for call in calls:
        before = counting.count
        call()
        counts.append(counting.count - before)
        if counts[-1] > 0:
            break
    return counts


@pytest.mark.parametrize("write, kind, max_memory", [
    ("set", "set", 0),
    ("set", "hash", 0),
    ("set", "list", 0),
    ("mset", "set", 0),
    # Under a memory limit mset stores pair by pair, through set's path.
    ("mset", "hash", 1 << 30),
])
def test_replacing_a_large_collection_lets_other_threads_run(write, kind, max_memory):
    c = Cache(max_memory=max_memory)
    keys = [f"big{i}" for i in range(TRIES)]
    for key in keys:
        fill_collection(c, key, kind)

    def replace(key):
        if write == "set":
            assert c.set(key, "v") is True
        else:
            c.mset({key: "v"})

    with counting_thread() as counting:
        counts = counts_until_it_runs(counting, [lambda key=key: replace(key) for key in keys])
    assert [c.get(key) for key in keys[:len(counts)]] == [b"v"] * len(counts)
    assert counts[-1] > 0, counts


def test_growing_a_large_shard_table_lets_other_threads_run():
    # A table of 2**18 slots (one shard) is full at 229,376 keys; the next new key moves them all into
    # a table of twice the size.
    full = 2**18 // 8 * 7
    keys = {b"k%d" % i: b"v" for i in range(full)}
    caches = [Cache(shards=1) for _ in range(TRIES)]
    for c in caches:
        c.mset(keys)

    def grow(c):
        assert c.set(b"one more", b"v") is True

    with counting_thread() as counting:
        counts = counts_until_it_runs(counting, [lambda c=c: grow(c) for c in caches])
    assert [len(c) for c in caches[:len(counts)]] == [full + 1] * len(counts)
    assert counts[-1] > 0, counts


# The same holds for a large string: a short call gives the lock up before it regrows the string's
# buffer (append) or frees it (a write over it, a delete).
LARGE_STRING = 64 << 20


@pytest.mark.parametrize("write", ["append", "set", "mset", "delete"])
def test_regrowing_or_freeing_a_large_string_lets_other_threads_run(write):
    c = Cache()
    keys = [f"big{i}" for i in range(TRIES)]
    big = b"x" * LARGE_STRING
    for key in keys:
        c.set(key, big)
    del big

    def change(key):
        if write == "append":
            assert c.append(key, b"y") == LARGE_STRING + 1
        elif write == "set":
            assert c.set(key, b"v") is True
        elif write == "mset":
            c.mset({key: b"v"})
        else:
            assert c.delete(key) == 1

    with counting_thread() as counting:
        counts = counts_until_it_runs(counting, [lambda key=key: change(key) for key in keys])
    changed = keys[:len(counts)]
    if write == "append":
        assert [c.get(key)[-2:] for key in changed] == [b"xy"] * len(counts)
    elif write == "delete":
        assert [c.exists(key) for key in changed] == [False] * len(counts)
    else:
        assert [c.get(key) for key in changed] == [b"v"] * len(counts)
    assert counts[-1] > 0, counts


# And for a large element inside a collection: one field, member or element of LARGE_ELEMENT bytes,
# freed by a short call (the collection's delete, replacement or eviction, or the element's removal
# or overwrite), is freed after the call gives the interpreter lock up, so another thread's longest
# stop over the call stays well under half of the call, nearly all of which is the free. The stop is
# judged against the call's own length, not in absolute times, so that a loaded machine slows both
# alike; a call that kept the lock stops the other thread for almost all of it (about 0.9 of it at
# this size) on every try. Each try takes a fresh cache; a try is repeated (up to TRIES times) only
# for the odd one where the other thread was not scheduled in time.
LARGE_ELEMENT = 512 << 20


def cache_holding(kind, element, **kwargs):
    """A Cache whose key "k" holds a collection of `kind` with the large element and a small one (so
    that the key stays when only the large one goes); a list holds the large one at its left end, or
    at its right end for "list, right"."""
    c = Cache(**kwargs)
    if kind == "hash":
        c.hset("k", "large", element)
        c.hset("k", "small", "v")
    elif kind == "set":
        c.sadd("k", element, "small")
    elif kind == "list":
        c.rpush("k", element, "small")
    else:
        c.rpush("k", "small", element)
    return c


# name: (kind, Cache arguments, the call, what the cache holds after it)
FREEING_A_LARGE_ELEMENT = {
    "delete of a hash": ("hash", {}, lambda c: c.delete("k"), lambda c: not c.exists("k")),
    "hdel of the large field": (
        "hash", {}, lambda c: c.hdel("k", "large"), lambda c: c.hgetall("k") == {b"small": b"v"}),
    "hset of a short value over the large field": (
        "hash", {}, lambda c: c.hset("k", "large", "short"), lambda c: c.hget("k", "large") == b"short"),
    "set over a hash": ("hash", {}, lambda c: c.set("k", "v"), lambda c: c.get("k") == b"v"),
    "mset over a hash": ("hash", {}, lambda c: c.mset({"k": "v"}), lambda c: c.get("k") == b"v"),
    "eviction of a hash": (
        "hash", {"max_memory": LARGE_ELEMENT + (8 << 10), "policy": "allkeys-lru"},
        lambda c: c.set("other", "x" * 10_000), lambda c: not c.exists("k") and c.exists("other")),
    "flush of a hash": ("hash", {}, lambda c: c.flush(), lambda c: len(c) == 0),
    "delete of a set": ("set", {}, lambda c: c.delete("k"), lambda c: not c.exists("k")),
    "set over a set": ("set", {}, lambda c: c.set("k", "v"), lambda c: c.get("k") == b"v"),
    "delete of a list": ("list", {}, lambda c: c.delete("k"), lambda c: not c.exists("k")),
    "lpop of the large element": ("list", {}, lambda c: c.lpop("k"), lambda c: c.lrange("k", 0, -1) == [b"small"]),
    "rpop of the large element": (
        "list, right", {}, lambda c: c.rpop("k"), lambda c: c.lrange("k", 0, -1) == [b"small"]),
}


@pytest.mark.parametrize("case", FREEING_A_LARGE_ELEMENT)
def test_freeing_a_large_element_of_a_collection_lets_other_threads_run(case):
    kind, kwargs, call, holds = FREEING_A_LARGE_ELEMENT[case]
    element = b"x" * LARGE_ELEMENT
    tries = []
    with ticking_thread() as ticker:
        for _ in range(TRIES):
            c = cache_holding(kind, element, **kwargs)
            took, stopped, result = stop_of(ticker, lambda: call(c))
            tries.append((round(took * 1e3, 1), round(stopped * 1e3, 1)))
            assert holds(c)
            if case.endswith("pop of the large element"):
                assert result == element
            del c, result
            if stopped < took / 2:
                break
    assert tries[-1][1] < tries[-1][0] / 2, f"(call ms, longest stop ms) of each try: {tries}"


# A large value read is copied into the result's bytes object with the interpreter lock let go (the
# object is made with the lock held, but unfilled), and so is a large member's or field's hash computed
# for the result's set or dict; a call on a large key gives the lock up before it hashes the key, and
# before it copies or frees it. So another thread's longest stop over such a call stays far under a
# quarter of it; a call that copied or hashed 256 MiB with the lock held stopped it for half of the
# call or more. As above, each try takes a fresh cache, and is repeated only when the other thread was
# not scheduled in time.
LARGE_VALUE = 256 << 20

# name: (fill(cache, large), call(cache, large), whether the result and the cache are right after it)
LARGE_READS_AND_KEYS = {
    "get": (lambda c, v: c.set("k", v), lambda c, v: c.get("k"), lambda c, v, r: r == v),
    "mget": (lambda c, v: c.set("k", v), lambda c, v: c.mget(["k", "missing"]), lambda c, v, r: r == [v, None]),
    "hget": (lambda c, v: c.hset("k", "f", v), lambda c, v: c.hget("k", "f"), lambda c, v, r: r == v),
    "hgetall": (lambda c, v: c.hset("k", "f", v), lambda c, v: c.hgetall("k"), lambda c, v, r: r == {b"f": v}),
    "hgetall of a large field": (
        lambda c, v: c.hset("k", v, "x"), lambda c, v: c.hgetall("k"), lambda c, v, r: r == {v: b"x"}),
    "lrange": (
        lambda c, v: c.rpush("k", v, "small"), lambda c, v: c.lrange("k", 0, -1), lambda c, v, r: r == [v, b"small"]),
    "smembers": (lambda c, v: c.sadd("k", v), lambda c, v: c.smembers("k"), lambda c, v, r: r == {v}),
    "hset making a hash under a large key": (
        lambda c, v: None, lambda c, v: c.hset(v, "f", "x"), lambda c, v, r: r is True and c.hget(v, "f") == b"x"),
    "delete of a hash under a large key": (
        lambda c, v: c.hset(v, "f", "x"), lambda c, v: c.delete(v), lambda c, v, r: r == 1 and not c.exists(v)),
    "set under a large key": (
        lambda c, v: None, lambda c, v: c.set(v, "x"), lambda c, v, r: r is True and c.get(v) == b"x"),
    "keys with a large key": (lambda c, v: c.set(v, "x"), lambda c, v: c.keys(), lambda c, v, r: r == [v]),
}


def stops_of_large_calls(fill, call, right, large, tries, small_enough):
    """Runs call(c, large) on a fresh cache filled by fill(c, large), up to `tries` times, until the
    other thread's longest stop is small_enough(took, stopped) (seconds); right(c, large, result)
    must hold after each. Returns (call ms, longest stop ms) of each try, the last one deciding."""
    out = []
    with ticking_thread() as ticker:
        for _ in range(tries):
            c = Cache()
            fill(c, large)
            took, stopped, result = stop_of(ticker, lambda: call(c, large))
            out.append((round(took * 1e3, 1), round(stopped * 1e3, 1)))
            assert right(c, large, result)
            del c, result
            if small_enough(took, stopped):
                break
    return out


@pytest.mark.parametrize("case", LARGE_READS_AND_KEYS)
def test_large_read_or_key_lets_other_threads_run(case):
    fill, call, right = LARGE_READS_AND_KEYS[case]
    tries = stops_of_large_calls(fill, call, right, b"x" * LARGE_VALUE, TRIES,
                                 lambda took, stopped: stopped < took / 4)
    assert tries[-1][1] < tries[-1][0] / 4, f"(call ms, longest stop ms) of each try: {tries}"


def holding(c, kind, key):
    """Fills key with a small value of kind: the string "1", the hash {"f": "x"}, the list ["e"] or
    the set {"m"}."""
    {"string": lambda: c.set(key, "1"), "hash": lambda: c.hset(key, "f", "x"),
     "list": lambda: c.rpush(key, "e"), "set": lambda: c.sadd(key, "m")}[kind]()


# A large argument (LARGE_VALUE bytes) is copied, hashed and compared with the interpreter lock let go,
# in every position of every method: a value handed over to the store (a list element, a set member, a
# hash value) is copied into the store's buffer once the lock is let go, and a call that hashes or
# compares a large key, field or member lets it go first. So, as above, another thread's longest stop
# over such a call stays under a quarter of it (or under 10 ms, for a call that is short anyway); a
# call that copied or hashed the argument with the lock held stopped it for most of the call. The
# three large-key cases of LARGE_READS_AND_KEYS are not repeated, and keys' pattern is left out:
# compiling a pattern that long takes far longer than copying it.
# name: (fill(cache, large), call(cache, large), whether the result and the cache are right after it)
LARGE_ARGUMENTS = {
    # strings and keys
    "set: value": (lambda c, v: None, lambda c, v: c.set("k", v), lambda c, v, r: r is True and c.get("k") == v),
    "get: key": (lambda c, v: c.set(v, "x"), lambda c, v: c.get(v), lambda c, v, r: r == b"x"),
    "mget: a key": (lambda c, v: c.set(v, "x"), lambda c, v: c.mget(["a", v]), lambda c, v, r: r == [None, b"x"]),
    "mset: a key": (lambda c, v: None, lambda c, v: c.mset({"a": "1", v: "x"}), lambda c, v, r: c.get(v) == b"x"),
    "mset: a value": (lambda c, v: None, lambda c, v: c.mset({"a": "1", "k": v}), lambda c, v, r: c.get("k") == v),
    "incr: key": (lambda c, v: holding(c, "string", v), lambda c, v: c.incr(v), lambda c, v, r: r == 2),
    "decr: key": (lambda c, v: holding(c, "string", v), lambda c, v: c.decr(v), lambda c, v, r: r == 0),
    "append: key": (
        lambda c, v: holding(c, "string", v), lambda c, v: c.append(v, "2"), lambda c, v, r: r == 2),
    "append: value": (
        lambda c, v: holding(c, "string", "k"), lambda c, v: c.append("k", v),
        lambda c, v, r: r == len(v) + 1 and c.get("k") == b"1" + v),
    "delete: a key": (
        lambda c, v: c.set(v, "x"), lambda c, v: c.delete("a", v), lambda c, v, r: r == 1 and not c.exists(v)),
    "exists: key": (lambda c, v: c.set(v, "x"), lambda c, v: c.exists(v), lambda c, v, r: r is True),
    "expire: key": (lambda c, v: c.set(v, "x"), lambda c, v: c.expire(v, 100), lambda c, v, r: r is True),
    "pexpire: key": (lambda c, v: c.set(v, "x"), lambda c, v: c.pexpire(v, 100_000), lambda c, v, r: r is True),
    "persist: key": (lambda c, v: c.set(v, "x", ex=100), lambda c, v: c.persist(v), lambda c, v, r: r is True),
    "ttl: key": (lambda c, v: c.set(v, "x", ex=100), lambda c, v: c.ttl(v), lambda c, v, r: 0 < r <= 100),
    "pttl: key": (lambda c, v: c.set(v, "x"), lambda c, v: c.pttl(v), lambda c, v, r: r == -1),
    # hashes
    "hset: field": (lambda c, v: None, lambda c, v: c.hset("h", v, "x"), lambda c, v, r: r is True),
    "hset: value": (
        lambda c, v: None, lambda c, v: c.hset("h", "f", v), lambda c, v, r: r is True and c.hget("h", "f") == v),
    "hset: value over a field": (
        lambda c, v: holding(c, "hash", "h"), lambda c, v: c.hset("h", "f", v),
        lambda c, v, r: r is False and c.hget("h", "f") == v),
    "hget: key": (lambda c, v: holding(c, "hash", v), lambda c, v: c.hget(v, "f"), lambda c, v, r: r == b"x"),
    "hget: field": (lambda c, v: c.hset("h", v, "x"), lambda c, v: c.hget("h", v), lambda c, v, r: r == b"x"),
    "hget: a missing field": (
        lambda c, v: holding(c, "hash", "h"), lambda c, v: c.hget("h", v), lambda c, v, r: r is None),
    "hdel: key": (lambda c, v: holding(c, "hash", v), lambda c, v: c.hdel(v, "f"), lambda c, v, r: r == 1),
    "hdel: a field": (
        lambda c, v: c.hset("h", v, "x"), lambda c, v: c.hdel("h", "a", v), lambda c, v, r: r == 1),
    "hlen: key": (lambda c, v: holding(c, "hash", v), lambda c, v: c.hlen(v), lambda c, v, r: r == 1),
    "hgetall: key": (
        lambda c, v: holding(c, "hash", v), lambda c, v: c.hgetall(v), lambda c, v, r: r == {b"f": b"x"}),
    # lists
    "lpush: key": (lambda c, v: None, lambda c, v: c.lpush(v, "e"), lambda c, v, r: r == 1),
    "lpush: value": (
        lambda c, v: None, lambda c, v: c.lpush("l", v), lambda c, v, r: r == 1 and c.lrange("l", 0, -1) == [v]),
    "rpush: key": (lambda c, v: holding(c, "list", v), lambda c, v: c.rpush(v, "e"), lambda c, v, r: r == 2),
    "rpush: value": (
        lambda c, v: None, lambda c, v: c.rpush("l", v), lambda c, v, r: r == 1 and c.lrange("l", 0, -1) == [v]),
    "rpush: a value after a short one": (
        lambda c, v: holding(c, "list", "l"), lambda c, v: c.rpush("l", "a", v, "b"),
        lambda c, v, r: r == 4 and c.lrange("l", 0, -1) == [b"e", b"a", v, b"b"]),
    "lpop: key": (lambda c, v: holding(c, "list", v), lambda c, v: c.lpop(v), lambda c, v, r: r == b"e"),
    "rpop: key": (lambda c, v: holding(c, "list", v), lambda c, v: c.rpop(v), lambda c, v, r: r == b"e"),
    "lrange: key": (
        lambda c, v: holding(c, "list", v), lambda c, v: c.lrange(v, 0, -1), lambda c, v, r: r == [b"e"]),
    "llen: key": (lambda c, v: holding(c, "list", v), lambda c, v: c.llen(v), lambda c, v, r: r == 1),
    # sets
    "sadd: key": (lambda c, v: holding(c, "set", v), lambda c, v: c.sadd(v, "n"), lambda c, v, r: r == 1),
    "sadd: a member": (
        lambda c, v: holding(c, "set", "s"), lambda c, v: c.sadd("s", "a", v),
        lambda c, v, r: r == 2 and c.smembers("s") == {b"m", b"a", v}),
    "sadd: a member already there": (
        lambda c, v: c.sadd("s", v), lambda c, v: c.sadd("s", v), lambda c, v, r: r == 0 and c.scard("s") == 1),
    "srem: key": (lambda c, v: holding(c, "set", v), lambda c, v: c.srem(v, "m"), lambda c, v, r: r == 1),
    "srem: a member": (
        lambda c, v: c.sadd("s", v, "m"), lambda c, v: c.srem("s", "a", v),
        lambda c, v, r: r == 1 and c.smembers("s") == {b"m"}),
    "sismember: key": (
        lambda c, v: holding(c, "set", v), lambda c, v: c.sismember(v, "m"), lambda c, v, r: r is True),
    "sismember: member": (
        lambda c, v: c.sadd("s", v), lambda c, v: c.sismember("s", v), lambda c, v, r: r is True),
    "sismember: a missing member": (
        lambda c, v: holding(c, "set", "s"), lambda c, v: c.sismember("s", v), lambda c, v, r: r is False),
    "smembers: key": (
        lambda c, v: holding(c, "set", v), lambda c, v: c.smembers(v), lambda c, v, r: r == {b"m"}),
    "scard: key": (lambda c, v: holding(c, "set", v), lambda c, v: c.scard(v), lambda c, v, r: r == 1),
}


@pytest.mark.parametrize("case", LARGE_ARGUMENTS)
def test_large_argument_lets_other_threads_run(case):
    fill, call, right = LARGE_ARGUMENTS[case]
    large = b"x" * LARGE_VALUE
    hash(large)  # kept by the object: a dict made in the call (mset's) does not hash it with the lock held
    # The shortest of these calls (hashing the argument once) take about 40 ms, which leaves a late turn
    # of the other thread less room than above: a case has up to TRIES + 2 tries.
    tries = stops_of_large_calls(fill, call, right, large, TRIES + 2,
                                 lambda took, stopped: stopped < max(took / 4, 0.010))
    took, stopped = tries[-1]
    assert stopped < max(took / 4, 10), f"(call ms, longest stop ms) of each try: {tries}"


@pytest.mark.parametrize("caches", [1, 4])
def test_objects_freed_while_other_threads_work(caches):
    shared = [Cache() for _ in range(caches)]

    def work(i):
        own = Cache()
        for n in range(500):
            own.set(n, n)
            shared[n % caches].incr("n")
        del own

    run_threads(work)
    assert sum(int(c.get("n")) for c in shared) == THREADS * 500


def test_call_waiting_for_a_shard_lets_other_threads_run():
    # Short calls keep the interpreter lock, but one that has to wait for a shard held by another
    # thread (here a scan by keys()) must give it up while it waits.
    c = Cache(shards=1)
    c.mset({i: i for i in range(300_000)})
    waits = []
    # The counting thread runs only when the writing thread gives the interpreter lock up itself.
    with counting_thread(c.keys) as counting:
        for i in range(40):
            time.sleep(0.005)  # lets the scanner start its next scan
            before, t0 = counting.count, time.perf_counter()
            assert c.set("w", i)
            elapsed = time.perf_counter() - t0
            if elapsed > 0.005:  # this set waited for the scan
                waits.append(counting.count - before)
                if len(waits) == 3:
                    break
    assert waits, "no set ever waited for the scan"
    assert all(n > 0 for n in waits), waits
    assert c.get("w") == str(i).encode()


# One call of each hash, list and set method on the keys "h", "l" and "s" (the i-th of a series).
COLLECTION_CALLS = {
    "hset": lambda c, i: c.hset("h", "f", i),
    "hget": lambda c, i: c.hget("h", "f"),
    "hdel": lambda c, i: c.hdel("h", "absent"),
    "hlen": lambda c, i: c.hlen("h"),
    "hgetall": lambda c, i: c.hgetall("h"),
    "lpush": lambda c, i: c.lpush("l", i),
    "rpush": lambda c, i: c.rpush("l", i),
    "lpop": lambda c, i: c.lpop("l"),
    "rpop": lambda c, i: c.rpop("l"),
    "lrange": lambda c, i: c.lrange("l", 0, 2),
    "llen": lambda c, i: c.llen("l"),
    "sadd": lambda c, i: c.sadd("s", i),
    "srem": lambda c, i: c.srem("s", "absent"),
    "smembers": lambda c, i: c.smembers("s"),
    "sismember": lambda c, i: c.sismember("s", "a"),
    "scard": lambda c, i: c.scard("s"),
}


@pytest.fixture(scope="module")
def busy_shard():
    """A cache of one shard, holding the keys of COLLECTION_CALLS, whose shard another process keeps
    locked exclusively most of the time through a server on the cache (see shard_holder.py)."""
    c = Cache(shards=1)
    server = Server(c, port=0)
    server.start()
    holder = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "shard_holder.py"),
                               str(server.port)], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"ready\n"
        yield c
    finally:
        holder.kill()
        holder.wait(JOIN_TIMEOUT)
        server.stop()


@pytest.mark.parametrize("method", COLLECTION_CALLS)
def test_collection_call_waiting_for_a_shard_lets_other_threads_run(busy_shard, method):
    # A short hash, list or set call keeps the interpreter lock, but gives it up while it waits for
    # a shard that another thread holds (here the server's, working for another process).
    c = busy_shard
    c.hset("h", "f", "v")
    c.rpush("l", *range(10))
    c.sadd("s", "a", "b")
    call = COLLECTION_CALLS[method]
    waits = []
    # The server holds the shard for milliseconds at a time, far less than the switch interval.
    with counting_thread(switch_interval=0.1) as counting:
        for i in range(40):
            # Hands the interpreter lock to the counting thread; taking it back starts a fresh switch
            # interval, so the counting thread cannot be switched in by the interpreter during the call.
            time.sleep(0.005)
            before, t0 = counting.count, time.perf_counter()
            call(c, i)
            elapsed = time.perf_counter() - t0
            if elapsed > 0.003:  # this call waited for the shard
                waits.append(counting.count - before)
                if len(waits) == 2:
                    break
    assert waits, f"no {method} ever waited for the shard"
    assert all(n > 0 for n in waits), waits


def test_persistent_set_under_always_lets_other_threads_run_during_its_sync(tmp_path):
    # Short calls on a persistent store keep the interpreter lock as on an in-memory one; the WAL
    # append must give it up before it writes and syncs.
    c = Cache(persist_dir=str(tmp_path / "data"), fsync="always", snapshot_interval=0)

    # A sync that the disk answers from its cache can end before the counting thread has woken up
    # to take the lock, and then the writer simply takes it back: such a set is tried again. The
    # tries after the counting thread last ran stay within half the switch interval, so the
    # interpreter never forces a switch meanwhile, and a count still comes only from the writer
    # giving the lock up inside the call.
    during = []
    # The counting thread runs only when the writing thread gives the interpreter lock up itself,
    # that is inside the store call.
    with counting_thread() as counting:
        deadline = time.monotonic() + 0.25
        for i in range(3):
            while True:
                before = counting.count
                assert c.set(f"k{i}", "v" * 100)
                n = counting.count - before
                if n > 0 or time.monotonic() > deadline:
                    break
            during.append(n)
            deadline = time.monotonic() + 0.25
    assert all(n > 0 for n in during), during
    c.close()
    reopened = Cache(persist_dir=str(tmp_path / "data"))
    assert [reopened.get(f"k{i}") for i in range(3)] == [b"v" * 100] * 3
    reopened.close()


# ---- results reachable through the cycle collector while they are made

# One thread reads 300 items a call while the main thread walks every 300-item list that the cycle
# collector knows of, slot by slot, as a memory profiler does. The keys go in as a tuple, so every
# such list is a result. A list that another thread can reach before its last slot is filled crashes
# the walk; the one result kept alive shows that the walk meets results.
WALK_RESULTS_WHILE_MADE = """
    import gc, sys, threading, time
    from tolvex import Cache
    c = Cache()
    keys = tuple(b"k%03d" % i for i in range(300))
    c.mset({k: b"v" * 20 for k in keys})
    c.rpush(b"list", *keys)
    read = {"mget": lambda: c.mget(keys), "lrange": lambda: c.lrange(b"list", 0, -1),
            "keys": lambda: c.keys("k*")}[sys.argv[1]]
    stop = threading.Event()
    last = [None]
    def reader():
        while not stop.is_set():
            last[0] = read()  # kept until the next one is whole, for the walk to meet
    t = threading.Thread(target=reader)
    t.start()
    seen = 0
    deadline = time.monotonic() + 5
    while seen < 200 and time.monotonic() < deadline:
        for o in gc.get_objects():
            if type(o) is list and len(o) == 300:
                seen += 1
                for item in o:
                    pass
    stop.set()
    t.join()
    print(seen)
"""


@pytest.mark.parametrize("read", ["mget", "lrange", "keys"])
def test_results_are_whole_before_another_thread_can_reach_them(read):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(WALK_RESULTS_WHILE_MADE), read],
                       capture_output=True, text=True, timeout=JOIN_TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) > 0  # the walk met results
