"""Crash consistency of a persistent cache.

A child process (this file run as a script) opens a persistence directory and applies a
deterministic stream of mixed operations on strings, counters, lists, hashes and sets, with saves
among them, reporting each operation through its stdout pipe once the call has returned. The parent
kills it with SIGKILL at random moments (while it starts and recovers, right after a save began, or
after a random number of operations), reopens the directory and compares the cache with a model of
the reported operations. The one operation in flight may be there as well, wholly or, for an
operation made of several independent changes (mset, a delete of several keys), as a prefix of them.

TOLVEX_CRASH_ROUNDS sets the number of crashes for the "always" policy (default 20); the "everysec"
run uses half as many and, besides checking that the recovered state is that of some prefix of the
stream, reports how many acknowledged operations each crash lost.
"""
import copy
import os
import random
import select
import signal
import subprocess
import sys
import time

import pytest

KEYS = [b"k%d" % i for i in range(40)]
FIELDS = [b"f%d" % i for i in range(10)]
MEMBERS = [b"m%d" % i for i in range(15)]
TTL_SECONDS = 3600  # far beyond the test, so nothing expires while it runs
SILENCE_LIMIT = 60  # seconds without a line from a child that should be busy
MAX_OPS_PER_CHILD = 100_000


def rounds_for(policy):
    n = int(os.environ.get("TOLVEX_CRASH_ROUNDS", "20"))
    return n if policy == "always" else max(2, n // 2)


# ---- the operation stream


def make_op(seed, i):
    """Operation i of the stream; it depends on (seed, i) alone, so a child can start anywhere."""
    r = random.Random(seed * 1_000_003 + i)
    key = r.choice(KEYS)

    def value():
        roll = r.random()
        if roll < 0.02:
            return r.randbytes(r.randrange(20_000, 120_000))  # records that take long to write
        if roll < 0.3:
            return str(r.randrange(-1000, 1000)).encode()
        return r.randbytes(r.randrange(0, 64))

    x = r.random()
    if x < 0.01:
        return ("save",)
    if x < 0.013:
        return ("flush",)
    if x < 0.15:
        return ("set", key, value(), TTL_SECONDS if r.random() < 0.2 else None)
    if x < 0.20:
        return ("mset", [(k, value()) for k in r.sample(KEYS, r.randrange(1, 4))])
    if x < 0.25:
        return ("append", key, value())
    if x < 0.31:
        return ("incr", key, r.randrange(-5, 6))
    if x < 0.35:
        return ("delete", r.sample(KEYS, r.randrange(1, 4)))
    if x < 0.38:
        return ("expire", key)
    if x < 0.40:
        return ("persist", key)
    if x < 0.50:
        return ("hset", key, r.choice(FIELDS), value())
    if x < 0.55:
        return ("hdel", key, r.sample(FIELDS, r.randrange(1, 4)))
    if x < 0.63:
        return (r.choice(("lpush", "rpush")), key, [value() for _ in range(r.randrange(1, 4))])
    if x < 0.70:
        return (r.choice(("lpop", "rpop")), key)
    if x < 0.82:
        return ("sadd", key, r.sample(MEMBERS, r.randrange(1, 4)))
    return ("srem", key, r.sample(MEMBERS, r.randrange(1, 4)))


def run_op(cache, op):
    name, args = op[0], op[1:]
    try:
        if name == "save":
            cache.save()
        elif name == "flush":
            cache.flush()
        elif name == "set":
            cache.set(args[0], args[1], ex=args[2])
        elif name == "mset":
            cache.mset(dict(args[0]))
        elif name == "append":
            cache.append(args[0], args[1])
        elif name == "incr":
            cache.incr(args[0], args[1])
        elif name == "delete":
            cache.delete(*args[0])
        elif name == "expire":
            cache.expire(args[0], TTL_SECONDS)
        elif name == "persist":
            cache.persist(args[0])
        elif name == "hset":
            cache.hset(*args)
        elif name == "hdel":
            cache.hdel(args[0], *args[1])
        elif name in ("lpush", "rpush", "sadd", "srem"):
            getattr(cache, name)(args[0], *args[1])
        elif name in ("lpop", "rpop"):
            getattr(cache, name)(args[0])
        else:
            raise AssertionError(name)
    except (TypeError, ValueError):
        pass  # the wrong kind of value, or not an integer: the model expects no change


# ---- the model: key -> [kind, value, has_ttl], kind one of "s", "l", "h", "z"


def steps_of(op):
    """The changes an operation makes one after the other; a crash may keep any prefix of them."""
    if op[0] == "mset":
        return [("set", k, v, None) for k, v in op[1]]
    if op[0] == "delete":
        return [("del1", k) for k in op[1]]
    return [op]


def parse_int(b):
    s = b.decode("ascii", "replace")
    digits = s[1:] if s.startswith("-") else s
    if not digits or not digits.isascii() or not digits.isdigit():
        return None
    n = int(s)
    return n if -(2**63) <= n < 2**63 else None


def apply_step(m, op):
    name = op[0]
    key = op[1] if len(op) > 1 else None
    cur = m.get(key)
    if name == "save":
        return
    if name == "flush":
        m.clear()
    elif name == "set":
        m[key] = ["s", op[2], op[3] is not None]
    elif name == "del1":
        m.pop(key, None)
    elif name == "append":
        if cur is None:
            m[key] = ["s", op[2], False]
        elif cur[0] == "s":
            cur[1] = cur[1] + op[2]
    elif name == "incr":
        if cur is None:
            m[key] = ["s", str(op[2]).encode(), False]
        elif cur[0] == "s":
            n = parse_int(cur[1])
            if n is not None and -(2**63) <= n + op[2] < 2**63:
                cur[1] = str(n + op[2]).encode()
    elif name == "expire":
        if cur is not None:
            cur[2] = True
    elif name == "persist":
        if cur is not None:
            cur[2] = False
    elif name == "hset":
        if cur is None:
            m[key] = ["h", {op[2]: op[3]}, False]
        elif cur[0] == "h":
            cur[1][op[2]] = op[3]
    elif name == "hdel":
        if cur is not None and cur[0] == "h":
            for f in op[2]:
                cur[1].pop(f, None)
            if not cur[1]:
                del m[key]
    elif name in ("lpush", "rpush"):
        if cur is None:
            cur = m[key] = ["l", [], False]
        if cur[0] == "l":
            for v in op[2]:
                if name == "lpush":
                    cur[1].insert(0, v)
                else:
                    cur[1].append(v)
    elif name in ("lpop", "rpop"):
        if cur is not None and cur[0] == "l":
            cur[1].pop(0 if name == "lpop" else -1)
            if not cur[1]:
                del m[key]
    elif name == "sadd":
        if cur is None:
            m[key] = ["z", set(op[2]), False]
        elif cur[0] == "z":
            cur[1].update(op[2])
    elif name == "srem":
        if cur is not None and cur[0] == "z":
            cur[1].difference_update(op[2])
            if not cur[1]:
                del m[key]
    else:
        raise AssertionError(name)


def read_state(cache):
    state = {}
    for k in cache.keys():
        has_ttl = cache.pttl(k) >= 0
        for kind, read in (
            ("s", cache.get),
            ("l", lambda k: cache.lrange(k, 0, -1)),
            ("h", cache.hgetall),
            ("z", cache.smembers),
        ):
            try:
                state[k] = [kind, read(k), has_ttl]
                break
            except TypeError:
                continue
    return state


# ---- the child


def child_main(directory, seed, start, policy):
    import tolvex

    cache = tolvex.Cache(persist_dir=directory, fsync=policy, snapshot_interval=1)
    os.write(1, b"o\n")
    for i in range(start, start + MAX_OPS_PER_CHILD):
        op = make_op(seed, i)
        if op[0] == "save":
            os.write(1, b"s%d\n" % i)
        run_op(cache, op)
        os.write(1, b"%d\n" % i)


# ---- the parent


class Child:
    def __init__(self, directory, seed, start, policy):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), directory, str(seed), str(start), policy],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=os.path.dirname(os.path.abspath(__file__)),
        )
        self.buf = b""
        self.lines = []

    def read_line(self, timeout):
        """The next line, or None when the child ended; fails when it stays silent."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            assert left > 0, "child silent for %d s" % timeout
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return None
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        self.lines.append(line)
        return line

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        rest = self.proc.stdout.read()
        err = self.proc.stderr.read()
        self.proc.wait()
        assert self.proc.returncode == -signal.SIGKILL, err.decode(errors="replace")
        self.lines.extend(l for l in (self.buf + rest).split(b"\n") if l)
        self.proc.stdout.close()
        self.proc.stderr.close()


def crash_once(child, r):
    """Lets the child run until a randomly chosen moment, then kills it; returns the kind of moment."""
    mode = r.random()
    if mode < 0.15:  # while it starts: imports, takes the lock, recovers
        time.sleep(r.uniform(0, 0.15))
        kind = "start"
    elif mode < 0.45:  # just after a save began (the snapshot and the WAL rotation)
        saves, wanted = 0, r.randrange(1, 3)
        while saves < wanted:
            line = child.read_line(SILENCE_LIMIT)
            assert line is not None, "child ended by itself"
            saves += line.startswith(b"s")
        time.sleep(r.uniform(0, 0.004))
        kind = "save"
    else:  # after some operations
        acks, wanted = 0, r.randrange(1, 400)
        while acks < wanted:
            line = child.read_line(SILENCE_LIMIT)
            assert line is not None, "child ended by itself"
            acks += line.isdigit()
        kind = "ops"
    child.kill()
    return kind


def crash_rounds(tmp_path, policy, rounds, seed):
    import tolvex

    directory = str(tmp_path / "data")
    r = random.Random(seed)
    model = {}
    next_op = 0
    losses = []
    figures = {"start": 0, "save": 0, "ops": 0, "acknowledged": 0, "in_flight_kept": 0}
    for round_no in range(rounds):
        start = next_op
        child = Child(directory, seed, start, policy)
        figures[crash_once(child, r)] += 1
        acked = [int(l) for l in child.lines if l.isdigit()]
        assert acked == list(range(start, start + len(acked))), "acknowledgements out of order"
        assert not acked or b"o" in child.lines
        figures["acknowledged"] += len(acked)

        # Every state the directory may legitimately hold, latest first: the acknowledged operations,
        # then each prefix of the one in flight on top of them.
        history = [copy.deepcopy(model)]
        for i in acked:
            for step in steps_of(make_op(seed, i)):
                apply_step(model, step)
            history.append(copy.deepcopy(model))
        in_flight = []
        extra = copy.deepcopy(model)
        for step in steps_of(make_op(seed, start + len(acked))):
            apply_step(extra, step)
            in_flight.append(copy.deepcopy(extra))

        cache = tolvex.Cache(persist_dir=directory, fsync=policy, snapshot_interval=0)
        state = read_state(cache)
        if state == model:
            lost, next_op = 0, start + len(acked)
        elif any(state == s for s in in_flight):
            lost, next_op = 0, start + len(acked) + 1
            figures["in_flight_kept"] += 1
            model = next(s for s in in_flight if s == state)
        else:
            # Not the acknowledged state: under "always" that is a failure; otherwise count how many
            # acknowledged operations are missing, provided the state is that of some earlier prefix.
            matches = [n for n, s in enumerate(history) if s == state]
            assert policy != "always" and matches, (
                "round %d: the reopened cache matches no prefix of the acknowledged operations "
                "(%d acknowledged in this round)" % (round_no, len(acked))
            )
            lost = len(history) - 1 - matches[-1]
            model = history[matches[-1]]
            next_op = start + matches[-1]
        losses.append(lost)
        # Half the rounds close the cache (a final save), the others just drop it.
        if round_no % 2:
            cache.close()
        del cache
    return losses, figures


@pytest.mark.parametrize("policy", ["always", "everysec"])
def test_killed_writer_loses_no_acknowledged_operation(tmp_path, policy):
    rounds = rounds_for(policy)
    losses, figures = crash_rounds(tmp_path, policy, rounds, seed=1234 + rounds)
    lost = sum(losses)
    print("\n%s: %d crashes (%d while starting, %d in a save, %d between operations), %d operations "
          "acknowledged, in-flight operation found applied %d times, %d acknowledged operations lost "
          "(worst crash: %d)" % (policy, rounds, figures["start"], figures["save"], figures["ops"],
                                 figures["acknowledged"], figures["in_flight_kept"], lost, max(losses, default=0)))
    if policy == "always":
        assert lost == 0


if __name__ == "__main__":
    child_main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
