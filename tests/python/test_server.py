"""The Server class: construction checks, start and stop, ports, threads and descriptors, and many
clients at once over real loopback sockets."""
import gc
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import tolvex
from interpreter_lock import counting_thread, stop_of, ticking_thread
from resp_client import Err, RespClient


def count_tasks():
    """The server threads of this process. Other threads come and go on their own (the sweeper of a
    dropped cache ends at its next wake), so only the server's are counted."""
    n = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                n += f.read().strip() in ("tolvex-accept", "tolvex-conn")
        except FileNotFoundError:  # ended meanwhile
            pass
    return n


def count_fds():
    return len(os.listdir("/proc/self/fd"))


def stop_within(server, seconds=30):
    """Stops the server on another thread so that a stop that hangs fails the test instead of CI."""
    t = threading.Thread(target=server.stop)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "stop() did not return"


def has_ipv6_loopback():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.fixture
def server(cache):
    s = tolvex.Server(cache, port=0)
    s.start()
    yield s
    s.stop()


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"cache": "not a cache"}, TypeError, "argument 'cache': 'str' object cannot be converted to 'Cache'"),
        ({"host": b"127.0.0.1"}, TypeError, "argument 'host': 'bytes' object cannot be converted to 'str'"),
        ({"host": 1, "port": -1}, TypeError, "argument 'host': 'int' object cannot be converted to 'str'"),
        ({"port": -1}, ValueError, "port must be between 0 and 65535"),
        ({"port": 65536}, ValueError, "port must be between 0 and 65535"),
        ({"port": 65536, "password": b"pw"}, ValueError, "port must be between 0 and 65535"),
        ({"port": 2**64}, OverflowError, None),
        ({"password": b"pw"}, TypeError, "password must be a str"),
        ({"password": 5}, TypeError, "password must be a str"),
        ({"password": ""}, ValueError, "password must not be empty"),
        ({"host": "\udcff"}, UnicodeEncodeError, None),
        ({"x\x00y": 1}, TypeError, "Server.__new__() got an unexpected keyword argument 'x\x00y'"),
        ({"password": "\udcff"}, UnicodeEncodeError, None),
    ],
)
def test_constructor_checks_in_order(cache, kwargs, exc, text):
    kwargs = dict(kwargs)
    target = kwargs.pop("cache", cache)
    with pytest.raises(exc) as info:
        tolvex.Server(target, **kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert info.value.args == (text,)


def test_constructor_binding_errors(cache):
    with pytest.raises(TypeError, match=r"^Server.__new__\(\) missing 1 required positional argument: 'cache'$"):
        tolvex.Server()
    with pytest.raises(TypeError, match=r"^Server.__new__\(\) got an unexpected keyword argument 'bind'$"):
        tolvex.Server(cache, bind="x")
    with pytest.raises(TypeError) as info:
        tolvex.Server(cache, port=1.5)
    assert str(info.value).startswith("argument 'port': ")
    assert isinstance(info.value.__cause__, TypeError)


def test_defaults_and_positional_arguments(cache):
    s = tolvex.Server(cache)
    assert s.port == 6380 and s.running is False
    s = tolvex.Server(cache, "127.0.0.1", 0, None)
    assert s.port == 0 and s.running is False


def test_class_and_member_metadata(lib):
    cls = lib.Server
    assert cls.__module__ == "tolvex._tolvex"
    assert cls.__doc__ == "RESP2 server that serves a `Cache` over TCP."
    assert cls.__text_signature__ == '(cache, host="127.0.0.1", port=6380, password=None)'
    assert cls.start.__text_signature__ == "($self)"
    assert cls.start.__doc__ == (
        "Binds and starts accepting connections. Calling it on a running server does nothing.\n"
        "Raises OSError if the address cannot be bound."
    )
    assert cls.stop.__doc__ == "Stops accepting connections and closes open ones. Safe to call more than once."
    assert cls.port.__doc__ == "The bound port. With port=0 this is the port the OS picked after `start()`."
    assert cls.running.__doc__ == "True between a successful `start()` and the next `stop()`."


# ---- lifecycle


def test_port_zero_start_stop_and_restart(cache):
    s = tolvex.Server(cache, port=0)
    assert s.port == 0
    s.stop()  # before any start: nothing happens
    s.start()
    first = s.port
    assert first != 0 and s.running
    s.start()  # already running: nothing happens
    assert s.port == first
    with RespClient(first) as c:
        assert c.call("PING") == "PONG"
    s.stop()
    assert s.port == first and not s.running
    s.stop()
    assert s.port == first
    s.start()
    try:
        assert s.running and s.port != 0
        with RespClient(s.port) as c:
            assert c.call("PING") == "PONG"
    finally:
        s.stop()


def test_stop_closes_idle_clients_and_leaves_no_thread_or_descriptor(cache):
    s = tolvex.Server(cache, port=0)
    tasks, fds = count_tasks(), count_fds()
    s.start()
    clients = [RespClient(s.port) for _ in range(10)]
    for c in clients:
        assert c.call("PING") == "PONG"
    assert count_tasks() == tasks + 11  # the accept thread and one thread per client
    stop_within(s)
    for c in clients:
        assert c.at_eof()
        c.close()
    assert count_tasks() == tasks
    assert count_fds() == fds


def test_deleting_a_running_server_closes_its_clients(cache):
    tasks = count_tasks()
    s = tolvex.Server(cache, port=0)
    s.start()
    c = RespClient(s.port)
    assert c.call("PING") == "PONG"
    del s
    gc.collect()
    assert c.at_eof()
    c.close()
    assert count_tasks() == tasks


def test_server_outlives_its_cache():
    cache = tolvex.Cache()
    cache.set("k", "from python")
    s = tolvex.Server(cache, port=0)
    s.start()
    del cache
    gc.collect()
    try:
        with RespClient(s.port) as c:
            assert c.call("GET", "k") == b"from python"
            assert c.call("SET", "k2", "v") == "OK"
            assert c.call("GET", "k2") == b"v"
    finally:
        s.stop()


def test_a_server_holding_the_last_handle_of_a_large_store_frees_it_without_the_interpreter_lock():
    cache = tolvex.Cache()
    cache.mset({i: i for i in range(300_000)})
    s = tolvex.Server(cache, port=0)
    del cache
    gc.collect()
    # The counting thread runs only while the main thread has released the interpreter lock itself,
    # that is while the store is being freed.
    with counting_thread() as counting:
        before = counting.count
        del s
        during = counting.count - before
    assert during > 1000


@pytest.fixture
def stopping_server(cache):
    """A server whose stop() runs on another thread and waits for a connection in the middle of a slow
    command: (the server, its port, the stopping thread)."""
    cache.set(b"a" * (64 << 10), b"v")
    s = tolvex.Server(cache, port=0)
    s.start()
    port = s.port
    client = socket.create_connection(("127.0.0.1", port))
    # The pattern fails on the long key only after trying its thousand items at every position of it:
    # a few hundred milliseconds of matching.
    client.sendall(b"KEYS *" + b"a" * 1000 + b"b\r\n")
    time.sleep(0.05)  # the connection thread is inside the command
    stopper = threading.Thread(target=s.stop)
    stopper.start()
    # The stop shuts the connections down, then waits for their threads.
    ready, _, _ = select.select([client], [], [], 30)
    assert ready and client.recv(1) == b"", "the stop did not shut the connection down"
    yield s, port, stopper
    stopper.join(30)
    client.close()


@pytest.mark.parametrize("prop", ["running", "port"])
def test_reading_the_state_during_a_stop_lets_other_threads_run(stopping_server, prop):
    s, port, stopper = stopping_server
    with ticking_thread() as ticker:
        took, longest, value = stop_of(ticker, lambda: getattr(s, prop))
        stop_ongoing = stopper.is_alive()
    assert took < 0.03 and longest < 0.03, f"the read took {took * 1e3:.0f} ms, stopping others {longest * 1e3:.0f} ms"
    assert stop_ongoing, "the stop ended before the read"
    assert value == {"running": True, "port": port}[prop]  # until the stop has finished
    stopper.join(30)
    assert not stopper.is_alive()
    assert s.running is False and s.port == port


def test_two_servers_share_one_cache(cache):
    a, b = tolvex.Server(cache, port=0), tolvex.Server(cache, port=0)
    a.start()
    b.start()
    try:
        assert a.port != b.port
        with RespClient(a.port) as ca, RespClient(b.port) as cb:
            assert ca.call("SET", "shared", "1") == "OK"
            assert cb.call("INCR", "shared") == 2
            assert ca.call("GET", "shared") == b"2"
        assert cache.get("shared") == b"2"
    finally:
        a.stop()
        b.stop()


def test_a_port_in_use_fails_and_leaves_the_state(cache, server):
    other = tolvex.Server(cache, port=server.port)
    with pytest.raises(OSError) as info:
        other.start()
    assert type(info.value) is OSError and len(info.value.args) == 1
    assert info.value.args[0] == f"cannot bind 127.0.0.1:{server.port}: Address already in use (os error 98)"
    assert not other.running and other.port == server.port


def test_a_host_that_does_not_resolve(cache):
    s = tolvex.Server(cache, host="no-such-host.invalid", port=0)
    with pytest.raises(OSError) as info:
        s.start()
    assert info.value.args[0].startswith("cannot bind no-such-host.invalid:0: failed to lookup address information: ")
    assert not s.running and s.port == 0


def test_a_host_with_a_nul_byte_is_shown_whole(cache):
    s = tolvex.Server(cache, host="a\x00b", port=0)
    with pytest.raises(OSError) as info:
        s.start()
    assert type(info.value) is OSError
    assert info.value.args == ("cannot bind a\x00b:0: file name contained an unexpected NUL byte",)
    assert not s.running


def test_unspecified_address_stops_through_loopback(cache):
    s = tolvex.Server(cache, host="0.0.0.0", port=0)
    s.start()
    with RespClient(s.port, host="127.0.0.1") as c:
        assert c.call("PING") == "PONG"
        stop_within(s)
        assert c.at_eof()
    assert not s.running


@pytest.mark.skipif(not has_ipv6_loopback(), reason="no IPv6 loopback on this machine")
@pytest.mark.parametrize("host", ["::1", "::"])
def test_ipv6_server(cache, host):
    s = tolvex.Server(cache, host=host, port=0)
    s.start()
    try:
        with RespClient(s.port, host="::1") as c:
            assert c.call("SET", "six", "yes") == "OK"
            assert c.call("GET", "six") == b"yes"
    finally:
        stop_within(s)
    assert not s.running


def test_password_is_handed_to_the_connections(cache):
    s = tolvex.Server(cache, port=0, password="sesame")
    s.start()
    try:
        with RespClient(s.port) as c:
            assert c.call("PING") == Err("NOAUTH Authentication required.")
            assert c.call("AUTH", "sesame") == "OK"
            assert c.call("PING") == "PONG"
    finally:
        s.stop()


def test_many_concurrent_clients_with_every_reply_checked(cache, server):
    clients, rounds = 100, 100  # each round is 10 commands: 1,000 per client
    failures = []

    def client(n):
        try:
            with RespClient(server.port) as c:
                k, h, lst, st, ctr = (f"c{n}:{x}" for x in ("str", "hash", "list", "set", "ctr"))
                for r in range(rounds):
                    val = f"v{n}.{r}"
                    got = c.pipeline(
                        [
                            ("SET", k, val),
                            ("GET", k),
                            ("INCR", ctr),
                            ("HSET", h, f"f{r}", val),
                            ("HGET", h, f"f{r}"),
                            ("RPUSH", lst, val),
                            ("LLEN", lst),
                            ("SADD", st, r % 7),
                            ("SISMEMBER", st, r % 7),
                            ("EXISTS", k, h, "missing"),
                        ]
                    )
                    want = ["OK", val.encode(), r + 1, 1, val.encode(), r + 1, r + 1, int(r < 7), 1, 2]
                    if got != want:
                        failures.append((n, r, got, want))
                        return
                assert c.call("DEL", k, h, lst, st, ctr) == 5
        except Exception as e:  # reported below with the client number
            failures.append((n, repr(e)))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert len(cache) == 0


# A server in a child process with a low descriptor limit. The test's idle clients take what the
# server gives them, then the child fills the rest of its table with files: stopping (or dropping)
# the server must not need a descriptor of its own.
FULL_TABLE = r"""
import os, resource, sys, time
from tolvex import Cache, Server

resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
server = Server(Cache(), port=0)
server.start()
print(server.port, flush=True)
sys.stdin.readline()
files = []
try:
    while True:
        files.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
t0 = time.monotonic()
if sys.argv[1] == "stop":
    server.stop()
    assert not server.running
else:
    del server
print(len(files), time.monotonic() - t0, flush=True)
sys.stdin.readline()  # the test looks at its clients while this process still runs
"""


def served(port):
    """A client that got a reply to PING, or None when the server closed the connection at once."""
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"PING\r\n")
    try:
        if c.recv(16) == b"+PONG\r\n":
            return c
    except OSError:
        pass
    c.close()
    return None


