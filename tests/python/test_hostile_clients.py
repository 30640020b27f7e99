"""The server against many, slow, greedy and rude clients, over real loopback sockets.

The server runs in a child process of its own, so that its resident memory, threads and descriptors
are measured without the clients'. It answers one command per line on stdin with one line of
figures: "start" (the port), "stats" and "stop" (resident memory and its high-water mark in KiB, the
server's threads, open descriptors).

TOLVEX_HOSTILE_REQUESTS sets the requests per client of the soak (default 500; the full run uses
10000).
"""
import os
import random
import resource
import select
import selectors
import socket
import subprocess
import sys
import threading
import time

import pytest
from resp_client import encode

CLIENTS = 200
REQUESTS = int(os.environ.get("TOLVEX_HOSTILE_REQUESTS", "500"))
TIMEOUT = 60  # seconds; only reached when something hangs

SERVER = r"""
import os, resource, sys, time
from tolvex import Cache, Server

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
cache = Cache(max_memory=int(sys.argv[1]), policy="allkeys-lru")
server = Server(cache, port=0)

def figures():
    status = dict(l.split(":", 1) for l in open("/proc/self/status").read().splitlines() if ":" in l)
    kib = lambda k: int(status[k].split()[0])
    threads = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            threads += open(f"/proc/self/task/{tid}/comm").read().strip() in ("tolvex-accept", "tolvex-conn")
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return f"{kib('VmRSS')} {kib('VmHWM')} {threads} {len(os.listdir('/proc/self/fd'))}"

for line in sys.stdin:
    cmd = line.strip()
    if cmd == "start":
        server.start()
        print(server.port, flush=True)
    elif cmd == "stats":
        print(figures(), flush=True)
    elif cmd == "stop":
        server.stop()
        # A joined thread can stay listed in /proc/self/task for a moment after the join returns:
        # look again until the server's threads are gone (one still there after 5 s is a leak).
        deadline = time.monotonic() + 5
        while figures().split()[2] != "0" and time.monotonic() < deadline:
            time.sleep(0.01)
        print(figures(), flush=True)
"""


