"""Cache construction, its checks, and the lifecycle methods and properties of an in-memory cache."""
import pathlib
import time

import pytest

from tolvex import Cache


def test_default_cache(cache):
    assert cache.persistent is False
    assert cache.persist_stats is None
    assert cache.used_memory == 0
    assert len(cache) == 0


def test_all_arguments_by_position_and_keyword():
    Cache(1 << 20, "allkeys-lru", 16, None, "never", 0)
    Cache(max_memory=1 << 20, policy="volatile-lru", shards=1, persist_dir=None, fsync="always",
          snapshot_interval=10)


@pytest.mark.parametrize("shards", [0, 3, 6, 131072, 65537])
def test_bad_shard_counts(shards):
    with pytest.raises(ValueError, match="^shards must be a power of two between 1 and 65536$"):
        Cache(shards=shards)


@pytest.mark.parametrize("shards", [1, 2, 64, 65536, True])
def test_good_shard_counts(shards):
    c = Cache(shards=shards)
    c.set("k", "v")
    assert c.get("k") == b"v"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        # every conversion comes before every check
        (dict(shards=3, policy=1), TypeError, "argument 'policy': 'int' object cannot be converted to 'str'"),
        (dict(shards=3, policy="nope"), ValueError, "shards must be a power of two between 1 and 65536"),
        (dict(policy="nope", fsync="nope"), ValueError,
         "unknown policy \"nope\"; expected 'noeviction', 'allkeys-lru' or 'volatile-lru'"),
        (dict(policy="NOEVICTION"), ValueError,
         "unknown policy \"NOEVICTION\"; expected 'noeviction', 'allkeys-lru' or 'volatile-lru'"),
        (dict(policy=" noeviction"), ValueError,
         "unknown policy \" noeviction\"; expected 'noeviction', 'allkeys-lru' or 'volatile-lru'"),
        (dict(policy='a"b\\c\t\r\n\x00\x7f\u00e9'), ValueError,
         "unknown policy \"a\\\"b\\\\c\\t\\r\\n\\u{0}\\u{7f}\u00e9\"; "
         "expected 'noeviction', 'allkeys-lru' or 'volatile-lru'"),
        (dict(fsync="sometimes", snapshot_interval=-1), ValueError,
         "unknown fsync \"sometimes\"; expected 'always', 'everysec' or 'never'"),
        (dict(snapshot_interval=-1), ValueError, "snapshot_interval must be >= 0"),
        (dict(policy=b"noeviction"), TypeError, "argument 'policy': 'bytes' object cannot be converted to 'str'"),
        (dict(fsync=None), TypeError, "argument 'fsync': 'NoneType' object cannot be converted to 'str'"),
        (dict(max_memory=None), TypeError,
         "argument 'max_memory': 'NoneType' object cannot be interpreted as an integer"),
        (dict(shards=2.0), TypeError, "argument 'shards': 'float' object cannot be interpreted as an integer"),
        (dict(snapshot_interval="1"), TypeError,
         "argument 'snapshot_interval': 'str' object cannot be interpreted as an integer"),
        (dict(persist_dir=b"/tmp/x"), TypeError,
         "argument 'persist_dir': 'bytes' object cannot be converted to 'str'"),
        (dict(persist_dir=5), TypeError,
         "argument 'persist_dir': expected str, bytes or os.PathLike object, not int"),
        # caller text with a NUL byte is shown whole
        (dict(persist_dir="/nonexistent/a\x00b"), OSError,
         "cannot open data directory /nonexistent/a\x00b: file name contained an unexpected NUL byte"),
        ({"max\x00memory": 1}, TypeError, "Cache.__new__() got an unexpected keyword argument 'max\x00memory'"),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        Cache(**kwargs)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [dict(max_memory=-1), dict(max_memory=2**64), dict(shards=-1), dict(snapshot_interval=2**63)],
)
def test_constructor_integer_overflow(kwargs):
    with pytest.raises(OverflowError):
        Cache(**kwargs)


def test_constructor_policy_with_lone_surrogate():
    with pytest.raises(UnicodeEncodeError):
        Cache(policy="\ud800")


def test_largest_max_memory_is_accepted():
    c = Cache(max_memory=2**64 - 1)
    assert c.set("k", "v") is True


def test_path_like_bytes_is_refused():
    class BytesPath:
        def __fspath__(self):
            return b"/tmp/x"

    with pytest.raises(TypeError, match="^argument 'persist_dir': 'bytes' object cannot be converted to 'str'$"):
        Cache(persist_dir=BytesPath())


@pytest.mark.parametrize("path", ["relative/dir", pathlib.Path("/tmp/tolvex-never-created")])
def test_persist_dir_is_validated_before_anything_is_created(path):
    # Validation of the other arguments comes first: a refused call touches no directory.
    with pytest.raises(ValueError, match="^shards must be"):
        Cache(persist_dir=path, shards=3)
    with pytest.raises(ValueError, match="^snapshot_interval must be >= 0$"):
        Cache(persist_dir=path, snapshot_interval=-1)
    assert not pathlib.Path(path).exists()


def test_save_without_persistence(cache):
    with pytest.raises(ValueError, match="^persistence is not enabled$"):
        cache.save()


def test_close_keeps_the_cache_usable(cache):
    cache.set("k", "v")
    assert cache.close() is None
    assert cache.close() is None
    assert cache.get("k") == b"v"
    assert cache.set("k2", "v2") is True
    assert len(cache) == 2
    assert cache.persistent is False
    assert cache.persist_stats is None


def test_close_stops_the_sweeper():
    closed = Cache()
    swept = Cache()
    closed.close()  # its sweeper ends at its next wake, before sweeping
    for c in (closed, swept):
        c.set("k", "v", px=1)
    deadline = time.monotonic() + 10
    while swept.used_memory != 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert swept.used_memory == 0  # removed by the sweeper, nobody touched it
    time.sleep(0.25)
    # len() does not count the expired key, but it is still in place in the closed cache.
    assert len(closed) == 0
    assert closed.used_memory > 0
    assert closed.get("k") is None  # found expired and removed by the read
    assert closed.used_memory == 0


@pytest.mark.parametrize("call", [lambda c: c.flush(1), lambda c: c.save(1), lambda c: c.close(x=1)])
def test_no_argument_methods_refuse_arguments(cache, call):
    with pytest.raises(TypeError):
        call(cache)


def test_used_memory_figures(one_shard):
    c = one_shard
    c.set("a", "b")
    assert c.used_memory == 16 + 192  # one string entry, a table with room 3
    for k in "cde":
        c.set(k, "b")
    assert c.used_memory == 4 * 16 + 352  # the fourth key grows the table to room 7
    c.flush()
    assert c.used_memory == 0
    c.rpush("l", "x")
    assert c.used_memory == (80 + 16) + (56 + 16) + 192
    c.hset("h", "f", "v")
    assert c.used_memory == (80 + 16) + (56 + 16) + (80 + 16) + (56 + 16 + 16) + 192
    c.delete("l", "h")
    assert c.used_memory == 0


def test_len_counts_only_live_keys(cache):
    for i in range(10):
        cache.set(i, i)
    cache.set("soon", "gone", px=1)
    cache.sadd("set", "m")
    time.sleep(0.01)
    assert len(cache) == 11


def test_instances_are_independent():
    a = Cache()
    b = Cache()
    a.set("k", "a")
    assert b.get("k") is None
    del a
    assert b.set("k", "b") is True
