"""Persistent caches: construction and its error mapping, recovery, save, close and the counters."""
import gc
import json
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import pytest

from tolvex import Cache, CacheLockedError, CorruptDataError
from waiting import wait_for

STATS_KEYS = ["last_save_ms", "snapshot_bytes", "wal_bytes", "loaded_keys", "last_error"]


def quiet(path, **kwargs):
    """A persistent cache without periodic threads, so files change only when the test says so."""
    kwargs.setdefault("fsync", "never")
    kwargs.setdefault("snapshot_interval", 0)
    return Cache(persist_dir=path, **kwargs)


def fill(c):
    """One of every kind of value and change; returns what the cache must hold afterwards."""
    c.set("str", "v1")
    c.append("str", "+more")
    c.set("ttl", "v", ex=3600)
    c.incr("n", 41)
    c.incr("n")
    c.rpush("l", "a", "b", "c")
    c.lpush("l", "z")
    c.rpop("l")
    c.hset("h", "f1", "x")
    c.hset("h", "f2", "y")
    c.hdel("h", "f1")
    c.sadd("s", "m1", "m2", "m3")
    c.srem("s", "m2")
    c.set("gone", "x")
    c.delete("gone")
    c.set("persisted", "p", px=100000)
    c.persist("persisted")
    c.mset({"m1": "1", "m2": "2"})
    return snapshot_of(c)


def snapshot_of(c):
    readers = [("get", c.get), ("lrange", lambda k: c.lrange(k, 0, -1)), ("hgetall", c.hgetall),
               ("smembers", lambda k: sorted(c.smembers(k)))]
    out = {}
    for k in sorted(c.keys("*")):
        for name, read in readers:
            try:
                out[k] = (name, read(k), c.ttl(k) > 0)
                break
            except TypeError:
                continue
    return out


def seal(body):
    return body + struct.pack("<I", zlib.crc32(body))


def test_new_directory_is_created_and_locked(tmp_path):
    d = tmp_path / "a" / "b"
    c = quiet(d)
    assert c.persistent is True
    assert (d / "LOCK").read_bytes() == f"{os.getpid()}\n".encode()
    assert (d / "wal-0.log").stat().st_size == 0
    stats = c.persist_stats
    assert list(stats) == STATS_KEYS
    assert stats == dict(last_save_ms=0, snapshot_bytes=0, wal_bytes=0, loaded_keys=0, last_error=None)
    c.close()
    assert not (d / "LOCK").exists()


@pytest.mark.parametrize("how", ["close", "drop"])
def test_every_kind_survives_close_and_drop(tmp_path, how):
    c = quiet(tmp_path)
    expected = fill(c)
    assert len(expected) == 9
    if how == "close":
        c.close()
    del c
    gc.collect()
    assert not (tmp_path / "LOCK").exists()
    assert (tmp_path / "snapshot.zvs").exists() == (how == "close")
    c = quiet(tmp_path)
    assert snapshot_of(c) == expected
    assert c.persist_stats["loaded_keys"] == 9


def test_path_like_and_relative_paths(tmp_path, monkeypatch):
    c = quiet(pathlib.Path(tmp_path) / "p")
    c.set("k", "v")
    c.close()
    monkeypatch.chdir(tmp_path)
    c = quiet("p")
    assert c.get("k") == b"v"
    c.close()
    assert not (tmp_path / "p" / "LOCK").exists()


# Another live store, in a process of its own: it holds `path` until its stdin is closed.
OTHER_STORE = textwrap.dedent(
    """
    import sys
    from tolvex import Cache

    c = Cache(persist_dir=sys.argv[1], fsync="always", snapshot_interval=0)
    c.set("theirs", "saved")
    c.save()
    c.set("theirs-too", "logged")
    print("ready", flush=True)
    sys.stdin.read()
    c.close()
    """
)


def tree(root):
    """Every file below root with its bytes."""
    return {p.relative_to(root): p.read_bytes() for p in pathlib.Path(root).rglob("*") if p.is_file()}


