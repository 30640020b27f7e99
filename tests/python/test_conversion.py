"""Argument conversion, argument binding and the mapping of store errors, seen through Cache methods."""
import pytest

from tolvex import Cache


class BytesSub(bytes):
    pass


class StrSub(str):
    def __str__(self):
        return "never used"


class IntSub(int):
    def __str__(self):
        return "int-sub"


class FloatSub(float):
    def __str__(self):
        return "float-sub"


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"", b""),
        ("", b""),
        (b"\x00\xff", b"\x00\xff"),
        ("\u00e9", b"\xc3\xa9"),
        (42, b"42"),
        (-7, b"-7"),
        (1.5, b"1.5"),
        (10**30, b"1" + b"0" * 30),
        (1e20, str(1e20).encode()),
        (BytesSub(b"sub"), b"sub"),
        (StrSub("content"), b"content"),
        (IntSub(5), b"int-sub"),
        (FloatSub(2.0), b"float-sub"),
    ],
)
def test_value_to_bytes_accepts(cache, value, expected):
    assert cache.set("k", value) is True
    assert cache.get("k") == expected
    # The same conversion applies to keys.
    cache.set(value, "v")
    assert cache.get(expected) == b"v"


@pytest.mark.parametrize(
    "value, type_name",
    [
        (True, "bool"),
        (False, "bool"),
        (None, "NoneType"),
        (bytearray(b"x"), "bytearray"),
        (memoryview(b"x"), "memoryview"),
        ([1], "list"),
        ((1,), "tuple"),
        ({}, "dict"),
        (object(), "object"),
    ],
)
def test_value_to_bytes_refuses(cache, value, type_name):
    message = f"expected bytes, str, int or float, not {type_name}"
    with pytest.raises(TypeError) as info:
        cache.set("k", value)
    assert str(info.value) == message  # never prefixed with the parameter name
    with pytest.raises(TypeError, match=f"^{message}$"):
        cache.get(value)
    assert cache.get("k") is None


def test_value_to_bytes_lone_surrogate(cache):
    with pytest.raises(UnicodeEncodeError):
        cache.set("k", "\udcff")
    with pytest.raises(UnicodeEncodeError):
        cache.get("\ud800")


def test_failing_string_conversion_passes_through(cache):
    class Bad(int):
        def __str__(self):
            raise KeyError("from __str__")

    with pytest.raises(KeyError, match="from __str__"):
        cache.set("k", Bad(1))


@pytest.mark.parametrize("value", [True, False, 0, -5, 1.0, "5", None, IntSub(0)])
def test_positive_int_arg_refuses(cache, value):
    cache.set("k", "v")
    with pytest.raises(ValueError, match="^seconds must be a positive integer$"):
        cache.expire("k", value)
    with pytest.raises(ValueError, match="^milliseconds must be a positive integer$"):
        cache.pexpire("k", value)
    if value is not None:  # ex=None means no expiry
        with pytest.raises(ValueError, match="^ex must be a positive integer$"):
            cache.set("k", "v", ex=value)
    assert cache.pttl("k") == -1


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2**64])
def test_positive_int_arg_out_of_range(cache, value):
    with pytest.raises(ValueError, match="^ex is out of range$"):
        cache.set("k", "v", ex=value)
    with pytest.raises(ValueError, match="^px is out of range$"):
        cache.set("k", "v", px=value)
    with pytest.raises(ValueError, match="^seconds is out of range$"):
        cache.expire("k", value)


def test_positive_int_arg_largest_value(cache):
    assert cache.set("k", "v", px=2**63 - 1) is True
    assert cache.pttl("k") > 2**62
    assert cache.pexpire("k", IntSub(2**63 - 1)) is True


