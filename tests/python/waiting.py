"""Polling for a condition that background work makes true, with a generous deadline."""
import time


def wait_for(cond, timeout=30.0):
    """True as soon as cond() is; after the timeout, whatever cond() says then."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return cond()
        time.sleep(0.01)
    return True
