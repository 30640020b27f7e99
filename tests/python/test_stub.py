"""The type stub shipped with the wheel names exactly what the module exports, and a type checker
accepts a program that uses it (and rejects one that misuses it)."""
import ast
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import tolvex
from tolvex import _tolvex

STUB = os.path.join(os.path.dirname(tolvex.__file__), "_tolvex.pyi")


def stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read(), STUB)


def public_classes(tree):
    return {n.name: n for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}


def stub_members(cls_node):
    names = set()
    for n in cls_node.body:
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(n.name)
    return names


def runtime_members(cls):
    """What the class itself defines: methods, properties and __len__ (not what object gives)."""
    names = {n for n in vars(cls) if not n.startswith("_")}
    if "__len__" in vars(cls):
        names.add("__len__")
    return names


def test_stub_and_marker_are_installed():
    assert os.path.isfile(STUB)
    assert os.path.isfile(os.path.join(os.path.dirname(tolvex.__file__), "py.typed"))


def test_stub_names_exactly_the_module_exports():
    tree = stub_tree()
    declared_all = next(
        ast.literal_eval(n.value)
        for n in tree.body
        if isinstance(n, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in n.targets)
    )
    assert declared_all == _tolvex.__all__
    assert set(public_classes(tree)) == set(_tolvex.__all__)


@pytest.mark.parametrize("name", ["Cache", "Server"])
def test_stub_classes_have_exactly_the_runtime_members(name):
    node = public_classes(stub_tree())[name]
    declared = stub_members(node) - {"__new__"}
    assert declared == runtime_members(getattr(_tolvex, name))


def test_stub_method_parameters_match_the_runtime_signatures():
    classes = public_classes(stub_tree())
    for name in ("Cache", "Server"):
        cls = getattr(_tolvex, name)
        for fn in classes[name].body:
            if not isinstance(fn, ast.FunctionDef) or fn.name.startswith("__"):
                continue
            member = inspect.getattr_static(cls, fn.name)
            if isinstance(member, property) or type(member).__name__ == "getset_descriptor":
                continue
            runtime = [p.name for p in inspect.signature(getattr(cls, fn.name)).parameters.values()]
            stub = [a.arg for a in fn.args.args] + ([fn.args.vararg.arg] if fn.args.vararg else [])
            assert stub == runtime, f"{name}.{fn.name}"
        new = next(f for f in classes[name].body if isinstance(f, ast.FunctionDef) and f.name == "__new__")
        assert [a.arg for a in new.args.args][1:] == list(inspect.signature(cls).parameters)


@pytest.mark.parametrize("name, base", [("CacheLockedError", "OSError"), ("CorruptDataError", "ValueError")])
def test_stub_exception_bases(name, base):
    node = public_classes(stub_tree())[name]
    assert [b.id for b in node.bases] == [base]
    assert getattr(_tolvex, name).__mro__[1].__name__ == base


GOOD_PROGRAM = """
from tolvex import Cache, CacheLockedError, Server

def main() -> int:
    cache = Cache(max_memory=1 << 20, policy="allkeys-lru", shards=4)
    cache.set(b"k", "v", ex=10, nx=True)
    value: bytes | None = cache.get("k")
    counts: int = cache.incr("n") + cache.rpush("l", 1, 2.5) + cache.sadd("s", b"x") + len(cache)
    members: set[bytes] = cache.smembers("s")
    fields: dict[bytes, bytes] = cache.hgetall("h")
    listed: list[bytes | None] = cache.mget(["k", "missing"])
    server = Server(cache, host="127.0.0.1", port=0, password=None)
    server.start()
    port: int = server.port
    running: bool = server.running
    server.stop()
    try:
        Cache(persist_dir="/tmp/x")
    except CacheLockedError as e:
        print(e.errno)
    return counts + port + int(running) + len(members) + len(fields) + len(listed) + len(value or b"")
"""

BAD_PROGRAM = """
from tolvex import Cache, Server

cache = Cache()
text: str = cache.get("k")
Server(cache, port="6380").begin()
"""


def run_mypy(tmp_path, source):
    prog = tmp_path / "prog.py"
    prog.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-version", "3.10", str(prog)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_mypy_accepts_a_program_using_the_module(tmp_path):
    pytest.importorskip("mypy")
    result = run_mypy(tmp_path, GOOD_PROGRAM)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_misuse(tmp_path):
    pytest.importorskip("mypy")
    result = run_mypy(tmp_path, BAD_PROGRAM)
    assert result.returncode == 1, result.stdout + result.stderr
    out = result.stdout
    assert 'Incompatible types in assignment (expression has type "bytes | None", variable has type "str")' in out
    assert 'Argument "port" to "Server" has incompatible type "str"; expected "int"' in out
    assert '"Server" has no attribute "begin"' in out
