"""Things in a persistence directory that no cache of ours put there.

Files that are not the store's own are never read, changed or deleted, through opens, saves and
closes. Entries that take the place of the store's own files (a directory, a FIFO, a socket, a file
the process may not read) fail the open or the save without waiting, with an error that names them or
the OS error, and are left where they were.
"""
import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys

import pytest

from test_dir_lock import (FIRST_USER, GROUP, SECOND_USER, as_other_user, open_write_and_hold,  # noqa: F401
                           reachable_dir, shared_dir)
from tolvex import Cache


def quiet(path, **kwargs):
    kwargs.setdefault("fsync", "never")
    kwargs.setdefault("snapshot_interval", 0)
    return Cache(persist_dir=path, **kwargs)


def tree(root):
    """Every entry below root (names as bytes) with its content, None for a directory, or what a
    symbolic link says."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(os.fsencode(str(root))):
        for d in dirnames:
            out[os.path.join(dirpath, d)] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            if os.path.islink(p):
                out[p] = ("link to", os.readlink(p))
                continue
            with open(p, "rb") as fh:
                out[p] = fh.read()
    return out


# Names that look like segments but break the naming rules, and other strangers.
STRANGERS = [
    b"README",
    b"wal-.log",
    b"wal-1a.log",
    b"wal-+1.log",
    b"wal--1.log",
    b"wal-18446744073709551616.log",  # one above the largest segment number
    b"wal-1.log.bak",
    b"wal-1.log~",
    b"xwal-1.log",
    b"wal-1.LOG",
    b"WAL-1.log",
    b"wal-\xff.log",  # not UTF-8
    b"wal-\xd9\xa3.log",  # a digit, but not an ASCII one
    b"snapshot.zvs.old",
    b"snapshot.zvs~",
    b"LOCK.old",
]


def test_strangers_are_never_read_changed_or_removed(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    for name in STRANGERS:
        with open(os.path.join(os.fsencode(str(d)), name), "wb") as f:
            f.write(b"not ours: " + name)
    sub = d / "wal-2.d"
    sub.mkdir()
    (sub / "inner").write_bytes(b"x")
    before = tree(d)

    c = quiet(d)
    c.set("k", "v")
    c.rpush("l", "a")
    c.save()  # rotates and deletes the segments the snapshot covers: only ours
    c.set("k2", "v2")
    c.save()
    c.close()
    c = quiet(d)
    assert c.get("k") == b"v" and c.get("k2") == b"v2" and c.lrange("l", 0, -1) == [b"a"]
    c.close()

    after = tree(d)
    assert {k: v for k, v in after.items() if not is_ours(os.path.basename(k))} == before


def is_ours(name):
    """A name the store itself writes: the snapshot or a segment number without leading zeros."""
    if name == b"snapshot.zvs":
        return True
    digits = name[4:-4]
    return (name.startswith(b"wal-") and name.endswith(b".log") and digits.isdigit() and
            digits == str(int(digits)).encode() and int(digits) < 2**64)


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda d: (d / "wal-3.log").mkdir(), "wal-3.log is a directory, not a regular file"),
        (lambda d: (d / "snapshot.zvs").mkdir(), "snapshot.zvs is a directory, not a regular file"),
    ],
    ids=["segment", "snapshot"],
)
def test_directory_in_place_of_a_file_fails_the_open_and_stays(tmp_path, make, text):
    d = tmp_path / "data"
    d.mkdir()
    make(d)
    (d / "keep").write_bytes(b"x")
    before = tree(d)
    with pytest.raises(OSError) as info:
        quiet(d)
    assert type(info.value) is OSError
    assert info.value.args == (f"cannot open data directory {d}: {text}",)
    assert tree(d) == before
    assert not (d / "LOCK").exists()


def test_segment_name_with_leading_zeros_is_read_through_the_plain_name(tmp_path):
    """"wal-007.log" lists as segment 7 and is read as "wal-7.log": alone, it fails the open and
    stays; beside a "wal-7.log", that one is replayed."""
    d = tmp_path / "data"
    d.mkdir()
    (d / "wal-007.log").write_bytes(b"not ours")
    with pytest.raises(OSError) as info:
        quiet(d)
    assert info.value.args == (f"cannot open data directory {d}: No such file or directory (os error 2)",)
    assert (d / "wal-007.log").read_bytes() == b"not ours"
    assert not (d / "LOCK").exists()

    c = quiet(tmp_path / "other")
    c.set("k", "v")
    c.close()  # leaves an empty segment 1 and a snapshot
    (tmp_path / "other" / "wal-1.log").rename(d / "wal-7.log")
    (tmp_path / "other" / "snapshot.zvs").unlink()
    c = quiet(d)
    assert c.keys() == []
    c.set("k2", "v2")
    c.close()
    assert (d / "wal-007.log").read_bytes() == b"not ours"


def test_directory_in_place_of_a_covered_segment_fails_the_open_and_stays(tmp_path):
    d = tmp_path / "data"
    c = quiet(d)
    c.set("k", "v")
    c.save()  # snapshot covers segment 0; the WAL moves to segment 1
    c.close()
    (d / "wal-0.log").mkdir()  # the open would delete a covered segment of that name
    (d / "wal-0.log" / "inner").write_bytes(b"x")
    with pytest.raises(OSError) as info:
        quiet(d)
    assert info.value.args == (f"cannot open data directory {d}: Is a directory (os error 21)",)
    assert (d / "wal-0.log" / "inner").read_bytes() == b"x"
    assert not (d / "LOCK").exists()


CHILD = """
import sys
from tolvex import Cache
try:
    Cache(persist_dir=sys.argv[1], fsync="never", snapshot_interval=0)
