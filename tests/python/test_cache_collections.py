"""Cache methods on hashes, lists and sets."""
import os
import time

import pytest

from resp_client import RespClient
from tolvex import Cache, Server

WRONGTYPE = "^WRONGTYPE Operation against a key holding the wrong kind of value$"
OOM = "^OOM command not allowed when used memory > 'maxmemory'$"


# ---- hashes


def test_hset_hget(cache):
    assert cache.hset("h", "f", 1) is True
    assert cache.hset("h", "f", 1) is False
    value = cache.hget("h", "f")
    assert type(value) is bytes and value == b"1"
    assert cache.hget("h", "missing") is None
    assert cache.hget("missing", "f") is None


def test_hlen_hgetall(cache):
    assert cache.hlen("missing") == 0
    assert cache.hgetall("missing") == {}
    cache.hset("h", "a", 1)
    cache.hset("h", b"b", 2.5)
    cache.hset("h", 3, "c")
    assert cache.hlen("h") == 3
    everything = cache.hgetall("h")
    assert everything == {b"a": b"1", b"b": b"2.5", b"3": b"c"}
    assert all(type(k) is bytes and type(v) is bytes for k, v in everything.items())


def test_hdel(cache):
    assert cache.hdel("h") == 0
    cache.hset("h", "a", 1)
    cache.hset("h", "b", 2)
    assert cache.hdel("h") == 0
    assert cache.hdel("h", "a", "a") == 1
    with pytest.raises(TypeError, match="^expected bytes, str, int or float, not NoneType$"):
        cache.hdel("h", "b", None)
    assert cache.hgetall("h") == {b"b": b"2"}  # not even the first field was removed
    assert cache.hdel("h", "b") == 1
    assert cache.exists("h") is False  # an emptied hash is removed


def test_hdel_key_is_converted_first(cache):
    with pytest.raises(TypeError, match="not list$"):
        cache.hdel([1], None)


# ---- lists


def test_push_and_range(cache):
    assert cache.lpush("k", "x", "y", "z") == 3
    assert cache.lrange("k", 0, -1) == [b"z", b"y", b"x"]
    assert cache.rpush("k", 1, 2.5) == 5
    assert cache.lrange("k", 0, -1) == [b"z", b"y", b"x", b"1", b"2.5"]
    assert cache.lrange("k", -2, -1) == [b"1", b"2.5"]
    assert cache.lrange("k", True, 1) == [b"y"]  # True is a start of 1
    assert cache.llen("k") == 5


def test_push_without_values(cache):
    assert cache.lpush("k") == 0
    assert cache.exists("k") is False
    cache.rpush("k", "a", "b")
    assert cache.lpush("k") == 2
    assert cache.rpush(key="k") == 2
    assert cache.llen(key="k") == 2


def test_push_with_bad_value_changes_nothing(cache):
    cache.rpush("k", "x")
    with pytest.raises(TypeError, match="^expected bytes, str, int or float, not bool$"):
        cache.lpush("k", "a", True)
    assert cache.lrange("k", 0, -1) == [b"x"]


def test_pop(cache):
    assert cache.lpop("missing") is None
    assert cache.rpop("missing") is None
    cache.rpush("k", "a", "b", "c")
    assert cache.lpop("k") == b"a"
    assert cache.rpop("k") == b"c"
    assert cache.rpop("k") == b"b"
    assert cache.lpop("k") is None
    assert cache.exists("k") is False


def test_missing_and_expired_lists(cache):
    assert cache.llen("missing") == 0
    assert cache.lrange("missing", 0, -1) == []
    cache.rpush("k", "a")
    cache.pexpire("k", 1)
    time.sleep(0.005)
    assert cache.lrange("k", 0, -1) == []
    assert cache.lpop("k") is None


def test_lrange_argument_order(cache):
    with pytest.raises(TypeError) as info:
        cache.lrange("k", 0, 1.5)
    assert str(info.value).startswith("argument 'stop': ")
    with pytest.raises(TypeError) as info:
        cache.lrange([1], 1.5, 1.5)
    assert str(info.value).startswith("argument 'start': ")
    with pytest.raises(OverflowError):
        cache.lrange([1], 2**63, 0)
    with pytest.raises(TypeError, match="^argument 'stop': "):
        cache.lrange([1], 0, None)
    with pytest.raises(TypeError, match="^expected bytes, str, int or float, not list$"):
        cache.lrange([1], 0, 1)


# ---- sets


