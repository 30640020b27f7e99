"""Things in a persistence directory that no cache of ours put there.

Files that are not the store's own are never read, changed or deleted, through opens, saves and
closes. Entries that take the place of the store's own files (a directory, a file the process may
not read) fail the open with the OS error, and are left where they were.
"""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from tolvex import Cache


def quiet(path, **kwargs):
    kwargs.setdefault("fsync", "never")
    kwargs.setdefault("snapshot_interval", 0)
    return Cache(persist_dir=path, **kwargs)


def tree(root):
    """Every entry below root (names as bytes) with its content, or None for a directory."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(os.fsencode(str(root))):
        for d in dirnames:
            out[os.path.join(dirpath, d)] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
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
        (lambda d: (d / "wal-3.log").mkdir(), "Is a directory (os error 21)"),
        (lambda d: (d / "snapshot.zvs").mkdir(), "Is a directory (os error 21)"),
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