except OSError as e:
    print(type(e).__name__, e.args[0])
else:
    print("opened")
"""


@pytest.mark.parametrize("victim", ["snapshot.zvs", "wal-*.log"])
def test_unreadable_file_fails_the_open_with_permission_denied(tmp_path, victim):
    d = tmp_path / "data"
    c = quiet(d)
    c.set("k", "v")
    c.close()  # leaves the snapshot and one empty segment
    before = tree(d)
    (victim_path,) = d.glob(victim)
    victim_path.chmod(0)

    # Root reads every file; the child then runs without the capabilities that allow it.
    command = [sys.executable, "-c", CHILD, str(d)]
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("running as root without setpriv to drop the file-access override")
        command = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"] + command
    out = subprocess.run(command, capture_output=True, text=True, timeout=60,
                         cwd=str(pathlib.Path(__file__).parent))
    assert out.stdout.strip() == f"OSError cannot open data directory {d}: Permission denied (os error 13)", out.stderr
    victim_path.chmod(0o644)
    assert tree(d) == before


# Links that someone who may write the directory plants under the names the store writes. The store
# never writes through one: the file outside stays as it was, and nothing acknowledged is lost.
@pytest.fixture
def outside(tmp_path):
    """A file outside the persistence directory, which a planted link leads to."""
    f = tmp_path / "outside.bin"
    f.write_bytes(b"not the store's\n" * 4)
    return f


def segments(d):
    return sorted(int(p.name[4:-4]) for p in d.glob("wal-*.log"))


def test_link_planted_as_snapshot_tmp_is_replaced_by_a_file_of_our_own(tmp_path, outside):
    d = tmp_path / "data"
    c = quiet(d)
    c.set("a", "1")
    (d / "snapshot.tmp").symlink_to(outside)
    before = outside.read_bytes()
    c.save()
    assert outside.read_bytes() == before
    assert not os.path.lexists(d / "snapshot.tmp")
    assert (d / "snapshot.zvs").read_bytes().startswith(b"ZVSNAP01")
    c.close()
    c = quiet(d)
    assert c.get("a") == b"1"
    c.close()


def test_link_planted_as_the_next_segment_fails_the_save_and_loses_nothing(tmp_path, outside):
    d = tmp_path / "data"
    c = quiet(d)
    c.set("a", "1")
    name = f"wal-{segments(d)[-1] + 1}.log"
    (d / name).symlink_to(outside)
    before = outside.read_bytes()
    with pytest.raises(OSError, match=f"^save failed: {name} is a symbolic link"):
        c.save()
    assert c.persist_stats["last_error"].startswith(f"save failed: {name} is a symbolic link")
    c.set("b", "2")  # still logged into the segment before the link
    c.close()  # the final save fails the same way
    assert c.persist_stats["last_error"].startswith(f"final save failed: {name}")
    assert outside.read_bytes() == before

    (d / name).unlink()
    c = quiet(d)
    assert (c.get("a"), c.get("b")) == (b"1", b"2")
    c.close()


def test_segment_replaced_by_a_link_fails_the_open_and_loses_nothing(tmp_path, outside):
    d = tmp_path / "data"
    c = quiet(d)
    c.set("a", "1")
    c.close()
    last = d / f"wal-{segments(d)[-1]}.log"
    last.unlink()
    last.symlink_to(outside)
    before = outside.read_bytes()
    with pytest.raises(OSError, match=f"{last.name} is a symbolic link"):
        quiet(d)
    assert outside.read_bytes() == before

    last.unlink()
    c = quiet(d)
    assert c.get("a") == b"1"
    c.set("b", "2")
    c.close()
    assert outside.read_bytes() == before


# Something that is not a regular file, planted under a name the store opens. A FIFO would make a
# blocking open wait for ever for its other end, holding the store's locks: each scenario runs in a
# child process with a deadline, so that a store that waits fails the test instead of hanging it.
PLANTED_CHILD = r"""
import json, os, socket, stat, sys
from tolvex import Cache

