"""Every command family through a running Server over one connection, one request at a time and then
the same script pipelined in a single write; the data is the Cache's own."""
import pytest

import tolvex
from resp_client import Err, RespClient, encode

# (request, expected reply). Runs on an empty store; each step may rely on the ones before it.
SCRIPT = [
    # connection and server
    (("PING",), "PONG"),
    (("ping", "hi"), b"hi"),
    (("ECHO", b"\x00\xffbytes"), b"\x00\xffbytes"),
    (("SELECT", "0"), "OK"),
    (("SELECT", "1"), Err("ERR DB index is out of range")),
    (("COMMAND", "DOCS"), []),
    (("NOSUCH", "x"), Err("ERR unknown command 'NOSUCH'")),
    (("GET",), Err("ERR wrong number of arguments for 'get' command")),
    (("AUTH", "pw"), Err("ERR AUTH <password> called without any password configured")),
    (("SAVE",), Err("ERR persistence is not enabled for this server")),
    (("BGSAVE",), Err("ERR persistence is not enabled for this server")),
    (("LASTSAVE",), 0),
    # strings
    (("SET", "s", "v1"), "OK"),
    (("SET", "s", "v2", "NX"), None),
    (("SET", "s", "v3", "XX", "PX", "100000"), "OK"),
    (("SET", "s", "v", "EX", "0"), Err("ERR invalid expire time in 'set' command")),
    (("GET", "s"), b"v3"),
    (("APPEND", "s", "+"), 3),
    (("SETEX", "tmp", "100", "t"), "OK"),
    (("MSET", "a", "1", "b", "2"), "OK"),
    (("MGET", "a", "missing", "b"), [b"1", None, b"2"]),
    (("INCR", "a"), 2),
    (("INCRBY", "a", "40"), 42),
    (("DECR", "b"), 1),
    (("DECRBY", "b", "11"), -10),
    (("INCR", "s"), Err("ERR value is not an integer or out of range")),
    # keys and expiry
    (("EXISTS", "a", "b", "missing", "a"), 3),
    (("TTL", "tmp"), 100),
    (("PERSIST", "tmp"), 1),
    (("TTL", "tmp"), -1),
    (("PEXPIRE", "tmp", "50000"), 1),
    (("EXPIRE", "missing", "5"), 0),
    (("PTTL", "missing"), -2),
    (("KEYS", "[ab]"), None),  # order is the store's: compared as a set below
    (("DEL", "a", "b", "missing"), 2),
    (("DBSIZE",), 2),
    # hashes
    (("HSET", "h", "f1", "x", "f2", "y"), 2),
    (("HGET", "h", "f1"), b"x"),
    (("HLEN", "h"), 2),
    (("HGETALL", "h"), None),  # field order is the store's
    (("HDEL", "h", "f1", "nope"), 1),
    (("GET", "h"), Err("WRONGTYPE Operation against a key holding the wrong kind of value")),
    # lists
    (("RPUSH", "l", "b", "c"), 2),
    (("LPUSH", "l", "a"), 3),
    (("LRANGE", "l", "0", "-1"), [b"a", b"b", b"c"]),
    (("LPOP", "l"), b"a"),
    (("RPOP", "l"), b"c"),
    (("LLEN", "l"), 1),
    (("LRANGE", "l", "x", "1"), Err("ERR value is not an integer or out of range")),
    # sets
    (("SADD", "set", "m1", "m2", "m1"), 2),
    (("SISMEMBER", "set", "m2"), 1),
    (("SREM", "set", "m2", "m3"), 1),
    (("SMEMBERS", "set"), [b"m1"]),
    (("SCARD", "set"), 1),
    (("SADD", "l", "x"), Err("WRONGTYPE Operation against a key holding the wrong kind of value")),
]

UNORDERED = {("KEYS", "[ab]"): [b"a", b"b"], ("HGETALL", "h"): [b"f1", b"x", b"f2", b"y"]}


def check(replies):
    assert len(replies) == len(SCRIPT)
    for (req, want), got in zip(SCRIPT, replies):
        if req in UNORDERED:
            if req[0] == "HGETALL":
                assert dict(zip(got[::2], got[1::2])) == {b"f1": b"x", b"f2": b"y"}, req
            else:
                assert sorted(got) == UNORDERED[req], req
        else:
            assert got == want, req
            assert type(got) is type(want), req


def check_cache(cache):
    assert cache.get("s") == b"v3+"
    assert 0 < cache.pttl("tmp") <= 50000
    assert cache.hgetall("h") == {b"f2": b"y"}
    assert cache.lrange("l", 0, -1) == [b"b"]
    assert cache.smembers("set") == {b"m1"}
    assert sorted(cache.keys()) == [b"h", b"l", b"s", b"set", b"tmp"]


@pytest.fixture
def served(cache):
    server = tolvex.Server(cache, port=0)
    server.start()
    yield cache, server
    server.stop()


def test_every_family_one_request_at_a_time(served):
    cache, server = served
    with RespClient(server.port) as c:
        check([c.call(*req) for req, _ in SCRIPT])
    check_cache(cache)


def test_every_family_pipelined_in_one_write(served):
    cache, server = served
    with RespClient(server.port) as c:
        check(c.pipeline([req for req, _ in SCRIPT]))
        # The connection is still in step afterwards.
        assert c.call("PING") == "PONG"
    check_cache(cache)


def test_inline_requests_and_quit(served):
    cache, server = served
    with RespClient(server.port) as c:
        c.send_raw(b"SET inline yes\r\nGET inline\r\nQUIT\r\nGET inline\r\n")
        assert [c.read_reply() for _ in range(3)] == ["OK", b"yes", "OK"]
        assert c.at_eof()
    assert cache.get("inline") == b"yes"


def test_changes_from_python_and_from_clients_meet(served):
    cache, server = served
    with RespClient(server.port) as c:
        cache.set("from-python", "1", px=60000)
        assert c.call("GET", "from-python") == b"1"
        assert 0 < c.call("PTTL", "from-python") <= 60000
        assert c.call("FLUSHALL") == "OK"
        assert len(cache) == 0


def test_a_served_persistent_cache_keeps_what_clients_wrote(tmp_path):
    cache = tolvex.Cache(persist_dir=str(tmp_path / "data"))
    server = tolvex.Server(cache, port=0)
    server.start()
    try:
        with RespClient(server.port) as c:
            assert c.call("SET", "k", "v") == "OK"
            assert c.call("RPUSH", "l", "1", "2") == 2
            info = c.call("INFO").decode()
            assert "keys:2\r\n" in info and "persistence_enabled:1\r\n" in info
    finally:
        server.stop()
        cache.close()
    reopened = tolvex.Cache(persist_dir=str(tmp_path / "data"))
    try:
        assert reopened.get("k") == b"v"
        assert reopened.lrange("l", 0, -1) == [b"1", b"2"]
    finally:
        reopened.close()


def test_replies_to_a_long_pipeline_all_arrive_in_order(served):
    _, server = served
    with RespClient(server.port) as c:
        n = 5000
        c.send_raw(b"".join(encode("SET", f"k{i}", f"v{i}") + encode("GET", f"k{i}") for i in range(n)))
        for i in range(n):
            assert c.read_reply() == "OK"
            assert c.read_reply() == f"v{i}".encode()
