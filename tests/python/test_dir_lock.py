"""The directory lock between processes whose ids mean nothing to each other: an owner in another PID
namespace (two containers sharing a volume) keeps its directory while it holds it, and gets every
acknowledged write back to the next owner. Likewise an owner whose "LOCK" another user may not open."""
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
def as_other_user(action):
    """Runs action(say) in a forked child that has become an unprivileged user (uid and gid 65534);
    say(text) sends one line to the test, which reads them from the yielded file. The child is killed
    once the block is over."""
    to_test, from_child = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(to_test)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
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


def test_another_user_waiting_for_a_read_lock_on_lock_keeps_no_restart_out(reachable_dir):
    """Another user who may read the directory cannot open "LOCK" (0600 under the umask 022), so it
    cannot queue for a lock on it that would be granted when the owner dies and then keep every restart
    of the owner out."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    d = reachable_dir / "data"
    d.mkdir(mode=0o755)
    owner = subprocess.Popen([sys.executable, "-c", OWNER_WITH_UMASK, str(d), "022"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert owner.stdout.readline().split() == ["ready"]
        mode = (d / "LOCK").stat().st_mode & 0o777
        with as_other_user(wait_for_read_lock_on(d / "LOCK")) as child:
            first = child.readline().strip()
            owner.kill()
            owner.wait()
            if first == "opened":
                assert child.readline().strip() == "locked"
            c = Cache(persist_dir=d, fsync="never", snapshot_interval=0)
            assert c.get("owner") == b"first"
            c.close()
            assert (first, mode) == ("denied", 0o600)
    finally:
        if owner.poll() is None:
            owner.kill()
            owner.wait()
        owner.stdin.close()
        owner.stdout.close()