def test_set_methods(cache):
    assert cache.sadd("s", "a", "a", "b") == 2
    assert cache.srem("s", "a", "z") == 1
    members = cache.smembers("s")
    assert type(members) is set and members == {b"b"}
    assert cache.sismember("s", "b") is True
    assert cache.sismember("s", "a") is False
    assert cache.scard("s") == 1
    assert cache.sadd("s") == 0
    assert cache.srem("s") == 0


def test_missing_sets(cache):
    assert cache.smembers("missing") == set()
    assert cache.sismember("missing", "m") is False
    assert cache.scard("missing") == 0
    assert cache.srem("missing", "m") == 0


def test_set_members_are_converted(cache):
    assert cache.sadd("s", 1, "1", b"1", 1.0) == 2
    assert cache.smembers("s") == {b"1", b"1.0"}
    with pytest.raises(TypeError, match="not NoneType$"):
        cache.srem("s", "1", None)
    assert cache.scard("s") == 2


# ---- results of every size
# A short read builds its result under the shard lock with the interpreter lock held; past 1024 items
# (a hash's fields and values both count) or 16 KiB the rest is copied out and made afterwards; a call
# naming more than 128 items gives the lock up from the start. The cases cross every limit, the byte
# limit also in the middle of a hash's pairs; items past 16 KiB each are made after the store call, and
# filled with the interpreter lock let go, also past 1024 of them.

def items(n, size=1):
    return [(b"%d:" % i).ljust(size, b"x") for i in range(n)]


@pytest.mark.parametrize("n, size", [(3, 1), (128, 1), (129, 1), (512, 1), (513, 1), (1100, 1), (5, 6000), (2, 20000),
                                     (1030, 17000)])
def test_whole_collections_come_back_whole_and_in_order(cache, n, size):
    values = items(n, size)
    assert cache.rpush("l", *values) == n
    assert cache.lrange("l", 0, -1) == values
    assert cache.lrange("l", 1, -2) == values[1:-1]
    assert cache.sadd("s", *values) == n
    assert cache.smembers("s") == set(values)
    for i, v in enumerate(values):
        assert cache.hset("h", b"f%d" % i, v) is True
    assert cache.hgetall("h") == {b"f%d" % i: v for i, v in enumerate(values)}
    assert cache.hget("h", b"f%d" % (n - 1)) == values[-1]
    # Removing many at once, in one call.
    assert cache.hdel("h", *(b"f%d" % i for i in range(n)), b"absent") == n
    assert cache.srem("s", *values, b"absent") == n
    assert cache.exists("h") is False and cache.exists("s") is False
    assert [cache.lpop("l") for _ in range(n)] == values


# A call on a key past 16 KiB gives the interpreter lock up before it looks the key up, so a read's
# values are copied out and their objects made after the store call (a large one filled with the lock
# let go).
@pytest.mark.parametrize("size", [5, 20000])
def test_reads_under_a_large_key_come_back_whole(cache, size):
    key = b"k" * 20000
    value = b"v" * size
    assert cache.set(key + b"s", value) is True
    assert cache.get(key + b"s") == value
    assert cache.mget([key + b"s", key]) == [value, None]
    assert cache.hset(key + b"h", value, value) is True
    assert cache.hget(key + b"h", value) == value
    assert cache.hgetall(key + b"h") == {value: value}
    assert cache.rpush(key + b"l", value, b"small") == 2
    assert cache.lrange(key + b"l", 0, -1) == [value, b"small"]
    assert cache.sadd(key + b"m", value, b"small") == 2
    assert cache.smembers(key + b"m") == {value, b"small"}
    assert sorted(cache.keys()) == [key + b"h", key + b"l", key + b"m", key + b"s"]


class Blob(bytes):
    """A subclass of bytes, read in place as bytes are."""


# A value past 16 KiB handed over to the store (a list element, a set member, a hash value) is read in
# place and copied into the store's buffer only once the interpreter lock is let go: a str (through the
# UTF-8 form the string keeps) and a subclass of bytes go in whole, each where it was given.
def test_large_values_of_every_kind_go_in_whole(cache):
    given = [Blob(b"b" * 20000), "short", "s" * 20000, "\u00e9" * 10001, 7]
    stored = [b"b" * 20000, b"short", b"s" * 20000, "\u00e9".encode() * 10001, b"7"]
    assert cache.rpush("l", *given) == 5
    assert cache.lpush("l", *given) == 10
    assert cache.lrange("l", 0, -1) == stored[::-1] + stored
    assert cache.sadd("s", *given, *given) == 5
    assert cache.smembers("s") == set(stored)
    assert all(cache.sismember("s", v) for v in given)
    for i, v in enumerate(given):
        assert cache.hset("h", i, v) is True
    assert cache.hgetall("h") == {b"%d" % i: v for i, v in enumerate(stored)}
    # A value that fails to convert after a large one: nothing is stored.
    with pytest.raises(TypeError, match="not NoneType$"):
        cache.rpush("l", b"x" * 20000, None)
    assert cache.llen("l") == 10


