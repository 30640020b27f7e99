"""What the Python benchmarks share: the shape of their keys and values, and the optional peers."""
import importlib

KEY_LEN = 16
VALUE_LEN = 100


def make_keys(n, prefix=b"k"):
    """n distinct keys of KEY_LEN bytes: the prefix, then the index padded with zeros."""
    return [prefix + b"%0*d" % (KEY_LEN - len(prefix), i) for i in range(n)]


def make_value(i):
    return (b"%d:" % i).ljust(VALUE_LEN, b"v")


def optional_peer(module):
    """The peer's module, or None where it is not installed (peers are benchmark-only dependencies,
    and a missing one is left out of the tables)."""
    try:
        return importlib.import_module(module)
    except ImportError:
        return None