# ---- argument binding


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.get(), "Cache.get() missing 1 required positional argument: 'key'"),
        (lambda c: c.hset(), "Cache.hset() missing 3 required positional arguments: 'key', 'field', and 'value'"),
        (lambda c: c.hset("k"), "Cache.hset() missing 2 required positional arguments: 'field' and 'value'"),
        (lambda c: c.lrange("k", stop=1), "Cache.lrange() missing 1 required positional argument: 'start'"),
        (lambda c: c.get("a", "b"), "Cache.get() takes 1 positional arguments but 2 were given"),
        (lambda c: c.hget("a", "b", "c"), "Cache.hget() takes 2 positional arguments but 3 were given"),
        (lambda c: c.set("k", "v", 1, 2, True, False, 7),
         "Cache.set() takes from 2 to 6 positional arguments but 7 were given"),
        (lambda c: c.keys("*", "x"), "Cache.keys() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda c: c.get(key="a", other=1), "Cache.get() got an unexpected keyword argument 'other'"),
        (lambda c: c.delete(keys="a"), "Cache.delete() got an unexpected keyword argument 'keys'"),
        (lambda c: c.lpush("k", values="a"), "Cache.lpush() got an unexpected keyword argument 'values'"),
        (lambda c: c.get("a", key="b"), "Cache.get() got multiple values for argument 'key'"),
        (lambda c: c.set("k", "v", 5, ex=6), "Cache.set() got multiple values for argument 'ex'"),
        (lambda c: Cache(0, "noeviction", 64, None, "everysec", 300, 1),
         "Cache.__new__() takes from 0 to 6 positional arguments but 7 were given"),
        (lambda c: Cache(size=1), "Cache.__new__() got an unexpected keyword argument 'size'"),
        (lambda c: Cache(1, max_memory=2), "Cache.__new__() got multiple values for argument 'max_memory'"),
    ],
)
def test_binding_errors(cache, call, message):
    with pytest.raises(TypeError) as info:
        call(cache)
    assert str(info.value) == message


def test_every_parameter_binds_by_keyword(cache):
    assert cache.set(key="k", value="v", ex=None, px=None, nx=False, xx=False) is True
    assert cache.get(key="k") == b"v"
    assert cache.incr(key="n", amount=3) == 3
    assert cache.hset(value="1", field="f", key="h") is True
    assert cache.lrange(stop=-1, start=0, key="missing") == []
    assert cache.keys(pattern="k") == [b"k"]


@pytest.mark.parametrize(
    "call, name, inner",
    [
        (lambda c: c.set("k", "v", nx=1), "nx", "'int' object cannot be converted to 'bool'"),
        (lambda c: c.set("k", "v", xx="yes"), "xx", "'str' object cannot be converted to 'bool'"),
        (lambda c: c.incr("k", 1.5), "amount", "'float' object cannot be interpreted as an integer"),
        (lambda c: c.lrange("k", "0", 1), "start", "'str' object cannot be interpreted as an integer"),
        (lambda c: c.keys(b"*"), "pattern", "'bytes' object cannot be converted to 'str'"),
        (lambda c: c.keys(None), "pattern", "'NoneType' object cannot be converted to 'str'"),
    ],
)
def test_binding_conversion_errors_are_prefixed(cache, call, name, inner):
    with pytest.raises(TypeError) as info:
        call(cache)
    assert str(info.value) == f"argument '{name}': {inner}"
    cause = info.value.__cause__
    assert type(cause) is TypeError
    assert str(cause) == inner


def test_numpy_bool_is_accepted_for_bool_parameters(cache):
    np = pytest.importorskip("numpy")
    assert cache.set("k", "v", nx=np.bool_(True)) is True
    assert cache.set("k", "w", nx=np.bool_(True)) is False
    assert cache.set("k", "w", xx=np.bool_(True), nx=np.bool_(False)) is True
    assert cache.get("k") == b"w"


def test_index_protocol_for_integer_parameters(cache):
    class Index:
        def __index__(self):
            return 4

    assert cache.incr("n", Index()) == 4
    assert cache.incr("n", True) == 5
    cache.rpush("l", "a", "b", "c", "d", "e", "f")
    assert cache.lrange("l", Index(), -1) == [b"e", b"f"]


def test_integer_overflow_is_not_prefixed(cache):
    with pytest.raises(OverflowError) as info:
        cache.incr("n", 2**63)
    assert not str(info.value).startswith("argument")
    with pytest.raises(OverflowError):
        cache.lrange("l", 2**63, 1)


# ---- store errors


def test_store_errors_map_to_python_exceptions():
    c = Cache(max_memory=1000)
    c.rpush("list", "x")
    with pytest.raises(TypeError, match="^WRONGTYPE Operation against a key holding the wrong kind of value$"):
        c.get("list")
    c.set("text", "abc")
    with pytest.raises(ValueError, match="^value is not an integer or out of range$"):
        c.incr("text")
    c.set("big", 2**63 - 1)
    with pytest.raises(ValueError, match="^increment or decrement would overflow$"):
        c.incr("big")
    with pytest.raises(MemoryError, match="^OOM command not allowed when used memory > 'maxmemory'$") as info:
        c.set("huge", "x" * 2000)
    assert not isinstance(info.value, ValueError)