d, moment, template, kind, outside = sys.argv[1:]
os.chdir(d)  # a socket's path must be short


def open_cache():
    return Cache(persist_dir=d, fsync="never", snapshot_interval=0)


def newest():
    return max(int(n[4:-4]) for n in os.listdir(".") if n.startswith("wal-") and n.endswith(".log"))


def plant(name):
    if kind == "FIFO":
        os.mkfifo(name)
    elif kind == "link to a FIFO":
        os.mkfifo(outside)
        os.symlink(outside, name)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(name)
        s.close()  # the socket file stays, with no one listening
    else:
        os.mkdir(name)
    return stat.S_IFMT(os.lstat(name).st_mode)


out = {}
c = open_cache()
c.set("a", "1")
if moment == "save":
    out["name"] = name = template.format(next=newest() + 1)
    planted = plant(name)
    try:
        c.save()
    except OSError as e:
        out["error"] = e.args[0]
    out["last_error"] = c.persist_stats["last_error"]
    c.set("b", "2")
else:
    # Dropped without a close: "a" is in the snapshot, "b" only in the newest segment.
    c.save()
    c.set("b", "2")
    del c
    out["name"] = name = template.format(newest=newest())
    os.rename(name, "aside")
    planted = plant(name)
    try:
        open_cache().close()
    except OSError as e:
        out["error"] = e.args[0]
    out["lock_left"] = os.path.exists("LOCK")
out["left_as_it_was"] = stat.S_IFMT(os.lstat(name).st_mode) == planted
(os.rmdir if kind == "directory" else os.unlink)(name)
if moment == "save":
    c.save()  # tried again once the name is free: nothing in the way now
    c.close()
else:
    os.rename("aside", name)
