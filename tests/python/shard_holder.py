"""Run as a script, `python shard_holder.py PORT`: keeps the shard of the key "big" on the server at
PORT busy with exclusive work until killed, from a process of its own, so that no Python thread of the
test's process takes part in holding it.

Over and over it has the server add 200,000 new members to the set "big" and then delete it: the
server's connection thread holds the shard exclusively for milliseconds at a time, inserting and
then freeing the members. One batch is always queued ahead, so the server goes straight on to the
next. Prints "ready" once the first batch is sent.
"""
import socket
import sys

from resp_client import RespClient, encode

MEMBERS = 200_000


def main():
    batch = encode("SADD", "big", *(b"m%d" % i for i in range(MEMBERS))) + encode("DEL", "big")
    with RespClient(int(sys.argv[1]), timeout=None) as client:
        client.send_raw(batch)
        print("ready", flush=True)
        while True:
            client.send_raw(batch)
            # The replies of the batch before; read each round, so that neither side's buffers fill.
            if client.read_reply() != MEMBERS or client.read_reply() != 1:
                sys.exit("unexpected reply")


if __name__ == "__main__":
    try:
        main()
    except (ConnectionError, OSError):
        pass  # the server stopped
