"""What the Python benchmarks share: the shape of their keys and values, and the optional peers."""
import importlib
import importlib.util
import sys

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


def load_module(path, package):
    """The _tolvex module at path, loaded under another package name (an abi3 module loads a second
    time so as long as its last name stays `_tolvex`), so that several builds run in one process."""
    found = importlib.util.spec_from_file_location(f"{package}._tolvex", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def installed_module_path(hint):
    """Where the installed tolvex's _tolvex module is; exits with `hint` when none is installed."""
    found = importlib.util.find_spec("tolvex._tolvex")
    if found is None or found.origin is None:
        sys.exit("no installed tolvex; " + hint)
    return found.origin
