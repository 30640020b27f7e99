"""Crash recovery: a child process writes to a persistent cache and is killed with SIGKILL; no write it
acknowledged may be lost, and its stale LOCK is taken over by the next open."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from tolvex import Cache

CHILD = textwrap.dedent(
    """
    import sys
    from tolvex import Cache

    path, fsync, save_every = sys.argv[1], sys.argv[2], int(sys.argv[3])
    c = Cache(persist_dir=path, fsync=fsync, snapshot_interval=0)
    i = 0
    while True:
        c.set("k%d" % i, "v%d" % i)
        c.rpush("log", str(i))
        c.hset("h", "last", str(i))
        if save_every and i % save_every == save_every - 1:
            c.save()
        # Acknowledged only once every call above has returned.
        sys.stdout.write("%d\\n" % i)
        sys.stdout.flush()
        i += 1
    """
)


def run_and_kill(path, fsync, save_every, acks):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(path), fsync, str(save_every)],
        stdout=subprocess.PIPE,
        text=True,
    )
    last = -1
    try:
        for line in child.stdout:
            last = int(line)
            if last + 1 >= acks:
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        child.stdout.close()
    assert last + 1 >= acks, "the child stopped early"
    return child.pid, last


@pytest.mark.parametrize(
    "fsync, save_every, acks",
    [("always", 0, 150), ("always", 20, 150), ("never", 0, 2000), ("everysec", 50, 2000)],
)
def test_sigkill_loses_no_acknowledged_write(tmp_path, fsync, save_every, acks):
    pid, last = run_and_kill(tmp_path, fsync, save_every, acks)
    assert (tmp_path / "LOCK").read_text() == f"{pid}\n"  # left behind by the dead child

    c = Cache(persist_dir=tmp_path, fsync="never", snapshot_interval=0)
    assert (tmp_path / "LOCK").read_text() == f"{os.getpid()}\n"
    log = c.lrange("log", 0, -1)
    # Every acknowledged write is there (the child may have gone on past the last line read before
    # the kill landed), in order, each once, and nothing from beyond the iteration in flight.
    assert len(log) >= last + 1
    assert log == [str(i).encode() for i in range(len(log))]
    for i in range(len(log)):
        assert c.get(f"k{i}") == f"v{i}".encode()
    assert int(c.hget("h", "last")) in (len(log) - 1, len(log) - 2)
    assert c.get(f"k{len(log) + 1}") is None
    stats = c.persist_stats
    assert stats["loaded_keys"] >= last + 3
    c.close()
