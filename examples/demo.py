"""A short tour of tolvex: an in-process cache shared by several threads."""
import threading

from tolvex import Cache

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
