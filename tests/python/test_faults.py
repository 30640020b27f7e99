"""Faults a new user runs into: exit with threads inside calls, allocation failures, fork, eviction
that cannot help, append's accounting and freeing a large cache."""
import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from interpreter_lock import counting_thread
from tolvex import Cache

CHILD_TIMEOUT = 60


def run_python(code, timeout=CHILD_TIMEOUT):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# ---- interpreter exit while daemon threads are inside calls

EXIT_WITH_THREADS_INSIDE_CALLS = """
    import threading, time
    from tolvex import Cache
    c = Cache(shards=1)
    big = Cache()
    big.mset({i: i for i in range(50_000)})
    def hammer():
        while True:
            c.set("k", b"v")
    def scan():
        while True:
            big.keys()
    for _ in range(8):
        threading.Thread(target=hammer, daemon=True).start()
    threading.Thread(target=scan, daemon=True).start()
    time.sleep(0.2)
"""


def test_exit_with_daemon_threads_inside_calls_is_clean():
    # A thread that takes the interpreter lock back during finalization is ended by a forced unwind;
    # each run hits that with a high chance, so a dozen runs side by side find a fault reliably.
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(EXIT_WITH_THREADS_INSIDE_CALLS)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(12)]
    results = []
    for p in procs:
        _, err = p.communicate(timeout=CHILD_TIMEOUT)
        results.append((p.returncode, err.decode(errors="replace")))
    assert results == [(0, "")] * len(procs)


# ---- allocations sized by the caller's data

ALLOCATION_FAILURES = """
    import json, resource, sys
    from tolvex import Cache

    SIZE = 256 << 20

    def vm_bytes():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    c = Cache()
    big = b"x" * SIZE
    c.set(b"stored", big)
    c.rpush(b"list", b"a")
    used = c.used_memory
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for the interpreter's small allocations, none for another copy of `big`.
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (SIZE // 2), hard))

    results = {}
    cases = {
        "set": lambda: c.set(b"k", big),
        "get": lambda: c.get(b"stored"),
        "append": lambda: c.append(b"stored", big),
        "rpush": lambda: c.rpush(b"list", big),
        "hset": lambda: c.hset(b"h", b"f", big),
        "mset": lambda: c.mset({b"m": big}),
    }
    for name, call in cases.items():
        try:
            call()
            results[name] = "no error"
        except Exception as e:  # a MemoryError must be an Exception, not a BaseException
            results[name] = type(e).__name__
    results["unchanged"] = (c.used_memory == used and len(c) == 2 and c.llen(b"list") == 1
                            and c.exists(b"stored") and not c.exists(b"k") and not c.exists(b"h"))
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    results["get after"] = c.get(b"stored") == big
    print(json.dumps(results))
"""


def test_allocation_sized_by_the_callers_data_raises_memory_error():
    r = run_python(ALLOCATION_FAILURES)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""  # nothing logged
    results = json.loads(r.stdout)
    assert results == {"set": "MemoryError", "get": "MemoryError", "append": "MemoryError",
                       "rpush": "MemoryError", "hset": "MemoryError", "mset": "MemoryError",
                       "unchanged": True, "get after": True}


# ---- a result object that the interpreter cannot make

