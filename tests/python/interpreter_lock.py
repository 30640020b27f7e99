"""A probe for calls that must give the interpreter lock up: a thread counting beside them."""
import contextlib
import sys
import threading

JOIN_TIMEOUT = 60


class Counting:
    """How far the counting thread has counted so far (`count`)."""

    def __init__(self):
        self.count = 0


@contextlib.contextmanager
def counting_thread(*loops, switch_interval=0.5):
    """While the block runs, one thread per callable in `loops` calls it over and over, and a thread
    counts as fast as it can. The switch interval is so long meanwhile that the counting thread runs
    only when the thread in the block gives the interpreter lock up itself. A block whose calls are
    known to end well within a shorter `switch_interval` may ask for it, to take the lock back sooner."""
    counting = Counting()
    stop = threading.Event()

    def repeat(fn):
        while not stop.is_set():
            fn()

    def count():
        while not stop.is_set():
            counting.count += 1

    old = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    threads = [threading.Thread(target=repeat, args=(fn,)) for fn in loops] + [threading.Thread(target=count)]
    for t in threads:
        t.start()
    try:
        yield counting
    finally:
        stop.set()
        for t in threads:
            t.join(JOIN_TIMEOUT)
        sys.setswitchinterval(old)
