"""The directory lock between processes whose ids mean nothing to each other: an owner in another PID
namespace (two containers sharing a volume) keeps its directory while it holds it, and gets every
acknowledged write back to the next owner. Likewise an owner whose "LOCK" another user may not open,
and the users of a group sharing one directory, who take it over from each other after a crash. A
directory contended by another process delays nothing else in this one."""
import contextlib
import fcntl
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from tolvex import Cache, CacheLockedError

# Runs as process 1 of a new PID namespace. It asks for `want` as the id of its child, the owner, so
# that the id "LOCK" names is one that no process has outside the namespace: judged by the id alone,
# the owner would look dead from there.
OWNER = textwrap.dedent(
    """
    import os, sys
    from tolvex import Cache

    path, want = sys.argv[1], int(sys.argv[2])
    try:
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(want - 1))
    except OSError:
        pass
    pid = os.fork()
    if pid == 0:
        c = Cache(persist_dir=path, fsync="always", snapshot_interval=0)
        c.set("owner", "first")
        print("ready", os.getpid(), flush=True)
        sys.stdin.read()  # holds the directory until the test closes this pipe
        c.set("late", "acknowledged")
        c.close()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
    """
)


def namespace_launcher():
    """The command prefix that runs a program as process 1 of a new PID namespace, or None."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    for prefix in ([unshare, "--pid", "--fork"], [unshare, "--user", "--map-root-user", "--pid", "--fork"]):
        try:
            probe = subprocess.run(prefix + ["sh", "-c", "test $$ -eq 1"], capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0:
            return prefix
    return None


def free_pid_here():
    """A process id that no process of this namespace has now."""
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    for pid in range(pid_max - 2, 300, -1):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return pid
        except PermissionError:
            pass
    pytest.skip("no free process id")


@contextlib.contextmanager
def owner_process(argv):
    """A store's owner process (argv), talked to through its standard input and output. Once the block
    is over, its input is closed, which tells it to close its store and end, and it must end with 0; a
    block that raises kills it instead."""
    owner = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield owner
        owner.stdin.close()
        assert owner.wait(timeout=60) == 0
    finally:
        if owner.poll() is None:
            owner.kill()
            owner.wait()
        owner.stdout.close()


def test_owner_in_another_pid_namespace_keeps_the_directory(tmp_path):
    prefix = namespace_launcher()
    if prefix is None:
        pytest.skip("PID namespaces are not available here")
    want = free_pid_here()
    with owner_process(prefix + [sys.executable, "-c", OWNER, str(tmp_path), str(want)]) as owner:
        line = owner.stdout.readline().split()
        assert line[:1] == ["ready"], line
        inner_pid = int(line[1])
        assert (tmp_path / "LOCK").read_text() == f"{inner_pid}\n"

        start = time.monotonic()
        with pytest.raises(CacheLockedError):
            Cache(persist_dir=tmp_path, fsync="never", snapshot_interval=0)
        assert time.monotonic() - start < 1.0, "a live owner is refused at once"
        assert (tmp_path / "LOCK").read_text() == f"{inner_pid}\n", "the owner's LOCK is left alone"

    c = Cache(persist_dir=tmp_path, fsync="never", snapshot_interval=0)
    assert c.get("owner") == b"first"
    assert c.get("late") == b"acknowledged"
    c.close()


# The owner of the directory, under the umask given in octal (077 keeps others out of its files).
OWNER_WITH_UMASK = textwrap.dedent(
    """
    import os, sys
    from tolvex import Cache

    os.umask(int(sys.argv[2], 8))
    c = Cache(persist_dir=sys.argv[1], fsync="always", snapshot_interval=0)
    c.set("owner", "first")
    print("ready", flush=True)
    sys.stdin.read()  # holds the directory until the test closes this pipe
    c.close()
    """
)

def open_as_other_user(path):
    """Opens the directory in a forked child that first becomes an unprivileged user: 0 when refused as
    locked, 1 when it opened, 2 for any other error, 3 when the child could not change its user."""
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            try:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            except OSError:
                code = 3
                raise
            Cache(persist_dir=path, fsync="never", snapshot_interval=0).close()
            code = 1
        except CacheLockedError:
            code = 0
        except BaseException:
            pass
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@pytest.fixture
def reachable_dir():
    """A fresh directory that another user may search (pytest's own tmp_path sits under a 0700
    directory), removed afterwards."""
    base = tempfile.mkdtemp(prefix="tolvex-two-users-")
    os.chmod(base, 0o711)
    yield pathlib.Path(base)
    shutil.rmtree(base, ignore_errors=True)


def test_a_lock_another_user_may_not_open_keeps_its_owner(reachable_dir):
    """Another user may write the directory but not open the owner's "LOCK" (mode 0600): it is refused
    as locked and removes nothing, so the owner's own user is still kept out by the lock."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    d = reachable_dir / "data"
    d.mkdir()
    d.chmod(0o777)  # the other user could remove and create names here
    with owner_process([sys.executable, "-c", OWNER_WITH_UMASK, str(d), "077"]) as owner:
        assert owner.stdout.readline().split() == ["ready"]
        lock = d / "LOCK"
        before = lock.stat()
        assert before.st_mode & 0o777 == 0o600

        assert open_as_other_user(d) == 0, "1: opened, 2: other error, 3: could not change user"
        after = lock.stat()
        assert (after.st_ino, after.st_dev) == (before.st_ino, before.st_dev), "the owner's LOCK was replaced"
        assert lock.read_text() == f"{owner.pid}\n"

        with pytest.raises(CacheLockedError):
            Cache(persist_dir=d, fsync="never", snapshot_interval=0)

    c = Cache(persist_dir=d, fsync="never", snapshot_interval=0)
    assert c.get("owner") == b"first"
    c.close()


