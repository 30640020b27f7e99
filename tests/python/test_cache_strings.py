"""Cache methods on string values and on keys."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from tolvex import Cache

WRONGTYPE = "^WRONGTYPE Operation against a key holding the wrong kind of value$"


def test_get_and_set_results(cache):
    assert cache.get("missing") is None
    assert cache.set("k", "v") is True
    value = cache.get("k")
    assert type(value) is bytes and value == b"v"
    cache.rpush("list", "x")
    with pytest.raises(TypeError, match=WRONGTYPE):
        cache.get("list")


# Every length up to a few past 32 (short values are copied by size class), and either side of the
# sizes where a read lets the interpreter lock go (16 KiB) and gives its buffer back (64 KiB). Each
# byte differs from its neighbours, so a misplaced or overlapping copy shows.
VALUE_LENGTHS = list(range(41)) + [255, 256, 257, (16 << 10) - 1, 16 << 10, (16 << 10) + 1, (64 << 10) + 1]


def test_get_and_hget_return_values_of_every_length(cache):
    values = {n: bytes((i * 7 + n) % 251 for i in range(n)) for n in VALUE_LENGTHS}
    for n, v in values.items():
        cache.set(b"k%d" % n, v)
        cache.hset(b"h", b"f%d" % n, v)
    assert {n: cache.get(b"k%d" % n) for n in values} == values
    assert {n: cache.hget(b"h", b"f%d" % n) for n in values} == values


def test_get_of_expired_key(cache):
    cache.set("k", "v", px=1)
    time.sleep(0.005)
    assert cache.get("k") is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(ex=1, px=1), "ex and px are mutually exclusive"),
        (dict(ex="1", px=1), "ex and px are mutually exclusive"),  # decided before either is looked at
        (dict(ex=0, px=5), "ex and px are mutually exclusive"),
        (dict(ex=0, nx=True, xx=True), "ex must be a positive integer"),
        (dict(ex=18446744073709552), "ex is too large"),
        (dict(ex=2**63), "ex is out of range"),
        (dict(px=-1), "px must be a positive integer"),
        (dict(nx=True, xx=True), "nx and xx are mutually exclusive"),
    ],
)
def test_set_option_errors(cache, kwargs, message):
    with pytest.raises(ValueError) as info:
        cache.set("k", "v", **kwargs)
    assert str(info.value) == message
    assert cache.get("k") is None


def test_set_option_checks_come_before_the_key(cache):
    with pytest.raises(ValueError, match="^nx and xx are mutually exclusive$"):
        cache.set([1], "v", nx=True, xx=True)
    with pytest.raises(TypeError, match="^argument 'nx': "):
        cache.set("k", "v", ex=1, px=1, nx=1)
    with pytest.raises(TypeError, match="^expected bytes, str, int or float, not list$"):
        cache.set([1], "v", ex=5)


def test_set_largest_ex(cache):
    assert cache.set("k", "v", ex=18446744073709551) is True
    assert cache.ttl("k") > 10**15


def test_set_without_ttl_removes_the_old_one(cache):
    cache.set("k", "v", ex=100)
    assert cache.set("k", "w", ex=None, px=None) is True
    assert cache.pttl("k") == -1


def test_set_nx_xx(cache):
    assert cache.set("k", "v", xx=True) is False
    assert cache.get("k") is None
    assert cache.set("k", "v", nx=True) is True
    assert cache.set("k", "w", nx=True) is False
    assert cache.set("k", "w", xx=True) is True
    assert cache.get("k") == b"w"


def test_mget(cache):
    cache.mset({"a": 1, "b": 2})
    cache.sadd("s", "m")
    assert cache.mget(["a", "missing", "s", "b"]) == [b"1", None, None, b"2"]
    assert cache.mget([]) == []
    assert cache.mget(iter(("a",))) == [b"1"]
    assert cache.mget(("b", "a")) == [b"2", b"1"]
    assert cache.mget(k for k in ("a", "b")) == [b"1", b"2"]
    assert cache.mget({"b": 0, "a": 0}.keys()) == [b"2", b"1"]
    # Values past 16 KiB are made after the store call, and filled with the interpreter lock let go.
    large = {"l0": b"x" * (20 << 10), "l1": b"y" * (17 << 10)}
    cache.mset(large)
    assert cache.mget(["l1", "a", "missing", "l0", "l1"]) == [large["l1"], b"1", None, large["l0"], large["l1"]]
    with pytest.raises(TypeError, match="not iterable"):
        cache.mget(5)
    with pytest.raises(TypeError, match="^expected bytes, str, int or float, not NoneType$"):
        cache.mget(["a", None])


class Text(str):
    pass


@pytest.mark.parametrize(
    "keys",
    ["ab", Text("ab"), b"a", bytearray(b"a"), memoryview(b"a")],
    ids=["str", "str subclass", "bytes", "bytearray", "memoryview"],
)
def test_mget_refuses_one_string_for_its_keys(cache, keys):
    # Each is iterable, but by characters or by small ints: mget("ab") would look up "a" and "b",
    # mget(b"a") the key "97", and answer as if that had been asked.
    cache.mset({"a": 1, "b": 2, "97": 3})
    name = type(keys).__name__
    with pytest.raises(TypeError, match=f"^expected a list or other iterable of keys, not {name}$"):
        cache.mget(keys)


def test_iterator_error_passes_through_unchanged(cache):
    def keys():
        yield "a"
        raise LookupError("mid-iteration")

    def pairs():
        yield ("a", 1)
        raise LookupError("mid-iteration")

    with pytest.raises(LookupError, match="mid-iteration"):
        cache.mget(keys())
    with pytest.raises(LookupError, match="mid-iteration"):
        cache.mset(Items(pairs()))
    assert cache.get("a") is None


def test_mset(cache):
    assert cache.mset({}) is None
    assert cache.mset({"a": b"1", 2: 3.5}) is None
    assert cache.mget(["a", "2"]) == [b"1", b"3.5"]
    # Keys 1 and "1" convert to the same bytes: stored twice in order, the later value stays.
    cache.mset({1: "int", "1": "str"})
    assert cache.get("1") == b"str"
    cache.set("x", "v", ex=100)
    cache.mset({"x": "w"})
    assert cache.pttl("x") == -1


def test_mset_and_mget_of_items_made_on_the_fly(cache):
    # Keys and values are read in place; these exist only in the pair (or the iteration) that hands
    # them over, so the call must keep them alive itself, also past one round and past the size up
    # to which it keeps the interpreter lock.
    for n in (3, 300):
        cache.mset(Items((b"k%d" % i, b"v%d" % i * 3) for i in range(n)))
        assert cache.mget(b"k%d" % i for i in range(n)) == [b"v%d" % i * 3 for i in range(n)]
        assert cache.mget(["k1", 2, 3.5, b"k2"]) == [b"v1v1v1", None, None, b"v2v2v2"]


@pytest.mark.parametrize(
    "mapping, error, message",
    [
        ([("a", 1)], TypeError, "expected a mapping, not list"),
        (None, TypeError, "expected a mapping, not NoneType"),
        ("ab", TypeError, "expected a mapping, not str"),
    ],
)
def test_mset_mapping_check(cache, mapping, error, message):
    with pytest.raises(error) as info:
        cache.mset(mapping)
    assert str(info.value) == message


class Items:
    """A mapping-like object whose items() gives the pairs as they are."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize(
    "pairs, error, message",
    [
        ([("a", 1), ["b", 2]], TypeError, "'list' object cannot be converted to 'tuple'"),
        ([("a", 1, 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("a",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([("a", 1), ("b", None)], TypeError, "expected bytes, str, int or float, not NoneType"),
        ([(True, 1)], TypeError, "expected bytes, str, int or float, not bool"),
    ],
)
def test_mset_pair_errors_store_nothing(cache, pairs, error, message):
    with pytest.raises(error) as info:
        cache.mset(Items(pairs))
    assert str(info.value) == message
    assert len(cache) == 0


def test_mset_items_lookup_errors(cache):
    class Raising:
        @property
        def items(self):
            raise KeyError("lookup")

    with pytest.raises(KeyError):
        cache.mset(Raising())

    class NotCallable:
        items = 5

    with pytest.raises(TypeError, match="not callable"):
        cache.mset(NotCallable())


def test_mset_out_of_memory_keeps_earlier_pairs():
    c = Cache(max_memory=1024, shards=1)
    with pytest.raises(MemoryError):
        c.mset({"a": "1", "b": "x" * 4000})
    assert c.get("a") == b"1"
    assert c.get("b") is None


def test_incr_decr(cache):
    assert cache.incr("n", amount=5) == 5
    assert cache.incr("n") == 6
    assert cache.incr("n", -10) == -4
    assert cache.decr("n") == -5
    assert cache.decr("n", -5) == 0
    assert cache.incr("n", True) == 1
    assert cache.get("n") == b"1"
    assert cache.decr("m", 2**63 - 1) == -(2**63) + 1


def test_decr_of_smallest_amount(cache):
    with pytest.raises(ValueError, match="^decrement would overflow$"):
        cache.decr("n", -(2**63))
    # The key is converted first, so its error wins.
    with pytest.raises(TypeError, match="^expected bytes, str, int or float, not list$"):
        cache.decr([1], -(2**63))
    assert cache.incr("n", -(2**63)) == -(2**63)


def test_incr_errors(cache):
    with pytest.raises(TypeError, match="^argument 'amount': "):
        cache.incr("n", 1.5)
    cache.hset("h", "f", "v")
    with pytest.raises(TypeError, match=WRONGTYPE):
        cache.incr("h")
    cache.set("n", "12x")
    with pytest.raises(ValueError, match="^value is not an integer or out of range$"):
        cache.decr("n")
    cache.set("n", -(2**63))
    with pytest.raises(ValueError, match="^increment or decrement would overflow$"):
        cache.decr("n")


def test_append(cache):
    assert cache.append("k", "abc") == 3
    assert cache.append("k", "") == 3
    assert cache.append("k", 12) == 5
    assert cache.get("k") == b"abc12"
    cache.sadd("s", "m")
    with pytest.raises(TypeError, match=WRONGTYPE):
        cache.append("s", "x")
    with pytest.raises(TypeError, match="^expected bytes, str, int or float, not NoneType$"):
        cache.append("k", None)
    assert cache.get("k") == b"abc12"


def test_delete(cache):
    assert cache.delete() == 0
    cache.mset({"a": 1, "b": 2, "c": 3})
    cache.lpush("l", "x")
    assert cache.delete("a", "a", "l", "missing") == 2
    with pytest.raises(TypeError):
        cache.delete("b", None)
    assert cache.mget(["b", "c"]) == [b"2", b"3"]  # nothing deleted by the failed call


def test_exists_does_not_remove(one_shard):
    c = one_shard
    c.close()  # no sweeper, so only an operation could remove the expired entry
    assert c.exists("k") is False
    c.set("k", "v", px=1)
    used = c.used_memory
    time.sleep(0.005)
    assert c.exists("k") is False
    assert c.used_memory == used  # the expired entry is still in place
    c.rpush("l", "x")
    assert c.exists("l") is True


# Counts the realtime clock reads of each thread; preloaded into a child, it stands in front of the C
# library's clock_gettime, which the store's clock calls.
CLOCK_READ_COUNTER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
static clock_gettime_fn real_clock_gettime;
static __thread unsigned long realtime_reads;

__attribute__((constructor)) static void find_real(void) {
    real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    if (id == CLOCK_REALTIME) ++realtime_reads;
    return real_clock_gettime(id, ts);
}

unsigned long realtime_reads_of_this_thread(void) { return realtime_reads; }
"""

COUNT_CLOCK_READS = """
    import ctypes, json, sys
    from tolvex import Cache
    reads = ctypes.CDLL(sys.argv[1]).realtime_reads_of_this_thread
    reads.restype = ctypes.c_ulong
    c = Cache()
    c.set("plain", "v")
    c.set("timed", "v", ex=3600)
    c.rpush("list", "x")
    counts = {}
    for method, key in [("exists", "plain"), ("exists", "list"), ("exists", "missing"), ("exists", "timed"),
                        ("get", "plain"), ("get", "timed")]:
        call = getattr(c, method)
        before = reads()
        for _ in range(1000):
            call(key)
        counts[f"{method}({key})"] = reads() - before
    print(json.dumps(counts))
"""


@pytest.fixture(scope="module")
def clock_read_counter(tmp_path_factory):
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("needs a C compiler to build the clock read counter")
    d = tmp_path_factory.mktemp("clock")
    (d / "counter.c").write_text(CLOCK_READ_COUNTER)
    lib = d / "counter.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(lib), str(d / "counter.c"), "-ldl"], check=True)
    return lib


def test_exists_reads_the_clock_only_for_entries_with_expiry(clock_read_counter):
    env = dict(os.environ, LD_PRELOAD=str(clock_read_counter))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(COUNT_CLOCK_READS), str(clock_read_counter)],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    # As get: an entry without expiry is live at any instant, a missing key has no instant to judge.
    assert json.loads(r.stdout) == {"exists(plain)": 0, "exists(list)": 0, "exists(missing)": 0,
                                    "exists(timed)": 1000, "get(plain)": 0, "get(timed)": 1000}


def test_expire_pexpire_persist(cache):
    assert cache.expire("missing", 10) is False
    assert cache.pexpire("missing", 10) is False
    cache.set("k", "v")
    assert cache.persist("k") is False
    assert cache.expire("k", 100) is True
    assert 99_000 < cache.pttl("k") <= 100_000
    assert cache.pexpire("k", 5000) is True
    assert 4000 < cache.pttl("k") <= 5000
    assert cache.persist("k") is True
    assert cache.pttl("k") == -1


@pytest.mark.parametrize("method, name", [("expire", "seconds"), ("pexpire", "milliseconds")])
@pytest.mark.parametrize("value", [0, -1])
def test_expire_refuses_non_positive(cache, method, name, value):
    cache.set("k", "v")
    with pytest.raises(ValueError, match=f"^{name} must be a positive integer$"):
        getattr(cache, method)("k", value)
    assert cache.get("k") == b"v"


def test_expire_too_large_and_time_before_key(cache):
    with pytest.raises(ValueError, match="^seconds is too large$"):
        cache.expire("k", 18446744073709552)
    with pytest.raises(ValueError, match="^seconds must be a positive integer$"):
        cache.expire([1], 0)
    assert cache.expire("k", 18446744073709551) is False


def test_ttl_and_pttl(cache):
    assert cache.ttl("missing") == -2
    assert cache.pttl("missing") == -2
    cache.set("k", "v")
    assert cache.ttl("k") == -1
    assert cache.pttl("k") == -1
    # Remaining times round up to whole seconds: 1..1000 ms give 1, 1001..2000 ms give 2.
    cache.set("k", "v", px=1000)
    assert cache.ttl("k") == 1
    cache.set("k", "v", px=1999)
    assert cache.ttl("k") == 2
    cache.set("k", "v", px=50)
    assert cache.ttl("k") == 1
    cache.set("k", "v", ex=10)
    assert cache.ttl("k") == 10
    assert type(cache.pttl("k")) is int


def test_keys(cache):
    assert cache.keys() == []
    cache.mset({"user:1": 1, "user:2": 2, "other": 3})
    cache.set("gone", "x", px=1)
    time.sleep(0.005)
    assert sorted(cache.keys()) == [b"other", b"user:1", b"user:2"]
    assert sorted(cache.keys("user:*")) == [b"user:1", b"user:2"]
    assert cache.keys("nomatch*") == []
    assert all(type(k) is bytes for k in cache.keys())


def test_key_order_differs_between_processes():
    """A key's place in its shard's table comes from a secret of the process, not from the public
    hash constants: the same keys stored the same way come back from keys() in another order in
    another process."""
    script = ("from tolvex import Cache\n"
              "c = Cache(shards=1)\n"
              "for i in range(64):\n"
              "    c.set(b'key:%d' % i, b'v')\n"
              "print(b' '.join(c.keys()).decode())\n")
    orders = [subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                             timeout=60).stdout.split() for _ in range(2)]
    assert sorted(orders[0]) == sorted(orders[1]) == sorted(f"key:{i}" for i in range(64))
    assert orders[0] != orders[1]


def test_flush(cache):
    cache.mset({"a": 1})
    cache.sadd("s", "x")
    assert cache.flush() is None
    assert len(cache) == 0
    assert cache.used_memory == 0