@pytest.mark.parametrize("how", ["stop", "del"])
def test_stop_and_drop_need_no_free_descriptor(how):
    child = subprocess.Popen([sys.executable, "-c", FULL_TABLE, how], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    clients = []
    try:
        port = int(child.stdout.readline())
        while len(clients) < 64 and (c := served(port)) is not None:
            clients.append(c)
        child.stdin.write("go\n")
        child.stdin.flush()
        ready, _, _ = select.select([child.stdout], [], [], 20)
        if not ready:
            pytest.fail(f"{how} of a server in a process without a free descriptor did not return")
        files, seconds = child.stdout.readline().split()
        for c in clients:
            assert c.recv(1) == b"", "an idle client's connection is still open"
    finally:
        child.kill()
        child.wait()
        for c in clients:
            c.close()
    assert clients and int(files) > 0
    assert float(seconds) < 1.0, f"{how} took {seconds} s with {len(clients)} idle clients and {files} files"


def wait_for_stopping_child(pid):
    """The exit status of a forked child that stops its inherited server; fails the test (and kills
    the child) when it has not ended within 30 s."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("stop() in the forked child did not return")


def test_a_forked_child_leaves_the_parents_server_alone(cache, server):
    """The child of a fork has none of the server's threads and shares its sockets with the parent:
    stopping the inherited server there must neither hang nor cut the parent's connections."""
    with RespClient(server.port) as before:
        assert before.call("PING") == "PONG"
        pid = os.fork()
        if pid == 0:  # the child: report through the exit status only
            code = 1
            try:
                server.stop()
                code = 0 if not server.running else 2
            finally:
                os._exit(code)
        status = wait_for_stopping_child(pid)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        assert before.call("SET", "after-fork", "1") == "OK"
    with RespClient(server.port) as after:
        assert after.call("GET", "after-fork") == b"1"
    assert server.running


def fd_targets():
    """This process's descriptors and what each refers to ("/dev/null", "socket:[...]")."""
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except FileNotFoundError:  # the listing's own descriptor, closed by now
            pass
    return out


def test_a_forked_child_that_stops_the_server_keeps_neither_listener_nor_spare(cache):
    """A start opens the listener and the accept thread's spare descriptor; a child that stops the
    server it inherited must close its copies of both, or it would hold the port and a descriptor
    for nothing."""
    before = fd_targets()
    server = tolvex.Server(cache, port=0)
    server.start()
    try:
        opened = {fd: t for fd, t in fd_targets().items() if before.get(fd) != t}
        assert sorted("socket" if t.startswith("socket:") else t for t in opened.values()) == ["/dev/null", "socket"]
        pid = os.fork()
        if pid == 0:  # the child: report through the exit status only
            code = 1
            try:
                server.stop()
                still_open = [fd for fd in opened if fd in fd_targets()]
                code = 0 if not still_open else 2
            finally:
                os._exit(code)
        status = wait_for_stopping_child(pid)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "the child kept the listener or the spare"
        with RespClient(server.port) as c:
            assert c.call("PING") == "PONG"
    finally:
        server.stop()


@pytest.mark.parametrize("how", ["stop", "del"])
def test_a_forked_child_that_reuses_the_servers_numbers_keeps_its_own_files(cache, tmp_path, how):
    """A child that closes everything it inherited (as a daemon or a subprocess child does) and opens
    files of its own may get the numbers the listener and the spare had; stopping or dropping its copy
    of the server afterwards must not close them."""
    before = fd_targets()
    server = tolvex.Server(cache, port=0)
    server.start()
    try:
        opened = {"socket" if t.startswith("socket:") else t: fd for fd, t in fd_targets().items() if before.get(fd) != t}
        assert sorted(opened) == ["/dev/null", "socket"], "a start opens the listener and the spare"
        numbers = [opened["socket"], opened["/dev/null"]]
        paths = [str(tmp_path / f"own{i}") for i in range(2)]
        pid = os.fork()
        if pid == 0:  # the child: report through the exit status only
            code = 1
            try:
                os.closerange(3, os.sysconf("SC_OPEN_MAX"))
                for path, number in zip(paths, numbers):
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    if fd != number:
                        os.dup2(fd, number)
                        os.close(fd)
                if how == "stop":
                    server.stop()
                else:
                    del server
                    gc.collect()
                code = 0
                for i, number in enumerate(numbers):
                    try:
                        os.write(number, b"mine")
                    except OSError:
                        code |= 2 << i
            finally:
                os._exit(code)
        status = wait_for_stopping_child(pid)
        assert os.WIFEXITED(status), status
        code = os.WEXITSTATUS(status)
        assert code & 2 == 0, "the child's file under the listener's number was closed"
        assert code & 4 == 0, "the child's file under the spare's number was closed"
        assert code == 0
        for path in paths:
            with open(path, "rb") as f:
                assert f.read() == b"mine"
        with RespClient(server.port) as c:
            assert c.call("PING") == "PONG"
    finally:
        server.stop()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_while_a_start_or_stop_runs_never_waits_for_the_server(cache):
    """start() and stop() hold the server's state lock for their whole work; a child forked meanwhile
    has no thread to release it. There the server must answer at once as one the child does not run:
    its stop lets go of whatever the parent had, and a start of its own serves the child."""
    server = tolvex.Server(cache, port=0)
    server.start()
    cycling = threading.Event()
    cycling.set()

    def cycle():
        while cycling.is_set():
            server.stop()
            server.start()

    thread = threading.Thread(target=cycle)
    thread.start()
    pids = []
    try:
        for _ in range(30):
            pid = os.fork()
            if pid == 0:  # the child: report through the exit status only; hung means killed by the alarm
                code = 1
                try:
                    signal.signal(signal.SIGALRM, signal.SIG_DFL)
                    signal.alarm(5)
                    _ = (server.running, server.port)  # neither may wait
                    server.stop()
                    code = 2
                    if not server.running:
                        server.start()
                        with RespClient(server.port) as c:
                            code = 3 if c.call("PING") != "PONG" else 0
                        server.stop()
                finally:
                    os._exit(code)
            pids.append(pid)
            time.sleep(0.005)  # the forks land in different phases of the cycle
    finally:
        cycling.clear()
        thread.join(30)
        outcomes = []
        for pid in pids:
            deadline = time.monotonic() + 30
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:  # the alarm did not end it
                    os.kill(pid, signal.SIGKILL)
                    _, status = os.waitpid(pid, 0)
                    break
                time.sleep(0.01)
            if os.WIFSIGNALED(status):
                outcomes.append("hung" if os.WTERMSIG(status) in (signal.SIGALRM, signal.SIGKILL) else status)
            else:
                outcomes.append(os.WEXITSTATUS(status))
    assert not thread.is_alive(), "the start/stop cycle did not end"
    assert outcomes == [0] * 30, f"the children ended with {outcomes}"
    assert server.running
    with RespClient(server.port) as c:
        assert c.call("PING") == "PONG"
    server.stop()
