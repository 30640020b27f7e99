"""A short tour of tolvex: an in-process cache shared by several threads, served over TCP."""
import socket
import threading

from tolvex import Cache, Server

cache = Cache(max_memory=16 << 20, policy="allkeys-lru")
cache.set(b"greeting", b"hello", ex=30)
print("get:", cache.get(b"greeting"), "ttl:", cache.ttl(b"greeting"))
print("incr:", cache.incr(b"counter"), cache.incr(b"counter", 41))
cache.rpush(b"jobs", b"a", b"b", b"c")
print("lrange:", cache.lrange(b"jobs", 0, -1))
cache.hset(b"user:1", b"name", b"alice")
print("hgetall:", cache.hgetall(b"user:1"))


def worker(n: int) -> None:
    for i in range(10_000):
        cache.set(b"k%d:%d" % (n, i), b"v")


threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("keys:", len(cache), "used_memory:", cache.used_memory)

# The same cache, served to other programs in RESP2 on 127.0.0.1 (port 0: the OS picks a free one).
server = Server(cache, host="127.0.0.1", port=0)
server.start()
print("serving on 127.0.0.1:%d" % server.port)
with socket.create_connection(("127.0.0.1", server.port)) as conn:
    # Three inline commands in one write; the replies come back in order.
    conn.sendall(b"PING\r\nGET greeting\r\nLRANGE jobs 0 -1\r\n")
    expected = b"+PONG\r\n$5\r\nhello\r\n*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"
    replies = b""
    while len(replies) < len(expected):
        chunk = conn.recv(4096)
        if not chunk:
            break
        replies += chunk
    print("over TCP:", replies)
server.stop()
