"""Probes for calls that must give the interpreter lock up: a thread counting beside them, or one noting
its longest stop."""
import contextlib
import sys
import threading
import time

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


class Ticker:
    """A thread that notes the longest stretch between two of its turns (`longest`, in seconds) since
    the last `reset()`. While a call keeps the interpreter lock the ticker cannot run, so its longest
    stretch over a call is how long the call stopped every other Python thread."""

    def __init__(self):
        self.longest = 0.0
        self._reset = False
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.perf_counter()
        while not self._stop:
            now = time.perf_counter()
            if self._reset:
                self._reset = False
                self.longest = 0.0
            elif now - last > self.longest:
                self.longest = now - last
            last = now

    def reset(self):
        """Starts a new measure once the ticker has taken a turn."""
        self._reset = True
        while self._reset:
            time.sleep(0.001)

    def settle(self):
        """Lets the ticker take its turn after a call, so that the stretch the call ended is noted."""
        time.sleep(0.02)
        return self.longest


@contextlib.contextmanager
def ticking_thread():
    """A running Ticker for the block (at the interpreter's own switch interval)."""
    ticker = Ticker()
    ticker._thread.start()
    try:
        yield ticker
    finally:
        ticker._stop = True
        ticker._thread.join(JOIN_TIMEOUT)


def stop_of(ticker, call):
    """(how long call() took, the longest stop of the ticker over it), both in seconds, and what the
    call returned, kept until the stop is noted (freeing a large result is the caller's own work)."""
    ticker.reset()
    t0 = time.perf_counter()
    result = call()
    took = time.perf_counter() - t0
    return took, ticker.settle(), result