# ---- wrong kinds and memory limits


LIST_CALLS = [
    lambda c: c.lpush("k", "x"),
    lambda c: c.rpush("k", "x"),
    lambda c: c.lpop("k"),
    lambda c: c.rpop("k"),
    lambda c: c.lrange("k", 0, -1),
    lambda c: c.llen("k"),
]
SET_CALLS = [
    lambda c: c.sadd("k", "x"),
    lambda c: c.srem("k", "x"),
    lambda c: c.smembers("k"),
    lambda c: c.sismember("k", "x"),
    lambda c: c.scard("k"),
]
HASH_CALLS = [
    lambda c: c.hset("k", "f", "v"),
    lambda c: c.hget("k", "f"),
    lambda c: c.hdel("k", "f"),
    lambda c: c.hlen("k"),
    lambda c: c.hgetall("k"),
]
MAKERS = {
    "string": lambda c: c.set("k", "v"),
    "list": lambda c: c.rpush("k", "v"),
    "hash": lambda c: c.hset("k", "f", "v"),
    "set": lambda c: c.sadd("k", "v"),
}


@pytest.mark.parametrize(
    "kind, calls, holder",
    [
        (kind, calls, holder)
        for kind, calls in [("list", LIST_CALLS), ("set", SET_CALLS), ("hash", HASH_CALLS)]
        for holder in MAKERS
        if holder != kind
    ],
)
def test_wrong_kind(kind, calls, holder):
    for call in calls:
        c = Cache()
        MAKERS[holder](c)
        with pytest.raises(TypeError, match=WRONGTYPE):
            call(c)


def test_hset_on_list_leaves_it_unchanged(cache):
    cache.rpush("k", "a")
    with pytest.raises(TypeError, match=WRONGTYPE):
        cache.hset("k", "f", "v")
    assert cache.lrange("k", 0, -1) == [b"a"]


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.lpush("k", "x" * 4096),
        lambda c: c.rpush("k", "x" * 4096),
        lambda c: c.sadd("k", "x" * 4096),
        lambda c: c.hset("k", "f", "x" * 4096),
    ],
)
def test_collection_writes_out_of_memory(call):
    c = Cache(max_memory=2048, shards=1)
    c.rpush("l", "a", "b")
    c.sadd("s", "a", "b")
    with pytest.raises(MemoryError, match=OOM):
        call(c)
    assert c.exists("k") is False
    # Removing and reading never raise MemoryError.
    assert c.lpop("l") == b"a"
    assert c.rpop("l") == b"b"
    assert c.srem("s", "a") == 1
    assert c.smembers("s") == {b"b"}


# ---- memory held by a value written over a kept one


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


LIMIT = 64 << 20
LARGE_VALUE = 32 << 20
ROUNDS = 12


def over_the_network(c):
    """hset through a Server on c, over one connection."""
    server = Server(c, port=0)
    server.start()
    client = RespClient(server.port)

    def hset(key, field, value):
        assert client.call("HSET", key, field, value) in (0, 1)

    def close():
        client.close()
        server.stop()

    return hset, close


@pytest.mark.parametrize("path", ["python", "network"])
def test_a_short_value_over_a_large_field_gives_the_large_buffer_back(path):
    # A short value written over a field holds no more memory than the accounting counts for it, so
    # the memory limit still bounds the process: storing ROUNDS large values one after the other, each
    # overwritten by a short one at once, leaves used_memory near 0 and resident memory near where it
    # was (a store that kept each large buffer under its short value would hold ROUNDS x 32 MiB while
    # counting a few bytes, far past the limit).
    c = Cache(max_memory=LIMIT, policy="noeviction", shards=1)
    if path == "python":
        hset, close = c.hset, lambda: None
    else:
        hset, close = over_the_network(c)
    large = b"x" * LARGE_VALUE
    try:
        hset(b"h", b"warm-up", large)  # the allocator's first large block, and the connection's
        hset(b"h", b"warm-up", b"short")
        before = resident_bytes()
        for i in range(ROUNDS):
            hset(b"h", b"f%d" % i, large)
            hset(b"h", b"f%d" % i, b"short")
        grown = resident_bytes() - before
    finally:
        close()
    assert c.hlen(b"h") == ROUNDS + 1
    assert c.hget(b"h", b"f0") == b"short"
    assert c.used_memory < 4096
    assert grown < LIMIT, f"resident memory grew by {grown >> 20} MiB"
