"""A persistent cache on a disk that fills up: a small tmpfs, where the test may mount one.

While the disk is full the cache keeps serving, last_error says what failed, saves fail with the OS
error, and the directory still opens with every record that reached it. Once space is freed the
next save writes everything the cache holds, the changes that could not be logged included.
"""
import ctypes
import ctypes.util
import errno
import os

import pytest

from tolvex import Cache
from waiting import wait_for

ENOSPC_TEXT = "No space left on device (os error 28)"


@pytest.fixture
def small_disk(tmp_path):
    mnt = tmp_path / "disk"
    mnt.mkdir()
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    if libc.mount(b"tmpfs", str(mnt).encode(), b"tmpfs", 0, b"size=1m") != 0:
        pytest.skip(f"cannot mount a tmpfs here: {os.strerror(ctypes.get_errno())}")
    try:
        yield mnt
    finally:
        libc.umount2(str(mnt).encode(), 2)  # MNT_DETACH


def test_full_disk_keeps_the_cache_serving_and_loses_nothing_logged(small_disk):
    ballast = small_disk / "ballast"
    ballast.write_bytes(b"b" * (512 * 1024))  # room for a snapshot once freed
    data = small_disk / "data"
    c = Cache(persist_dir=str(data), fsync="always", snapshot_interval=0)

    value = b"v" * 3000
    written = 0
    while c.persist_stats["last_error"] is None:
        assert written < 1000, "the disk never filled"
        c.set(b"k%04d" % written, value)
        written += 1
    assert c.persist_stats["last_error"] == f"WAL append failed: {ENOSPC_TEXT}"
    logged = written - 1  # the last one did not reach the file

    # Still serving, from memory, also the change that was not logged.
    assert c.get(b"k%04d" % (written - 1)) == value
    assert c.set(b"more", b"x") is True
    with pytest.raises(OSError) as info:
        c.save()
    assert info.value.args == (f"save failed: {ENOSPC_TEXT}",)
    assert c.persist_stats["last_error"] == f"save failed: {ENOSPC_TEXT}"

    # Dropped while full, as a crash would leave it: every logged record is there.
    del c
    c = Cache(persist_dir=str(data), fsync="always", snapshot_interval=0)
    for i in range(logged):
        assert c.get(b"k%04d" % i) == value
    assert c.get(b"k%04d" % (written - 1)) is None  # its append failed

    # With room again, a save writes what the cache holds and the directory keeps it.
    c.set(b"k%04d" % (written - 1), value)
    ballast.unlink()
    assert c.save() is None
    assert c.persist_stats["last_error"] is None
    c.close()
    c = Cache(persist_dir=str(data), fsync="always", snapshot_interval=0)
    assert len(c) == written + 1  # and "more"
    assert c.get(b"k%04d" % (written - 1)) == value
    c.close()


def fill(path):
    """Writes to path until the disk is full."""
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"b" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC


def test_changes_whose_appends_failed_on_a_full_disk_are_saved_once_there_is_room(small_disk):
    # The disk fills right after a save, so the active segment holds no record while every append
    # fails; then the cache idles. Its snapshot thread must still save those changes once there is
    # room, and its failed attempts meanwhile must not leave a partial snapshot taking up the space.
    data = small_disk / "data"
    c = Cache(persist_dir=str(data), fsync="always", snapshot_interval=1)
    c.set(b"first", b"1")
    c.save()
    ballast = small_disk / "ballast"
    fill(ballast)
    for i in range(20):
        assert c.set(b"k%02d" % i, b"v" * 100) is True
    assert c.persist_stats["wal_bytes"] == 0

    assert wait_for(lambda: c.persist_stats["last_error"] == f"save failed: {ENOSPC_TEXT}"), \
        "no save was tried while the disk was full"
    assert not (data / "snapshot.tmp").exists()

    ballast.unlink()
    assert wait_for(lambda: c.persist_stats["last_error"] is None), "no save once there was room"
    del c  # dropped without close, as a crash would leave it
    c = Cache(persist_dir=str(data), fsync="never", snapshot_interval=0)
    assert c.get(b"first") == b"1"
    assert [c.get(b"k%02d" % i) for i in range(20)] == [b"v" * 100] * 20
    c.close()