c = open_cache()
out["keys"] = sorted(k.decode() for k in c.keys())
c.close()
print(json.dumps(out))
"""

CHILD_DEADLINE = 30  # seconds; the whole child takes well under one


def kind_text(kind):
    return f"is {kind}, not a regular file"


# A link is refused as a link, whatever it leads to: nothing is opened through it.
LINK_READ = "is a symbolic link, which the store does not read through (os error 40)"


@pytest.mark.parametrize(
    "moment, template, kind, says",
    [
        ("save", "wal-{next}.log", "FIFO", kind_text("a FIFO")),
        ("save", "wal-{next}.log", "socket", kind_text("a socket")),
        ("save", "wal-{next}.log", "directory", kind_text("a directory")),
        ("save", "snapshot.tmp", "directory", kind_text("a directory")),
        ("save", "snapshot.zvs", "FIFO", kind_text("a FIFO")),
        ("save", "snapshot.zvs", "link to a FIFO", LINK_READ),
        ("open", "snapshot.zvs", "FIFO", kind_text("a FIFO")),
        ("open", "snapshot.zvs", "link to a FIFO", LINK_READ),
        ("open", "wal-{newest}.log", "FIFO", kind_text("a FIFO")),
        ("open", "wal-{newest}.log", "socket", kind_text("a socket")),
    ],
)
def test_what_is_not_a_regular_file_fails_at_once_named_and_loses_nothing(tmp_path, moment, template, kind,
                                                                          says):
    d = tmp_path / "data"
    d.mkdir()
    command = [sys.executable, "-c", PLANTED_CHILD, str(d), moment, template, kind, str(tmp_path / "fifo")]
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=CHILD_DEADLINE)
    except subprocess.TimeoutExpired:  # the child is killed
        run = None
    if run is None:
        pytest.fail(f"the {moment} was still waiting after {CHILD_DEADLINE} s", pytrace=False)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    text = f"{out['name']} {says}"
    if moment == "save":
        assert out["error"] == out["last_error"] == f"save failed: {text}"
    else:
        assert out["error"] == f"cannot open data directory {d}: {text}"
        assert out["lock_left"] is False
    assert out["left_as_it_was"] is True
    assert out["keys"] == ["a", "b"]


# Files found under the next segment's name that a failed rotation of this store cannot have left.
# The rotation fails and names the file, which stays exactly as it was; the records go on into the
# active segment.
@pytest.mark.parametrize(
    "plant, why",
    [
        (lambda path, outside: os.link(outside, path), "has 2 names"),
        pytest.param(lambda path, outside: (path.write_bytes(b""), os.chown(path, 65534, 65534)),
                     "is owned by another user",
                     marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file away")),
        (lambda path, outside: path.write_bytes(b"someone's notes\n"), "is not empty"),
    ],
    ids=["hard link to a file outside", "empty file of another user", "file with bytes in it"],
)
def test_file_found_as_the_next_segment_fails_the_save_and_is_not_written(tmp_path, outside, plant, why):
    d = tmp_path / "data"
    c = quiet(d)
    c.set("a", "1")
    path = d / f"wal-{segments(d)[-1] + 1}.log"
    plant(path, outside)
    before = (path.read_bytes(), outside.read_bytes(), os.stat(path))
    text = f"{path.name} already exists and {why}"
    with pytest.raises(OSError) as info:
        c.save()
    assert info.value.args == (f"save failed: {text}",)
    c.set("b", "2")
    c.close()  # the final save fails the same way
    assert c.persist_stats["last_error"] == f"final save failed: {text}"
    after = os.stat(path)
    assert (path.read_bytes(), outside.read_bytes()) == before[:2]
    assert (after.st_ino, after.st_uid, after.st_nlink) == (before[2].st_ino, before[2].st_uid,
                                                            before[2].st_nlink)

    path.unlink()
    c = quiet(d)
    assert (c.get("a"), c.get("b")) == (b"1", b"2")
    c.close()
    assert outside.read_bytes() == before[1]


# What the rotation refused stays the newest segment after a close or a crash. The next open reads it
# but does not write to it (no cut, no append): its records go into a segment of its own after it.
# Reopened, written and killed in a child; then the planted name is emptied or removed, as the one who
# planted it may do, and every acknowledged write is back.
REOPEN_WRITE_AND_DIE = """
import json, os, signal, sys
from tolvex import Cache
c = Cache(persist_dir=sys.argv[1], fsync="always", snapshot_interval=0)
print(json.dumps(c.persist_stats["last_error"]), flush=True)
for i in range(100):
    c.set(f"k{i}", f"v{i}")