# The interpreter option -X tolvex_fail_result_bytes=N makes the module's N-th result bytes object fail
# as an allocation does at its worst: a full collection runs while the MemoryError is made. The
# collection finds the cycle below, whose finaliser writes to the cache's one shard; so a read that made
# its result under the shard lock would wait for that lock for ever.
RESULT_BYTES_FAILURE = """
    import gc, json, sys, threading
    from tolvex import Cache
    gc.set_threshold(1_000_000)  # no collection but the fault's own
    c = Cache(shards=1)
    c.mset({b"k0": b"v0", b"k1": b"v1"})
    c.hset(b"h", b"f", b"x")
    c.hset(b"h", b"g", b"y")
    c.rpush(b"l", b"a", b"b", b"c")
    c.sadd(b"s", b"a", b"b")
    c.set(b"long", b"z" * 300)
    c.hset(b"hl", b"f", b"z" * 300)
    phase = ["setup"]
    fired = []

    class Finalised:
        def __del__(self):
            fired.append(phase[0])
            c.set(b"k0", b"from the finaliser")

    f = Finalised()
    f.cycle = f
    del f
    call = {"get": lambda: c.get(b"k1"), "hget": lambda: c.hget(b"h", b"f"),
            "mget": lambda: c.mget([b"k0", b"k1"]), "hgetall": lambda: c.hgetall(b"h"),
            "lrange": lambda: c.lrange(b"l", 0, -1), "smembers": lambda: c.smembers(b"s"),
            "keys": lambda: c.keys(), "lpop": lambda: c.lpop(b"l"),
            "get long": lambda: c.get(b"long"), "hget long": lambda: c.hget(b"hl", b"f")}[sys.argv[1]]
    phase[0] = "call"
    try:
        call()
        raised = None
    except MemoryError as e:
        raised = type(e).__name__
    phase[0] = "after"
    results = {"raised": raised, "finaliser ran": fired, "same thread": c.get(b"k0").decode()}

    def other():
        c.set(b"k1", b"other thread")
        results["other thread"] = c.get(b"k1").decode()

    t = threading.Thread(target=other)
    t.start()
    t.join(30)
    results["after"] = [[v.decode() for v in c.mget([b"k0", b"k1"])], sorted(k.decode() for k in c.hgetall(b"h")),
                        sorted(m.decode() for m in c.smembers(b"s"))]
    print(json.dumps(results))
"""


