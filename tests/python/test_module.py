"""The module at import time: its names, exception types, class metadata and init rules."""
import importlib
import inspect
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import tolvex

MODULE_NAMES = ["Cache", "Server", "CacheLockedError", "CorruptDataError"]


def test_module_exports_exactly_its_names(lib):
    assert lib.__all__ == MODULE_NAMES
    public = sorted(n for n in vars(lib) if not n.startswith("__"))
    assert public == sorted(MODULE_NAMES)
    assert lib.__doc__ == ""


def test_package_reexports_the_module_names(lib):
    assert tolvex.__all__ == MODULE_NAMES
    for name in MODULE_NAMES:
        assert getattr(tolvex, name) is getattr(lib, name)


def test_shared_object_exports_only_its_init_entry(lib):
    # Any other dynamic symbol could be interposed by, or clash with, another extension loaded into
    # the same process.
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed to read the module's dynamic symbols"
    out = subprocess.run([nm, "-D", "--defined-only", lib.__file__], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__tolvex"]


def test_reimport_after_removal_returns_the_same_module(lib):
    name = lib.__name__
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
        assert again is lib
        assert again.__all__ == MODULE_NAMES
    finally:
        sys.modules[name] = lib


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("CacheLockedError", OSError, "The persistence directory is in use by another live process."),
        ("CorruptDataError", ValueError, "The persisted snapshot failed its checksum or structure check."),
    ],
)
def test_exception_types(lib, name, base, doc):
    exc = getattr(lib, name)
    assert issubclass(exc, base)
    assert exc.__module__ == "_tolvex"
    assert exc.__name__ == name
    assert exc.__doc__ == doc
    with pytest.raises(base):
        raise exc("boom")


def test_cache_class_metadata(lib):
    cls = lib.Cache
    assert cls.__module__ == "tolvex._tolvex"
    assert cls.__qualname__ == "Cache"
    assert cls.__text_signature__ == (
        '(max_memory=0, policy="noeviction", shards=64, persist_dir=None, fsync="everysec", snapshot_interval=300)'
    )
    assert cls.__doc__ == (
        "Bytes-level cache. The Python `tolvex.Cache` subclass adds decoding,\n"
        "JSON handling and dict-style sugar on top of this class."
    )
    params = inspect.signature(cls).parameters
    assert params["persist_dir"].default is None
    assert params["snapshot_interval"].default == 300


@pytest.mark.parametrize(
    "method, signature",
    [
        ("get", "($self, key)"),
        ("set", "($self, key, value, ex=None, px=None, nx=False, xx=False)"),
        ("mget", "($self, keys)"),
        ("mset", "($self, mapping)"),
        ("incr", "($self, key, amount=1)"),
        ("decr", "($self, key, amount=1)"),
        ("append", "($self, key, value)"),
        ("delete", "($self, *keys)"),
        ("exists", "($self, key)"),
        ("expire", "($self, key, seconds)"),
        ("pexpire", "($self, key, milliseconds)"),
        ("persist", "($self, key)"),
        ("ttl", "($self, key)"),
        ("pttl", "($self, key)"),
        ("keys", '($self, pattern="*")'),
        ("flush", "($self)"),
        ("hset", "($self, key, field, value)"),
        ("hget", "($self, key, field)"),
        ("hdel", "($self, key, *fields)"),
        ("hlen", "($self, key)"),
        ("hgetall", "($self, key)"),
        ("lpush", "($self, key, *values)"),
        ("rpush", "($self, key, *values)"),
        ("lpop", "($self, key)"),
        ("rpop", "($self, key)"),
        ("lrange", "($self, key, start, stop)"),
        ("llen", "($self, key)"),
        ("sadd", "($self, key, *members)"),
        ("srem", "($self, key, *members)"),
        ("smembers", "($self, key)"),
        ("sismember", "($self, key, member)"),
        ("scard", "($self, key)"),
        ("save", "($self)"),
        ("close", "($self)"),
    ],
)
def test_method_signatures(lib, method, signature):
    fn = getattr(lib.Cache, method)
    assert fn.__text_signature__ == signature
    inspect.signature(fn)  # the interpreter can parse it


def test_method_and_property_docs(lib):
    cls = lib.Cache
    assert cls.ttl.__doc__ == "Remaining TTL in whole seconds, rounded up. -2 if missing, -1 if no expiry."
    assert cls.save.__doc__ == "Writes a snapshot now. Raises OSError on I/O failure, ValueError if persistence is off."
    assert cls.get.__doc__ is None
    assert cls.persistent.__doc__ == "True when this cache was opened with a `persist_dir`."
    assert cls.persist_stats.__doc__ == "Persistence counters as a dict, or None when persistence is off."
    assert len([m for m in vars(cls) if not m.startswith("_") and callable(getattr(cls, m))]) == 34


def test_cache_can_be_subclassed(lib):
    class Sub(lib.Cache):
        def double_get(self, key):
            return self.get(key) * 2

    sub = Sub(shards=4)
    assert type(sub) is Sub
    assert isinstance(sub, lib.Cache)
    sub.set("k", "ab")
    assert sub.double_get("k") == b"abab"
    sub.extra = 1  # a Python subclass gets its own attribute dict
    assert sub.extra == 1


def test_import_creates_no_thread():
    script = "import threading, tolvex; print(threading.active_count(), len(__import__('os').listdir('/proc/self/task')))"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.split() == ["1", "1"]


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    del interpreters
    # Run in a child process, so that a failure cannot take the test session down with it.
    script = textwrap.dedent(
        f"""
        import sys
        sys.path[:] = {sys.path!r}
        import tolvex
        import _xxsubinterpreters as interpreters
        iid = interpreters.create()
        try:
            interpreters.run_string(iid, "import sys; sys.path[:] = {sys.path!r}; import tolvex._tolvex")
        except interpreters.RunFailedError as e:
            print("refused", e)
        else:
            print("imported")
        interpreters.destroy(iid)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused"), out.stdout
    assert "ImportError" in out.stdout and "one interpreter per process" in out.stdout


@pytest.mark.skipif(not os.environ.get("TOLVEX_BIG_TESTS"), reason="needs about 9 GiB of memory; set TOLVEX_BIG_TESTS=1")
def test_violated_invariant_becomes_a_base_exception(cache):
    key = b"k" * (1 << 32)  # a string entry's key must be shorter than 4 GiB
    with pytest.raises(BaseException) as info:
        cache.set(key, "v")
    exc = info.value
    assert not isinstance(exc, Exception)
    assert str(exc) == "key longer than 4 GiB"
    del key
    # The store's locks stay usable and the interpreter lock was taken back.
    assert cache.set("k", "v") is True
    assert cache.get("k") == b"v"