os.kill(os.getpid(), signal.SIGKILL)
"""


def empty_file_of_another_user(path, outside):
    path.write_bytes(b"")
    os.chown(path, 65534, 65534)
    path.chmod(0o666)  # its owner could write it, and so could anyone here


@pytest.mark.parametrize("afterwards", ["emptied", "removed"])
@pytest.mark.parametrize(
    "plant, why, reopen_notice",
    [
        # The outside file's bytes read as a torn record at byte 0, which is not cut.
        (lambda path, outside: os.link(outside, path), "has 2 names",
         "torn WAL tail in {name} at byte 0 left in place: {name} has 2 names"),
        pytest.param(empty_file_of_another_user, "is owned by another user", None,
                     marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file away")),
    ],
    ids=["hard link to a file outside", "empty file of another user"],
)
def test_what_the_rotation_refused_the_next_open_does_not_write(tmp_path, outside, plant, why, reopen_notice,
                                                                afterwards):
    outside.write_bytes(b"precious outside data")
    d = tmp_path / "data"
    c = quiet(d, fsync="always")
    c.set("a", "1")
    n = segments(d)[-1]
    path = d / f"wal-{n + 1}.log"
    plant(path, outside)
    before = (path.read_bytes(), outside.read_bytes(), os.stat(path))
    with pytest.raises(OSError, match=f"^save failed: {path.name} already exists and {why}$"):
        c.save()
    c.set("b", "2")
    c.close()  # the final save is refused the same way

    child = subprocess.run([sys.executable, "-c", REOPEN_WRITE_AND_DIE, str(d)], capture_output=True, text=True,
                           timeout=60, cwd=str(pathlib.Path(__file__).parent))
    assert child.returncode == -signal.SIGKILL, child.stderr
    notice = reopen_notice and reopen_notice.format(name=path.name)
    assert json.loads(child.stdout) == notice
    after = os.stat(path)
    assert (path.read_bytes(), outside.read_bytes()) == before[:2], "the planted file was written"
    assert (after.st_ino, after.st_uid, after.st_nlink) == (before[2].st_ino, before[2].st_uid, before[2].st_nlink)
    ours = d / f"wal-{n + 2}.log"
    assert segments(d) == [n, n + 1, n + 2]
    assert ours.stat().st_uid == os.geteuid() and ours.stat().st_size > 0, "the records went to a file of ours"

    if afterwards == "emptied":
        os.truncate(path, 0)
    else:
        path.unlink()
    c = quiet(d)
    assert {k.decode() for k in c.keys()} == {"a", "b"} | {f"k{i}" for i in range(100)}
    assert all(c.get(f"k{i}") == f"v{i}".encode() for i in range(100))
    c.save()  # covers the planted segment: its name goes, the file outside stays
    c.close()
    assert not os.path.lexists(path)
    if afterwards == "removed":
        assert outside.read_bytes() == before[1]


def uncovered_segment_beside_the_newest(d):
    """A store dropped without a close, leaving a snapshot ("a"), an older segment that it does not
    cover ("b") and the newest segment ("c"): a save that rotated and then failed lies between them."""
    c = quiet(d)
    c.set("a", "1")
    c.save()
    c.set("b", "2")
    (d / "snapshot.tmp").mkdir()
    with pytest.raises(OSError, match="snapshot.tmp is a directory"):
        c.save()
    (d / "snapshot.tmp").rmdir()
    c.set("c", "3")
    del c
    assert not (d / "LOCK").exists()
    assert segments(d) == [1, 2]


@pytest.mark.parametrize("victim, leads_to", [("snapshot.zvs", "copy"), ("wal-1.log", "copy"),
                                              ("snapshot.zvs", "nowhere")])
def test_link_in_place_of_a_file_the_open_reads_fails_it_named(tmp_path, victim, leads_to):
    """A link at the snapshot's name or at an older segment's, to a valid copy of that file outside:
    the open fails and names it, and nothing is read through it. A link that leads nowhere at the
    snapshot's name is no missing snapshot: it fails the open as well."""
    d = tmp_path / "data"
    uncovered_segment_beside_the_newest(d)
    copy = tmp_path / "copy"
    (d / victim).rename(copy)
    (d / victim).symlink_to(tmp_path / leads_to)
    before = tree(tmp_path)
    with pytest.raises(OSError) as info:
        quiet(d)
    assert type(info.value) is OSError
    assert info.value.args == (f"cannot open data directory {d}: {victim} {LINK_READ}",)
    assert tree(tmp_path) == before
    assert not (d / "LOCK").exists()

    (d / victim).unlink()
    copy.rename(d / victim)
    c = quiet(d)
    assert [c.get(k) for k in ("a", "b", "c")] == [b"1", b"2", b"3"]
    c.close()