@pytest.mark.parametrize("read, fail_at", [
    ("get", 1), ("hget", 1), ("lpop", 1),
    # values long enough to be made while the shard lock is held, were memory not short
    ("get long", 1), ("hget long", 1),
    # the first bytes object is made, the second fails
    ("mget", 2), ("hgetall", 2), ("lrange", 2), ("smembers", 2), ("keys", 2),
])
def test_result_that_cannot_be_made_raises_memory_error_without_a_shard_lock_held(read, fail_at):
    try:
        r = subprocess.run([sys.executable, "-X", f"tolvex_fail_result_bytes={fail_at}", "-c",
                            textwrap.dedent(RESULT_BYTES_FAILURE), read],
                           capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the call waited for ever (the finaliser's write waited for a shard lock it held)")
    assert r.returncode == 0, r.stderr
    results = json.loads(r.stdout)
    assert results == {"raised": "MemoryError", "finaliser ran": ["call"], "same thread": "from the finaliser",
                       "other thread": "other thread",
                       "after": [["from the finaliser", "other thread"], ["f", "g"], ["a", "b"]]}


# A pop whose result cannot be made leaves the list as it was, and the pops around it take the
# elements in order: three pops, of a three-element list (its middle element long enough to be copied
# without the interpreter lock) and of a one-element list with a TTL; the fault fails one of them.
POP_WITH_A_FAILING_RESULT = """
    import json, sys
    from tolvex import Cache
    c = Cache(shards=1)
    c.rpush(b"l", b"front", bytes(range(256)) * 100, b"back")
    c.rpush(b"one", b"only")
    c.expire(b"one", 1000)
    pop = getattr(c, sys.argv[1])
    outcomes = []
    for key in (b"l", b"l", b"one"):
        try:
            outcomes.append(pop(key).hex())
        except MemoryError:
            outcomes.append("MemoryError")
    print(json.dumps({"outcomes": outcomes, "l": [v.hex() for v in c.lrange(b"l", 0, -1)],
                      "one": [v.hex() for v in c.lrange(b"one", 0, -1)], "one has its ttl": c.ttl(b"one") > 0}))
"""


@pytest.mark.parametrize("method", ["lpop", "rpop"])
@pytest.mark.parametrize("fail_at", [1, 2, 3])
def test_pop_whose_result_cannot_be_made_leaves_the_list_unchanged(method, fail_at):
    lists = {b"l": [b"front", bytes(range(256)) * 100, b"back"], b"one": [b"only"]}
    expected = []
    for i, key in enumerate([b"l", b"l", b"one"], start=1):
        if i == fail_at:
            expected.append("MemoryError")
        else:
            expected.append(lists[key].pop(0 if method == "lpop" else -1).hex())
    r = subprocess.run([sys.executable, "-X", f"tolvex_fail_result_bytes={fail_at}", "-c",
                        textwrap.dedent(POP_WITH_A_FAILING_RESULT), method],
                       capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"outcomes": expected, "l": [v.hex() for v in lists[b"l"]],
                                    "one": [v.hex() for v in lists[b"one"]], "one has its ttl": fail_at == 3}


# ---- the cycle collector's state

# A read may pause the cycle collector while it makes result bytes under a shard lock. The collector's
# state belongs to the interpreter: a read leaves it as the program set it, and another thread never
# finds it paused.
def fill_reads(c):
    c.set(b"short", b"s" * 10)
    c.set(b"long", b"l" * 300)
    c.set(b"large", b"g" * (20 << 10))
    c.hset(b"h", b"f", b"v" * 300)
    c.rpush(b"l", *[b"e%d" % i for i in range(100)])
    c.sadd(b"s", *[b"m%d" % i for i in range(100)])
    # More than 16 KiB of items: the interpreter lock is let go after the first of them are made.
    for i in range(400):
        c.hset(b"big", b"f%d" % i, b"v" * 100)


COLLECTOR_READS = {
    "get short": lambda c: c.get(b"short"), "get": lambda c: c.get(b"long"), "get large": lambda c: c.get(b"large"),
    "hget": lambda c: c.hget(b"h", b"f"), "hgetall": lambda c: c.hgetall(b"h"), "lrange": lambda c: c.lrange(b"l", 0, -1),
    "smembers": lambda c: c.smembers(b"s"), "hgetall large": lambda c: c.hgetall(b"big"),
    "missing": lambda c: c.get(b"missing"), "lpop": lambda c: c.lpop(b"l"), "rpop": lambda c: c.rpop(b"l"),
}


@pytest.fixture
def collector_restored():
    was = gc.isenabled()
    yield
    gc.enable() if was else gc.disable()


@pytest.mark.parametrize("read", COLLECTOR_READS)
def test_read_leaves_the_cycle_collector_as_the_program_set_it(read, collector_restored):
    c = Cache(shards=1)
    fill_reads(c)
    states = []
    for enabled in (True, False, True):
        gc.enable() if enabled else gc.disable()
        assert COLLECTOR_READS[read](c) is not None or read == "missing"
        states.append(gc.isenabled())
    assert states == [True, False, True]


def test_other_threads_never_find_the_cycle_collector_paused(collector_restored):
    c = Cache(shards=1)
    fill_reads(c)
    gc.enable()
    seen = {True: 0, False: 0}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            seen[gc.isenabled()] += 1

    # A switch interval this short has the watcher waiting for the interpreter lock whenever a read
    # lets it go midway, so it runs right then.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(300):
            assert len(c.hgetall(b"big")) == 400
    finally:
        stop.set()
        watcher.join(60)
        sys.setswitchinterval(old)
    assert seen[False] == 0, seen
    assert seen[True] > 0


# A read whose bytes object cannot be made gives back the copy it made of the value: a large value must
# not leave the process that much larger (nor make the next large allocation fail too).
LARGE_RESULT_FAILURE = """
    import json, os, sys
    from tolvex import Cache
    MiB = 1 << 20

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    c = Cache(shards=1)
    value = b"x" * (64 * MiB)
    c.set(b"k", value)
    c.hset(b"h", b"f", value)
    c.rpush(b"l", value)
    del value
    read = {"get": lambda: c.get(b"k"), "hget": lambda: c.hget(b"h", b"f"), "mget": lambda: c.mget([b"k"]),
            "lrange": lambda: c.lrange(b"l", 0, -1)}[sys.argv[1]]
    before = resident()
    try:
        read()
        raised = None
    except MemoryError as e:
        raised = type(e).__name__
    print(json.dumps({"raised": raised, "grown MiB": (resident() - before) // MiB}))
"""


@pytest.mark.parametrize("read", ["get", "hget", "mget", "lrange"])
def test_large_result_that_cannot_be_made_gives_its_copy_back(read):
    r = subprocess.run([sys.executable, "-X", "tolvex_fail_result_bytes=1", "-c",
                        textwrap.dedent(LARGE_RESULT_FAILURE), read],
                       capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert r.returncode == 0, r.stderr
    results = json.loads(r.stdout)
    assert results["raised"] == "MemoryError"
    assert results["grown MiB"] < 8, results


# ---- fork

@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_child_forked_while_another_thread_holds_a_shard_lock_works():
    # The scanning thread holds the one shard lock for most of its time, as the sweeper does during a
    # sweep; a child that inherited it held would wait for ever in its first write.
    c = Cache(shards=1)
    c.mset({i: i for i in range(50_000)})
    for i in range(200):
        c.set(f"ttl{i}", i, px=1)  # keys for the sweeper to remove meanwhile
    stop = threading.Event()

    def scan():
        while not stop.is_set():
            c.keys()

    t = threading.Thread(target=scan)
    t.start()
    codes = []
    try:
        for _ in range(10):
            pid = os.fork()
            if pid == 0:
                ok = c.set("child", b"1") and c.get("child") == b"1" and c.delete(5) == 1 and len(c) == 50_000
                os._exit(0 if ok else 1)
            deadline = time.monotonic() + CHILD_TIMEOUT
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    codes.append(os.waitstatus_to_exitcode(status))
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    codes.append("hung")
                    break
                time.sleep(0.005)
    finally:
        stop.set()
        t.join(CHILD_TIMEOUT)
    assert codes == [0] * 10
    assert c.get("child") is None  # the children's writes stayed in the children
    assert len(c) == 50_000


# ---- admission

@pytest.mark.parametrize("write", [
    lambda c: c.set(b"big", b"x" * 200_000),
    lambda c: c.rpush(b"list", *([b"y" * 1000] * 200)),
], ids=["set", "rpush"])
def test_write_that_can_never_fit_fails_without_evicting(write):
    c = Cache(max_memory=100_000, policy="allkeys-lru", shards=4)
    for i in range(100):
        c.set(i, b"v" * 100)
    used = c.used_memory
    with pytest.raises(MemoryError, match="OOM command not allowed"):
        write(c)
    assert len(c) == 100
    assert c.used_memory == used


@pytest.mark.parametrize("policy", ["noeviction", "allkeys-lru"])
def test_append_keeps_the_memory_limit(policy):
    c = Cache(max_memory=1_000_000, policy=policy, shards=1)
    c.set(b"k", b"x" * 600_000)
    if policy == "noeviction":
        with pytest.raises(MemoryError):
            c.append(b"k", b"y")
        assert c.get(b"k") == b"x" * 600_000
    else:
        c.append(b"k", b"y")
    assert c.used_memory <= 1_000_000


# ---- dropping a large cache

def test_dropping_a_large_cache_lets_other_threads_run():
    c = Cache()
    c.mset({i: i for i in range(300_000)})
    # The counting thread runs only while the main thread has released the interpreter lock itself,
    # that is while the store is being freed.
    with counting_thread() as counting:
        before = counting.count
        del c
        during = counting.count - before
    assert during > 1000