@pytest.mark.parametrize("move", ["chdir", "symlink re-pointed", "directory renamed"])
def test_store_keeps_to_the_directory_it_opened(tmp_path, monkeypatch, move):
    """After the spelling of our directory comes to lead into another live store's directory, our save
    and close touch none of its files, and every write we made is back when our directory reopens."""
    ours = tmp_path / "ours" / "data"
    theirs = tmp_path / "theirs" / "data"
    ours.parent.mkdir()
    theirs.parent.mkdir()
    link = tmp_path / "link"
    if move == "chdir":
        monkeypatch.chdir(ours.parent)
        c = quiet("data")
    elif move == "symlink re-pointed":
        ours.mkdir()
        link.symlink_to(ours)
        c = quiet(str(link))
    else:
        c = quiet(str(ours))
    c.set("a", "1")

    if move == "chdir":
        monkeypatch.chdir(theirs.parent)
    elif move == "symlink re-pointed":
        link.unlink()
        link.symlink_to(theirs)
    else:
        moved = ours.parent / "moved"
        ours.rename(moved)
        ours, theirs = moved, ours
    other = subprocess.Popen([sys.executable, "-c", OTHER_STORE, str(theirs)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, cwd=str(pathlib.Path(__file__).parent))
    try:
        assert other.stdout.readline().strip() == "ready"
        before = tree(theirs)
        assert set(before) == {pathlib.Path("LOCK"), pathlib.Path("snapshot.zvs"), pathlib.Path("wal-1.log")}

        c.set("b", "2")
        c.save()
        c.set("c", "3")
        c.close()

        assert c.persist_stats["last_error"] is None
        assert tree(theirs) == before
        with pytest.raises(CacheLockedError):
            quiet(theirs)
        assert not (ours / "LOCK").exists()
    finally:
        other.stdin.close()
        assert other.wait(timeout=60) == 0

    c = quiet(ours)
    assert {k: c.get(k) for k in ("a", "b", "c", "theirs")} == {"a": b"1", "b": b"2", "c": b"3", "theirs": None}
    c.close()


@pytest.mark.parametrize("move", ["symlink re-pointed", "chdir"])
def test_open_resolves_its_directory_once(tmp_path, monkeypatch, move):
    """While another thread keeps sending the cache's spelling of its directory between two directories,
    every open holds "LOCK" in the directory it logs into: the path is resolved once, not once for the
    lock and again for the files."""
    x, y = tmp_path / "x", tmp_path / "y"
    link = tmp_path / "current"
    if move == "chdir":
        for d in (x, y):
            (d / "data").mkdir(parents=True)
        spelling = "data"
        flips = [lambda: os.chdir(x), lambda: os.chdir(y)]
        monkeypatch.chdir(x)
    else:
        x.mkdir()
        y.mkdir()
        spelling = str(link)
        link.symlink_to(x)

        def repoint(target):
            tmp = tmp_path / "current.tmp"
            tmp.symlink_to(target)
            os.replace(tmp, link)

        flips = [lambda: repoint(x), lambda: repoint(y)]
    dirs = [x / "data", y / "data"] if move == "chdir" else [x, y]

    stop = threading.Event()

    def flipper():
        i = 0
        while not stop.is_set():
            flips[i % 2]()
            i += 1

    t = threading.Thread(target=flipper)
    t.start()
    split = []
    try:
        for i in range(400):
            c = quiet(spelling)
            key = f"key-{i:04d}-".encode() * 3
            c.set(key, "v")
            locked = [d for d in dirs if (d / "LOCK").exists()]
            logged = [d for d in dirs if any(key in f.read_bytes() for f in d.glob("wal-*.log"))]
            if locked != logged or len(locked) != 1:
                split.append((i, locked, logged))
            c.close()
    finally:
        stop.set()
        t.join()
    assert split == []


def test_second_cache_on_a_live_directory_is_refused_then_allowed(tmp_path):
    first = quiet(tmp_path)
    start = time.monotonic()
    with pytest.raises(CacheLockedError) as info:
        quiet(str(tmp_path) + "/")
    assert time.monotonic() - start >= 1.9
    message = f"data directory {tmp_path}/ is in use by another live process"
    assert type(info.value) is CacheLockedError
    assert isinstance(info.value, OSError)
    assert info.value.args == (message,)
    assert info.value.errno is None
    first.close()
    quiet(tmp_path).close()


def test_open_releases_the_interpreter_lock_while_it_waits(tmp_path):
    first = quiet(tmp_path)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        with pytest.raises(CacheLockedError):
            quiet(tmp_path)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 20  # the other thread ran during the 2 s wait
    first.close()


def empty_snapshot(wal_seq=0):
    return seal(b"ZVSNAP01" + struct.pack("<IQ", 1, wal_seq) + b"\xff" + struct.pack("<Q", 0))


def damaged_snapshot():
    data = bytearray(empty_snapshot())
    data[13] ^= 1
    return bytes(data)


def short_records_snapshot():
    # Right checksum, but the records stop without the end marker.
    return seal(b"ZVSNAP01" + struct.pack("<IQ", 1, 0) + b"\x01\x14" + b"k" * 20)


@pytest.mark.parametrize(
    "files, error, text",
    [
        ({"snapshot.zvs": damaged_snapshot()}, CorruptDataError, "snapshot: checksum mismatch"),
        ({"snapshot.zvs": empty_snapshot()[:32]}, CorruptDataError, "snapshot: file truncated"),
        ({"wal-0.log": b"\0" * 8}, CorruptDataError, "WAL record malformed: truncated"),
        ({"wal-0.log": struct.pack("<II", 1, zlib.crc32(b"\x0d")) + b"\x0d"}, CorruptDataError,
         "WAL record malformed: unknown operation"),
        ({"snapshot.zvs": short_records_snapshot()}, OSError, "failed to fill whole buffer"),
    ],
)
def test_open_error_mapping(tmp_path, files, error, text):
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    with pytest.raises(OSError if error is OSError else error) as info:
        quiet(tmp_path)
    assert type(info.value) is error
    if error is CorruptDataError:
        assert isinstance(info.value, ValueError)
        message = f"cannot load data from {tmp_path}: {text}"
    else:
        message = f"cannot open data directory {tmp_path}: {text}"
    assert info.value.args == (message,)
    assert not (tmp_path / "LOCK").exists()


def test_os_error_shows_the_path_as_text(tmp_path):
    blocker = os.fsencode(str(tmp_path)) + b"/caf\xff"
    with open(blocker, "wb"):
        pass
    with pytest.raises(OSError) as info:
        Cache(persist_dir=os.fsdecode(blocker))
    assert type(info.value) is OSError
    assert info.value.errno is None
    assert info.value.args == (f"cannot open data directory {tmp_path}/caf\ufffd: File exists (os error 17)",)


def test_save_rotates_and_updates_the_counters(tmp_path):
    c = quiet(tmp_path)
    c.set("k", "v")
    assert c.persist_stats["wal_bytes"] > 0
    before = int(time.time() * 1000)
    assert c.save() is None
    stats = c.persist_stats
    assert stats["wal_bytes"] == 0
    assert stats["last_error"] is None
    assert stats["snapshot_bytes"] == (tmp_path / "snapshot.zvs").stat().st_size
    assert before <= stats["last_save_ms"] <= int(time.time() * 1000) + 1
    assert sorted(p.name for p in tmp_path.glob("wal-*.log")) == ["wal-1.log"]


def test_failing_save_reports_and_records(tmp_path):
    c = quiet(tmp_path)
    c.set("k", "v")
    (tmp_path / "snapshot.tmp").mkdir()
    with pytest.raises(OSError) as info:
        c.save()
    assert type(info.value) is OSError
    assert info.value.args == ("save failed: snapshot.tmp is a directory, not a regular file",)
    assert c.persist_stats["last_error"] == "save failed: snapshot.tmp is a directory, not a regular file"
    c.set("k2", "v2")
    del c
    gc.collect()
    c = quiet(tmp_path)
    assert c.get("k") == b"v" and c.get("k2") == b"v2"


def test_closed_caches_hold_no_descriptors(tmp_path):
    """close() gives back every descriptor of the directory, though the Cache objects live on."""
    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    before = open_descriptors()
    kept = []
    for i in range(20):
        c = quiet(tmp_path / str(i))
        c.set("k", "v")
        c.close()
        kept.append(c)
    assert open_descriptors() <= before
    assert [c.get("k") for c in kept] == [b"v"] * 20


def test_close_twice_then_save_fails_and_stats_stay(tmp_path):
    c = quiet(tmp_path)
    c.set("k", "v")
    assert c.close() is None
    assert c.close() is None
    assert not (tmp_path / "LOCK").exists()
    stats = c.persist_stats
    assert list(stats) == STATS_KEYS and stats["last_error"] is None and stats["last_save_ms"] > 0
    with pytest.raises(OSError) as info:
        c.save()
    assert info.value.args == ("save failed: store is closed",)
    assert c.persist_stats["last_error"] == "save failed: store is closed"
    assert c.persistent is True
    c.set("after", "close")  # in memory only
    assert c.get("after") == b"close"
    again = quiet(tmp_path)  # free at once
    assert again.get("k") == b"v" and again.get("after") is None


def thread_names():
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass
    return names


@pytest.mark.parametrize(
    "fsync, interval, fsync_threads, snapshot_threads",
    [("everysec", 300, 1, 1), ("always", 300, 0, 1), ("never", 0, 0, 0), ("everysec", 0, 1, 0)],
)
def test_periodic_threads_follow_the_options(tmp_path, fsync, interval, fsync_threads, snapshot_threads):
    gc.collect()
    assert wait_for(lambda: "tolvex-fsync" not in thread_names() and "tolvex-snapshot" not in thread_names())
    c = Cache(persist_dir=tmp_path, fsync=fsync, snapshot_interval=interval)
    names = thread_names()
    assert names.count("tolvex-fsync") == fsync_threads
    assert names.count("tolvex-snapshot") == snapshot_threads
    c.close()
    names = thread_names()
    assert "tolvex-fsync" not in names and "tolvex-snapshot" not in names  # joined by close


def test_snapshot_thread_saves_changes(tmp_path):
    c = Cache(persist_dir=tmp_path, snapshot_interval=1)
    c.set("k", "v")
    assert wait_for(lambda: c.persist_stats["last_save_ms"] != 0)
    assert (tmp_path / "snapshot.zvs").exists()
    c.close()


# A log record as large as a value, written once and then overwritten by a short value: resident memory
# must come back near where it was, in a process of its own so that nothing else moves the figure.
LARGE_RECORD = """
    import json, os, sys
    from tolvex import Cache
    MiB = 1 << 20

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    c = Cache(persist_dir=sys.argv[1], fsync="never", snapshot_interval=0)
    write, read = {"hset": (lambda v: c.hset(b"k", b"f", v), lambda c: c.hget(b"k", b"f")),
                   "set": (lambda v: c.set(b"k", v), lambda c: c.get(b"k"))}[sys.argv[2]]
    large = b"x" * (256 * MiB)
    write(b"warm-up")
    before = resident()
    write(large)
    write(b"short")
    grown = {"open": (resident() - before) // MiB}
    c.close()
    grown["closed"] = (resident() - before) // MiB
    grown["read"] = read(Cache(persist_dir=sys.argv[1])).decode()
    print(json.dumps(grown))
"""


@pytest.mark.parametrize("write", ["hset", "set"])
def test_a_large_record_leaves_no_buffer_behind(tmp_path, write):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(LARGE_RECORD), str(tmp_path), write],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    grown = json.loads(r.stdout)
    assert grown["read"] == "short"
    assert grown["open"] < 64 and grown["closed"] < 64, grown