class ServerProcess:
    def __init__(self, max_memory=256 << 20):
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER, str(max_memory)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True,
                                     cwd=os.path.dirname(os.path.abspath(__file__)))

    def ask(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        assert ready, f"server process did not answer {cmd!r}"
        return self.proc.stdout.readline().split()

    def start(self):
        self.port = int(self.ask("start")[0])
        return self.port

    def figures(self, cmd="stats"):
        rss, hwm, threads, fds = map(int, self.ask(cmd))
        return dict(rss=rss, hwm=hwm, threads=threads, fds=fds)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(TIMEOUT)


@pytest.fixture
def server():
    s = ServerProcess()
    yield s
    s.close()


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        if hard < n:
            pytest.skip(f"needs {n} descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Replies:
    """Reads whole replies off a socket: raw bytes of one simple string, error, integer or bulk."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def _more(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("server closed the connection")
        self.buf += chunk

    def next(self):
        while b"\r\n" not in self.buf:
            self._more()
        head, _, _ = self.buf.partition(b"\r\n")
        size = len(head) + 2
        if head[:1] == b"$" and head != b"$-1":
            size += int(head[1:]) + 2
        while len(self.buf) < size:
            self._more()
        reply, self.buf = self.buf[:size], self.buf[size:]
        return reply


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def bulk(v):
    return b"$%d\r\n%s\r\n" % (len(v), v)


class SoakClient:
    """Pipelined batches with exactly known replies; now and then a request cut off by a disconnect,
    which must change nothing. Keeps its model across runs."""

    def __init__(self, cid):
        self.r = random.Random(cid)
        self.keys = [b"c%d:k%d" % (cid, j) for j in range(8)]
        self.counter = b"c%d:n" % cid
        self.model, self.n = {}, 0
        self.wrong = self.disconnects = self.done = 0

    def run(self, port, requests):
        r, sock = self.r, connect(port)
        replies = Replies(sock)
        goal = self.done + requests
        while self.done < goal:
            if r.random() < 0.03:
                # Half a request, then gone: the server must drop it unexecuted.
                cut = encode("SET", r.choice(self.keys), b"never")
                sock.sendall(cut[: r.randrange(1, len(cut))])
                sock.close()
                self.disconnects += 1
                sock = connect(port)
                replies = Replies(sock)
                continue
            batch, expect = [], []
            for _ in range(min(r.randrange(1, 100), goal - self.done)):
                op = r.random()
                key = r.choice(self.keys)
                if op < 0.35:
                    v = r.randbytes(r.randrange(0, 100))
                    self.model[key] = v
                    batch.append(encode("SET", key, v))
                    expect.append(b"+OK\r\n")
                elif op < 0.7:
                    batch.append(encode("GET", key))
                    expect.append(bulk(self.model[key]) if key in self.model else b"$-1\r\n")
                elif op < 0.9:
                    self.n += 1
                    batch.append(encode("INCR", self.counter))
                    expect.append(b":%d\r\n" % self.n)
                else:
                    batch.append(b"PING\r\n")  # the inline form
                    expect.append(b"+PONG\r\n")
            sock.sendall(b"".join(batch))
            for e in expect:
                self.wrong += replies.next() != e
            self.done += len(expect)
        sock.close()


def soak(port, clients):
    threads = [threading.Thread(target=c.run, args=(port, REQUESTS)) for c in clients]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 10)
    assert not any(t.is_alive() for t in threads), "some clients did not finish"
    return time.monotonic() - t0


def test_soak_of_pipelining_clients_with_disconnects(server):
    """Two soaks by the same clients on the same keys. The first one leaves the allocator's per-thread
    arenas and the keys behind; the second must add nothing worth mentioning (no leak per request or
    per connection), and stop must leave no thread and no descriptor."""
    port = server.start()
    start = server.figures()
    clients = [SoakClient(c) for c in range(CLIENTS)]
    first = soak(port, clients)
    warm = server.figures()
    second = soak(port, clients)
    during = server.figures()
    after = server.figures("stop")

    wrong = sum(c.wrong for c in clients)
    disconnects = sum(c.disconnects for c in clients)
    total = sum(c.done for c in clients)
    print(f"\nsoak: {CLIENTS} clients x {REQUESTS} requests, twice: {total} requests in {first + second:.1f} s "
          f"({total / (first + second):.0f}/s), {disconnects} cut requests, {wrong} wrong replies; "
          f"RSS {start['rss']} KiB at start, {warm['rss']} KiB after the first soak, {during['rss']} KiB after "
          f"the second, {after['rss']} KiB after stop, high-water {after['hwm']} KiB; server threads "
          f"{start['threads']} -> {after['threads']}, descriptors {start['fds']} -> {after['fds']}")
    assert wrong == 0
    assert after["threads"] == 0
    assert after["fds"] == start["fds"] - 2  # the listener and the accept thread's spare descriptor are gone
    assert during["rss"] <= warm["rss"] * 1.10


def test_slow_announcers_of_huge_payloads_cost_bounded_memory(server):
    """Each client announces a 512 MiB value and dribbles it; the server holds what arrived, never
    what was announced."""
    port = server.start()
    before = server.figures()
    socks = [connect(port) for _ in range(50)]
    header = b"*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$536870912\r\n"
    for s in socks:
        s.sendall(header)
    sent = 0
    for _ in range(20):
        for s in socks:
            s.sendall(b"x" * 1024)
        sent += 1024
        time.sleep(0.02)
    during = server.figures()
    # 64 KiB reserved per announced payload, plus what was sent, plus a thread stack's touched pages
    # and buffers per connection: far below one announced payload.
    per_conn_kib = (during["rss"] - before["rss"]) / len(socks)
    print(f"\nslow announcers: RSS {before['rss']} -> {during['rss']} KiB "
          f"({per_conn_kib:.0f} KiB per connection, {sent // 1024} KiB sent each)")
    assert during["rss"] - before["rss"] < 50 * 1024  # 50 MiB for 50 connections
    for s in socks:
        s.close()
    after = server.figures("stop")
    assert after["threads"] == 0


def recv_exact(sock, n):
    """Exactly n bytes off a socket, received in place (a large reply would be copied over and over by
    appending chunks to bytes)."""
    buf = bytearray(n)
    view, got = memoryview(buf), 0
    while got < n:
        k = sock.recv_into(view[got:])
        if k == 0:
            raise ConnectionError("server closed the connection")
        got += k
    return bytes(buf)


def settled(server):
    """The server's figures once only its accept thread is left."""
    deadline = time.monotonic() + TIMEOUT
    while (f := server.figures())["threads"] > 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert f["threads"] == 1
    return f


def figures_as_clients_leave(server, socks, before, what):
    """The server's figures while socks are still connected and once they have gone and their threads
    have ended; prints how resident memory moved against `before`."""
    during = server.figures()
    for s in socks:
        s.close()
    after = settled(server)
    print(f"\n{what}: RSS {before['rss']} KiB before, "
          f"{during['rss'] - before['rss']:+} KiB while connected, {after['rss'] - before['rss']:+} KiB after "
          f"the connection threads ended")
    return during, after


@pytest.mark.parametrize("command, mib", [
    # The payload is received into ever larger buffers, each freed on the connection thread.
    ("SET", 32),
    # A value of this size is also copied into a store buffer from the connection thread's heap; the
    # short SET over it frees that buffer there.
    ("SET", 20),
    # The reply is a copy of the value, freed on the connection thread once sent.
    ("GET", 20),
])
def test_large_values_leave_no_memory_behind(command, mib):
    """20 connections each SET a large value and then a short one over it, or GET a large value: what
    their threads freed must not stay resident in the server process, neither while the clients stay
    connected nor after they have gone."""
    clients, size, limit_kib = 20, mib << 20, 128 * 1024
    value = b"v" * size
    server = ServerProcess(max_memory=1 << 30)
    try:
        port = server.start()
        if command == "GET":
            with connect(port) as s:
                s.sendall(encode("SET", "big", value))
                assert recv_exact(s, 5) == b"+OK\r\n"
        before = settled(server)
        socks = [connect(port) for _ in range(clients)]
        for i, s in enumerate(socks):
            if command == "SET":
                s.sendall(encode("SET", b"k%d" % i, value))
                assert recv_exact(s, 5) == b"+OK\r\n"
                s.sendall(encode("SET", b"k%d" % i, "short"))
                assert recv_exact(s, 5) == b"+OK\r\n"
            else:
                s.sendall(encode("GET", "big"))
                assert recv_exact(s, len(bulk(value))) == bulk(value)
        during, after = figures_as_clients_leave(server, socks, before, f"{clients} x {command} of {mib} MiB")
        assert during["rss"] - before["rss"] < limit_kib
        assert after["rss"] - before["rss"] < limit_kib
    finally:
        server.close()


KEY, BIG = object(), object()  # stand for the connection's own key and the large element below
WRONGTYPE = "-WRONGTYPE Operation against a key holding the wrong kind of value"


@pytest.mark.parametrize("steps, max_memory", [
    # A step is the reply (without its CRLF) and the request. Each connection stores one element of
    # 8 MiB under a key of its own and then frees it. The element is handed over from the request (a
    # field or a key is copied), so it comes from the heap of the thread that received it.
    pytest.param([(":1", "HSET", KEY, "f", BIG), (":1", "DEL", KEY)], 1 << 30, id="HSET-DEL"),
    pytest.param([(":1", "RPUSH", KEY, BIG), (":1", "DEL", KEY)], 1 << 30, id="RPUSH-DEL"),
    pytest.param([(":1", "SADD", KEY, BIG), (":1", "DEL", KEY)], 1 << 30, id="SADD-DEL"),
    pytest.param([(":1", "HSET", KEY, BIG, "v"), (":1", "DEL", KEY)], 1 << 30, id="HSET-field-DEL"),
    pytest.param([(":1", "HSET", BIG, "f", "v"), (":1", "DEL", BIG)], 1 << 30, id="HSET-key-DEL"),
    # The other ways an element is freed: a value set over, a field or member removed, and a whole
    # list evicted by a later connection's push (24 MiB hold two such lists).
    pytest.param([(":1", "HSET", KEY, "f", BIG), (":0", "HSET", KEY, "f", "short")], 1 << 30, id="HSET-HSET"),
    pytest.param([(":1", "HSET", KEY, "f", BIG), (":1", "HSET", KEY, "g", "short"), (":1", "HDEL", KEY, "f")],
                 1 << 30, id="HSET-HDEL"),
    pytest.param([(":1", "SADD", KEY, BIG), (":1", "SADD", KEY, "short"), (":1", "SREM", KEY, BIG)], 1 << 30,
                 id="SADD-SREM"),
    pytest.param([(":1", "SADD", KEY, BIG), (":0", "SADD", KEY, BIG), (":1", "DEL", KEY)], 1 << 30,
                 id="SADD-repeated"),
    pytest.param([(":1", "RPUSH", KEY, BIG)], 24 << 20, id="RPUSH-evicted"),
    # A refused element, and a repeated member above, is freed by the writer it was given to.
    pytest.param([("+OK", "SET", KEY, "s"), (WRONGTYPE, "HSET", KEY, "f", BIG)], 1 << 30, id="HSET-refused"),
    pytest.param([("+OK", "SET", KEY, "s"), (WRONGTYPE, "RPUSH", KEY, BIG)], 1 << 30, id="RPUSH-refused"),
    pytest.param([("+OK", "SET", KEY, "s"), (WRONGTYPE, "SADD", KEY, BIG)], 1 << 30, id="SADD-refused"),
])
def test_large_collection_elements_leave_no_memory_behind(steps, max_memory, request):
    """20 connections each give a collection an 8 MiB element, which is then freed on their threads: what
    they freed must not stay resident in the server process after the clients have gone."""
    clients, value, limit_kib = 20, b"e" * (8 << 20), 64 * 1024
    server = ServerProcess(max_memory=max_memory)
    try:
        port = server.start()
        # A 20 MiB block freed first: from then on the C allocator takes blocks of 8 MiB from the
        # heaps rather than mapping each (as in any server that once held a large value).
        with connect(port) as s:
            for v in (b"w" * (20 << 20), b"short"):
                s.sendall(encode("SET", "warm", v))
                assert recv_exact(s, 5) == b"+OK\r\n"
        before = settled(server)
        socks = [connect(port) for _ in range(clients)]
        for i, s in enumerate(socks):
            replies = Replies(s)
            for reply, command, *args in steps:
                args = [value if a is BIG else b"k%d" % i if a is KEY else a for a in args]
                s.sendall(encode(command, *args))
                assert replies.next() == reply.encode() + b"\r\n", (command, i)
        _, after = figures_as_clients_leave(server, socks, before, f"{clients} x {request.node.callspec.id} of 8 MiB")
        assert after["rss"] - before["rss"] < limit_kib
    finally:
        server.close()


def test_client_that_never_reads_does_not_stall_others_or_stop(server):
    port = server.start()
    greedy = connect(port)
    greedy.sendall(encode("SET", "v", b"x" * 100_000))
    Replies(greedy).next()
    # Thousands of GETs of a 100 kB value and never a read: the server's sends block once the
    # socket buffers are full.
    greedy.setblocking(False)
    burst = encode("GET", "v") * 2000
    try:
        while burst:
            burst = burst[greedy.send(burst):]
    except BlockingIOError:
        pass
    time.sleep(0.5)
    other = connect(port)
    other.sendall(encode("PING"))
    assert Replies(other).next() == b"+PONG\r\n"
    other.close()
    mid = server.figures()
    t0 = time.monotonic()
    after = server.figures("stop")
    assert time.monotonic() - t0 < 10, "stop waited for the stuck connection"
    assert after["threads"] == 0
    print(f"\nnever-reading client: RSS {mid['rss']} KiB while stuck, server stopped in "
          f"{time.monotonic() - t0:.2f} s")
    greedy.close()


def test_two_thousand_connections_at_once(server):
    raise_fd_limit(2100)
    port = server.start()
    before = server.figures()
    socks = []
    for _ in range(2000):
        socks.append(connect(port))
    for s in socks:
        s.sendall(encode("PING"))
    for s in socks:
        assert Replies(s).next() == b"+PONG\r\n"
    during = server.figures()
    assert during["threads"] == 1 + 2000
    for s in socks:
        s.close()
    after = server.figures("stop")
    print(f"\n2000 connections: RSS {before['rss']} -> {during['rss']} KiB while open, {after['rss']} KiB "
          f"after stop; descriptors {before['fds']} -> {during['fds']} -> {after['fds']}")
    assert after["threads"] == 0
    assert after["fds"] == before["fds"] - 2  # the listener and the spare


# A persistent cache served from a child process whose descriptor limit is 256.
STORM_HOST = r"""
import os, resource, sys, time
from tolvex import Cache, Server

resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
cache = Cache(persist_dir=sys.argv[1])
server = Server(cache, port=0)
server.start()
print(server.port, flush=True)
for line in sys.stdin:
    if line.strip() == "host":
        # The host's own work: files of its own, then a save (a snapshot and a new WAL segment).
        try:
            files = [open(os.path.join(sys.argv[1], f"own-{i}"), "w") for i in range(10)]
            for f in files:
                f.close()
            cache.set("k", "v")
            cache.save()
            print("ok", flush=True)
        except OSError as e:
            print(repr(str(e)), flush=True)
    elif line.strip() == "stop":
        t0 = time.monotonic()
        server.stop()
        print(f"{time.monotonic() - t0:.3f}", flush=True)
"""


def answers(socks, timeout):
    """Sends PING on every socket and sorts them by what comes back: served (PONG), closed (end of
    stream or reset) or silent (nothing within the time)."""
    sel = selectors.DefaultSelector()
    served, closed = [], []
    for s in socks:
        try:
            s.sendall(encode("PING"))
        except OSError:
            closed.append(s)
            continue
        sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(deadline - time.monotonic()):
            s = key.fileobj
            sel.unregister(s)
            try:
                got = s.recv(64)
            except OSError:
                got = b""
            (served if got == b"+PONG\r\n" else closed).append(s)
    silent = [key.fileobj for key in sel.get_map().values()]
    sel.close()
    return served, closed, silent


def test_a_connection_storm_leaves_the_host_its_descriptors(tmp_path):
    """A client that opens connections until the server turns it away: the host process can still
    open files and save, the clients already served go on, and stop returns."""
    raise_fd_limit(2100)
    child = subprocess.Popen([sys.executable, "-c", STORM_HOST, str(tmp_path)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))

    def ask(cmd=None):
        if cmd is not None:
            child.stdin.write(cmd + "\n")
            child.stdin.flush()
        ready, _, _ = select.select([child.stdout], [], [], TIMEOUT)
        assert ready, f"the server process did not answer {cmd!r}"
        return child.stdout.readline().strip()

    socks = []
    try:
        port = int(ask())
        existing = connect(port)
        socks.append(existing)
        assert len(answers([existing], TIMEOUT)[0]) == 1
        storm = []
        for _ in range(2000):
            storm.append(connect(port))
        socks += storm
        served, closed, silent = answers(storm, 10)
        print(f"\nconnection storm under a limit of 256: {len(served)} served, {len(closed)} closed at once, "
              f"{len(silent)} left waiting")
        assert silent == []
        assert served and closed
        assert ask("host") == "ok"
        assert len(answers([existing] + served, TIMEOUT)[0]) == 1 + len(served)
        assert float(ask("stop")) < 10
    finally:
        for s in socks:
            s.close()
        child.kill()
        child.wait()