@contextlib.contextmanager
def as_other_user(action, uid=65534, gid=65534, groups=(), umask=None):
    """Runs action(say) in a forked child that has become an unprivileged user (by default uid and gid
    65534, no other group, the umask as it is); say(text) sends one line to the test, which reads them
    from the yielded file. The child is killed (SIGKILL) once the block is over."""
    to_test, from_child = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(to_test)
            os.setgroups(list(groups))
            os.setgid(gid)
            os.setuid(uid)
            if umask is not None:
                os.umask(umask)
            action(lambda text: os.write(from_child, text.encode() + b"\n"))
            signal.pause()
        finally:
            os._exit(1)
    os.close(from_child)
    lines = os.fdopen(to_test, "r")
    try:
        yield lines
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        lines.close()


def hold_directory_flock(path):
    def action(say):
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        say("holding")
    return action


OPEN_IN_ANOTHER_PROCESS = textwrap.dedent(
    """
    import sys
    from tolvex import Cache, CacheLockedError
    try:
        Cache(persist_dir=sys.argv[1], fsync="never", snapshot_interval=0).close()
        print("opened")
    except CacheLockedError:
        print("locked")
    """
)


def test_another_users_flock_on_the_directory_keeps_nobody_out(reachable_dir):
    """Any user who may open the directory may hold its flock for good: the owner's open still
    succeeds (after the wait for that flock), and its store still keeps every other process out."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    d = reachable_dir / "data"
    d.mkdir(mode=0o755)
    c = Cache(persist_dir=d, fsync="always", snapshot_interval=0)
    c.set("k", "v")
    c.close()
    with as_other_user(hold_directory_flock(d)) as child:
        assert child.readline().strip() == "holding"
        c = Cache(persist_dir=d, fsync="always", snapshot_interval=0)
        assert c.get("k") == b"v"
        other = subprocess.run([sys.executable, "-c", OPEN_IN_ANOTHER_PROCESS, str(d)], capture_output=True,
                               text=True, timeout=60)
        assert other.stdout.strip() == "locked", other.stderr
        c.set("k", "w")
        c.close()
    c = Cache(persist_dir=d, fsync="never", snapshot_interval=0)
    assert c.get("k") == b"w"
    c.close()


def wait_for_read_lock_on(path):
    def action(say):
        try:
            fd = os.open(path, os.O_RDONLY)
        except PermissionError:
            say("denied")
            return
        say("opened")
        fcntl.lockf(fd, fcntl.LOCK_SH)  # granted once the owner is gone
        say("locked")
    return action


@pytest.mark.parametrize("umask, mode", [("022", 0o600), ("002", 0o660)], ids=["umask-022", "umask-002"])
def test_another_user_waiting_for_a_read_lock_on_lock_keeps_no_restart_out(reachable_dir, umask, mode):
    """Another user outside the owner's group, who may read the directory and its files, cannot open
    "LOCK" (0600 under the umask 022, 0660 under 002), so it cannot queue for a lock on it that would be
    granted when the owner dies and then keep every restart of the owner out."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    d = reachable_dir / "data"
    d.mkdir(mode=0o755)
    owner = subprocess.Popen([sys.executable, "-c", OWNER_WITH_UMASK, str(d), umask], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert owner.stdout.readline().split() == ["ready"]
        found = (d / "LOCK").stat().st_mode & 0o777
        with as_other_user(wait_for_read_lock_on(d / "LOCK")) as child:
            first = child.readline().strip()
            owner.kill()
            owner.wait()
            if first == "opened":
                assert child.readline().strip() == "locked"
            c = Cache(persist_dir=d, fsync="never", snapshot_interval=0)
            assert c.get("owner") == b"first"
            c.close()
            assert (first, found) == ("denied", mode)
    finally:
        if owner.poll() is None:
            owner.kill()
            owner.wait()
        owner.stdin.close()
        owner.stdout.close()


# Two users of one group sharing a directory: distinct uids, the group primary for the first and a
# supplementary one for the second, each under the umask 002 that lets the group write the files.
GROUP = 65533
FIRST_USER = dict(uid=65533, gid=GROUP, umask=0o002)
SECOND_USER = dict(uid=65534, gid=65534, groups=(GROUP,), umask=0o002)


def shared_dir(parent, mode, group):
    """A new directory "shared" in parent, of root and `group`, with `mode`: where two users meet."""
    d = parent / "shared"
    d.mkdir()
    os.chown(d, 0, group)
    d.chmod(mode)
    return d


def open_write_and_hold(path):
    def action(say):
        c = Cache(persist_dir=path, fsync="always", snapshot_interval=0)
        c.set("k", "written by the first user")
        say("ready")
        signal.pause()  # holds the store until killed
    return action


def open_and_read(path):
    def action(say):
        try:
            c = Cache(persist_dir=path, fsync="never", snapshot_interval=0)
        except CacheLockedError:
            say("locked")
            return
        say(repr(c.get("k")))
        c.close()
        say("closed")
    return action


@pytest.mark.parametrize("dir_mode, dir_group", [(0o777, 0), (0o2775, GROUP)], ids=["mode-0777", "setgid-2775"])
def test_a_user_of_the_group_takes_over_after_another_was_killed(reachable_dir, dir_mode, dir_group):
    """The first user opens the shared directory, writes a key and is killed, leaving its "LOCK"
    behind. The second user may write every file the first made, so it may open that "LOCK" too: it
    finds it stale, takes the directory over and reads the key."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    d = shared_dir(reachable_dir, dir_mode, dir_group)
    with as_other_user(open_write_and_hold(d), **FIRST_USER) as first:
        assert first.readline().strip() == "ready"
        lock = (d / "LOCK").stat()
    # The first user was killed: its "LOCK" stays behind.
    assert (d / "LOCK").exists()
    with as_other_user(open_and_read(d), **SECOND_USER) as second:
        assert second.readline().strip() == repr(b"written by the first user")
        assert second.readline().strip() == "closed"
    assert not (d / "LOCK").exists()
    assert (lock.st_mode & 0o777, lock.st_gid) == (0o660, GROUP)


# Holds the flock of the directory argv[1] until its standard input is closed.
HOLD_DIRECTORY_FLOCK = textwrap.dedent(
    """
    import fcntl, os, sys
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("holding", flush=True)
    sys.stdin.read()
    """
)


@contextlib.contextmanager
def opening_a_contended_directory(path):
    """While the block runs, another process holds the flock of `path` and a thread of this process
    opens a store there, waiting for that flock (about 2 s). Yields that thread; the store it opened is
    closed once the block is over, and the open must have succeeded."""
    with owner_process([sys.executable, "-c", HOLD_DIRECTORY_FLOCK, str(path)]) as holder:
        assert holder.stdout.readline().strip() == "holding"
        opened = []
        opener = threading.Thread(
            target=lambda: opened.append(Cache(persist_dir=path, fsync="never", snapshot_interval=0)))
        opener.start()
        try:
            time.sleep(0.2)
            assert opener.is_alive(), "the open waits for the flock"
            yield opener
        finally:
            opener.join()
    assert len(opened) == 1, "the open of the contended directory failed"
    opened[0].close()


def fork_and_exit_at_once():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    return pid


@pytest.mark.parametrize("action", ["open and close another directory", "close another store", "fork"])
def test_a_contended_directory_delays_no_other_open_close_or_fork(tmp_path, action):
    """The open of a directory whose flock another process holds waits for it holding nothing that an
    open or close of another directory, or a fork (its handlers), needs."""
    (tmp_path / "contended").mkdir()
    store = Cache(persist_dir=tmp_path / "held", fsync="never", snapshot_interval=0)
    child = None
    with opening_a_contended_directory(tmp_path / "contended"):
        start = time.monotonic()
        if action == "open and close another directory":
            Cache(persist_dir=tmp_path / "other", fsync="never", snapshot_interval=0).close()
        elif action == "close another store":
            store.close()
        else:
            child = fork_and_exit_at_once()
        elapsed = time.monotonic() - start
    if child is not None:
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    store.close()
    assert elapsed < 0.5


def test_a_second_store_of_this_process_waits_for_an_open_under_way(tmp_path):
    """A second open of the contended directory in this process finds the first one under way: it waits
    its 2 s for it, as for a store that holds the directory, and is refused, the first one holding the
    directory by then."""
    d = tmp_path / "contended"
    d.mkdir()
    with opening_a_contended_directory(d):
        start = time.monotonic()
        with pytest.raises(CacheLockedError):
            Cache(persist_dir=d, fsync="never", snapshot_interval=0)
        waited = time.monotonic() - start
    assert 1.5 <= waited < 3.0