def report_store_files(d):
    return {p.name: (p.stat().st_uid, p.stat().st_size) for p in sorted(d.glob("wal-*.log"))}


def open_read_write_and_report(path):
    def action(say):
        c = Cache(persist_dir=path, fsync="always", snapshot_interval=0)
        say(repr(c.get("k")))
        c.set("k2", "written by the second user")
        say(json.dumps(report_store_files(path)))
        c.close()
        say("closed")
    return action


@pytest.mark.parametrize("dir_mode, dir_group", [(0o777, 0), (0o2775, GROUP)], ids=["mode-0777", "setgid-2775"])
def test_a_user_of_the_group_taking_over_writes_into_a_segment_of_its_own(reachable_dir, dir_mode, dir_group):
    """The second user takes over the first one's directory after the first was killed: it reads the
    first one's segment and appends nothing to it, its own records go to a segment it owns, and its
    close saves everything."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    d = shared_dir(reachable_dir, dir_mode, dir_group)
    with as_other_user(open_write_and_hold(d), **FIRST_USER) as first:
        assert first.readline().strip() == "ready"
    left = report_store_files(d)
    assert list(left) == ["wal-0.log"] and left["wal-0.log"][0] == FIRST_USER["uid"]
    with as_other_user(open_read_write_and_report(d), **SECOND_USER) as second:
        assert second.readline().strip() == repr(b"written by the first user")
        files = json.loads(second.readline())
        assert second.readline().strip() == "closed"
    assert files["wal-0.log"] == list(left["wal-0.log"]), "the first user's segment was written"
    assert list(files) == ["wal-0.log", "wal-1.log"]
    assert files["wal-1.log"][0] == SECOND_USER["uid"] and files["wal-1.log"][1] > 0
    c = quiet(d)
    assert (c.get("k"), c.get("k2")) == (b"written by the first user", b"written by the second user")
    c.close()


def open_save_close_reopen(path):
    def action(say):
        seen = []
        try:
            c = Cache(persist_dir=path, fsync="always", snapshot_interval=0)
            c.set("a", "1")
            c.save()
            c.set("b", "2")
            c.close()
            seen.append(c.persist_stats["last_error"])
            c = Cache(persist_dir=path, fsync="always", snapshot_interval=0)
            seen.append([c.get("a").decode(), c.get("b").decode()])
            c.close()
            seen.append(c.persist_stats["last_error"])
        except Exception as e:  # reported, so that the test shows it
            seen.append(f"{type(e).__name__}: {e}")
        say(json.dumps(seen))
    return action


def test_a_covered_segment_the_sticky_bit_keeps_is_left_to_its_owner(reachable_dir):
    """In a directory anyone may write (1777), another user's file at a segment's name cannot be
    removed by the store's user. The open does not write to it; the saves that cover it leave it where
    it is, and so does every later open: it is never read again."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    d = reachable_dir / "public"
    d.mkdir()
    d.chmod(0o1777)
    planted = d / "wal-0.log"
    empty_file_of_another_user(planted, None)
    with as_other_user(open_save_close_reopen(d), uid=FIRST_USER["uid"], gid=GROUP) as store:
        assert json.loads(store.readline()) == [None, ["1", "2"], None]
    assert planted.read_bytes() == b"" and planted.stat().st_uid == 65534
    assert sorted(p.name for p in d.iterdir()) == ["snapshot.zvs", "wal-0.log", "wal-4.log"]
