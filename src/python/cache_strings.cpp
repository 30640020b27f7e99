// Cache methods on string values and on keys.
//
// Each follows the same frame: bind the arguments, convert them (the interpreter lock held), run the
// one store operation with the lock released (lent buffers are freed there too), then build the result
// with the lock held again.
#include <vector>

#include "python/cache.hpp"
#include "python/convert.hpp"

namespace tolvex::py {

namespace {

template <size_t N>
constexpr Signature sig(const char* method, const char* const (&params)[N], size_t required, bool varargs = false) {
    return Signature{"Cache", method, params, required, varargs};
}

PyObject* bytes_or_none(const std::optional<std::string>& v) { return v ? new_bytes(*v) : none(); }

std::vector<std::string_view> views_of(const std::vector<ByteBuf>& bufs) {
    std::vector<std::string_view> views;
    views.reserve(bufs.size());
    for (const ByteBuf& b : bufs) views.push_back(b.view());
    return views;
}

constexpr const char* kKey[] = {"key"};
constexpr const char* kKeyValue[] = {"key", "value"};
constexpr const char* kSetParams[] = {"key", "value", "ex", "px", "nx", "xx"};
constexpr const char* kKeys[] = {"keys"};
constexpr const char* kMapping[] = {"mapping"};
constexpr const char* kKeyAmount[] = {"key", "amount"};
constexpr const char* kKeySeconds[] = {"key", "seconds"};
constexpr const char* kKeyMilliseconds[] = {"key", "milliseconds"};
constexpr const char* kPattern[] = {"pattern"};
constexpr const char* const* kNone = nullptr;

constexpr Signature kGetSig = sig("get", kKey, 1);
constexpr Signature kSetSig = sig("set", kSetParams, 2);
constexpr Signature kMgetSig = sig("mget", kKeys, 1);
constexpr Signature kMsetSig = sig("mset", kMapping, 1);
constexpr Signature kIncrSig = sig("incr", kKeyAmount, 1);
constexpr Signature kDecrSig = sig("decr", kKeyAmount, 1);
constexpr Signature kAppendSig = sig("append", kKeyValue, 2);
constexpr Signature kDeleteSig{"Cache", "delete", std::span<const char* const>(kNone, 0), 0, true};
constexpr Signature kExistsSig = sig("exists", kKey, 1);
constexpr Signature kExpireSig = sig("expire", kKeySeconds, 2);
constexpr Signature kPexpireSig = sig("pexpire", kKeyMilliseconds, 2);
constexpr Signature kPersistSig = sig("persist", kKey, 1);
constexpr Signature kTtlSig = sig("ttl", kKey, 1);
constexpr Signature kPttlSig = sig("pttl", kKey, 1);
constexpr Signature kKeysSig = sig("keys", kPattern, 0);

// The single key of a one-key method, converted.
bool one_key(const Signature& s, PyObject* args, PyObject* kwargs, ByteBuf& key) {
    PyObject* arg[1];
    return bind_args(s, args, kwargs, arg) && value_to_bytes(arg[0], key);
}

PyObject* get(CacheObject* self, PyObject* args, PyObject* kwargs) {
    ByteBuf key;
    if (!one_key(kGetSig, args, kwargs, key)) return nullptr;
    Store& store = *self->store;
    // The value is copied out into a per-thread buffer that keeps its capacity between calls, so a
    // hit allocates only the bytes object. A buffer grown past 64 KiB is given back after use.
    thread_local std::string value;
    auto r = without_gil([&] {
        auto found = store.get_into(key.view(), value);
        drop(key);
        return found;
    });
    if (!r) return store_error_to_pyerr(r.error());
    PyObject* out = *r ? new_bytes(value) : none();
    if (value.capacity() > (64u << 10)) std::string().swap(value);
    return out;
}

PyObject* set(CacheObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* arg[6];
    if (!bind_args(kSetSig, args, kwargs, arg)) return nullptr;
    bool nx = false;
    bool xx = false;
    if (arg[4] && !extract_bool(arg[4], "nx", nx)) return nullptr;
    if (arg[5] && !extract_bool(arg[5], "xx", xx)) return nullptr;
    PyObject* ex = arg[2] == Py_None ? nullptr : arg[2];
    PyObject* px = arg[3] == Py_None ? nullptr : arg[3];
    if (ex && px) {
        PyErr_SetString(PyExc_ValueError, "ex and px are mutually exclusive");
        return nullptr;
    }
    std::optional<uint64_t> ttl_ms;
    int64_t t = 0;
    if (ex) {
        if (!positive_int_arg(ex, "ex", t)) return nullptr;
        uint64_t ms = 0;
        if (__builtin_mul_overflow(static_cast<uint64_t>(t), uint64_t{1000}, &ms)) {
            PyErr_SetString(PyExc_ValueError, "ex is too large");
            return nullptr;
        }
        ttl_ms = ms;
    } else if (px) {
        if (!positive_int_arg(px, "px", t)) return nullptr;
        ttl_ms = static_cast<uint64_t>(t);
    }
    if (nx && xx) {
        PyErr_SetString(PyExc_ValueError, "nx and xx are mutually exclusive");
        return nullptr;
    }
    ByteBuf key;
    ByteBuf value;
    if (!value_to_bytes(arg[0], key) || !value_to_bytes(arg[1], value)) return nullptr;
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto stored = store.set(key.view(), value.view(), ttl_ms, nx, xx);
        drop(key, value);
        return stored;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_bool(*r);
}

PyObject* mget(CacheObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* arg[1];
    if (!bind_args(kMgetSig, args, kwargs, arg)) return nullptr;
    PyRef iter(PyObject_GetIter(arg[0]));
    if (!iter) return nullptr;
    std::vector<ByteBuf> keys;
    StepState state;
    while (auto key = next_item_as_bytes<ByteBuf>(iter.get(), state)) keys.push_back(std::move(*key));
    if (state.failed) return nullptr;
    iter = PyRef();
    Store& store = *self->store;
    auto values = without_gil([&] {
        auto views = views_of(keys);
        auto v = store.mget(views);
        drop(views, keys);
        return v;
    });
    PyRef list(must(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (size_t i = 0; i < values.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), bytes_or_none(values[i]));  // steals
    }
    return list.release();
}

PyObject* mset(CacheObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* arg[1];
    if (!bind_args(kMsetSig, args, kwargs, arg)) return nullptr;
    PyObject* mapping = arg[0];
    PyRef items_method(PyObject_GetAttrString(mapping, "items"));
    if (!items_method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(mapping)), "__name__"));
        if (!name) return nullptr;
        PyErr_Format(PyExc_TypeError, "expected a mapping, not %S", name.get());
        return nullptr;
    }
    PyRef items(PyObject_CallObject(items_method.get(), nullptr));
    items_method = PyRef();
    if (!items) return nullptr;
    PyRef iter(PyObject_GetIter(items.get()));
    if (!iter) return nullptr;
    std::vector<std::pair<ByteBuf, ByteBuf>> pairs;
    StepState state;
    while (auto pair = next_pair_as_bytes<ByteBuf>(iter.get(), state)) pairs.push_back(std::move(*pair));
    if (state.failed) return nullptr;
    iter = PyRef();
    items = PyRef();
    Store& store = *self->store;
    auto r = without_gil([&] {
        std::vector<std::pair<std::string_view, std::string_view>> views;
        views.reserve(pairs.size());
        for (const auto& [k, v] : pairs) views.emplace_back(k.view(), v.view());
        auto stored = store.mset(views);
        drop(views, pairs);
        return stored;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return none();
}

// incr and decr: amount (binding layer), key, then for decr the negation.
PyObject* incr_by(CacheObject* self, PyObject* args, PyObject* kwargs, const Signature& s, bool negate) {
    PyObject* arg[2];
    if (!bind_args(s, args, kwargs, arg)) return nullptr;
    int64_t amount = 1;
    if (arg[1] && !extract_i64(arg[1], "amount", amount)) return nullptr;
    ByteBuf key;
    if (!value_to_bytes(arg[0], key)) return nullptr;
    if (negate) {
        if (amount == INT64_MIN) {
            PyErr_SetString(PyExc_ValueError, "decrement would overflow");
            return nullptr;
        }
        amount = -amount;
    }
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto v = store.incr_by(key.view(), amount);
        drop(key);
        return v;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_i64(*r);
}

PyObject* incr(CacheObject* self, PyObject* args, PyObject* kwargs) {
    return incr_by(self, args, kwargs, kIncrSig, false);
}
PyObject* decr(CacheObject* self, PyObject* args, PyObject* kwargs) {
    return incr_by(self, args, kwargs, kDecrSig, true);
}

PyObject* append(CacheObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* arg[2];
    if (!bind_args(kAppendSig, args, kwargs, arg)) return nullptr;
    ByteBuf key;
    ByteBuf value;
    if (!value_to_bytes(arg[0], key) || !value_to_bytes(arg[1], value)) return nullptr;
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto len = store.append(key.view(), value.view());
        drop(key, value);
        return len;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* delete_keys(CacheObject* self, PyObject* args, PyObject* kwargs) {
    if (!bind_args(kDeleteSig, args, kwargs, nullptr)) return nullptr;
    std::vector<ByteBuf> keys;
    StepState state;
    Py_ssize_t cursor = 0;
    while (auto key = next_arg_as_bytes<ByteBuf>(args, cursor, state)) keys.push_back(std::move(*key));
    if (state.failed) return nullptr;
    Store& store = *self->store;
    uint64_t removed = without_gil([&] {
        auto views = views_of(keys);
        uint64_t n = store.del(views);
        drop(views, keys);
        return n;
    });
    return new_u64(removed);
}

PyObject* exists(CacheObject* self, PyObject* args, PyObject* kwargs) {
    ByteBuf key;
    if (!one_key(kExistsSig, args, kwargs, key)) return nullptr;
    Store& store = *self->store;
    bool live = without_gil([&] {
        const uint64_t now = store.now();
        const uint64_t hash = Store::key_hash(key.view());
        bool l = store.live_cost(store.shard_of(hash), hash, key.view(), now).first;
        drop(key);
        return l;
    });
    return new_bool(live);
}

PyObject* pexpire_ms(CacheObject* self, ByteBuf& key, uint64_t ms) {
    Store& store = *self->store;
    bool found = without_gil([&] {
        bool f = store.pexpire(key.view(), ms);
        drop(key);
        return f;
    });
    return new_bool(found);
}

PyObject* expire(CacheObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* arg[2];
    if (!bind_args(kExpireSig, args, kwargs, arg)) return nullptr;
    int64_t seconds = 0;
    if (!positive_int_arg(arg[1], "seconds", seconds)) return nullptr;
    uint64_t ms = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(seconds), uint64_t{1000}, &ms)) {
        PyErr_SetString(PyExc_ValueError, "seconds is too large");
        return nullptr;
    }
    ByteBuf key;
    if (!value_to_bytes(arg[0], key)) return nullptr;
    return pexpire_ms(self, key, ms);
}

PyObject* pexpire(CacheObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* arg[2];
    if (!bind_args(kPexpireSig, args, kwargs, arg)) return nullptr;
    int64_t ms = 0;
    if (!positive_int_arg(arg[1], "milliseconds", ms)) return nullptr;
    ByteBuf key;
    if (!value_to_bytes(arg[0], key)) return nullptr;
    return pexpire_ms(self, key, static_cast<uint64_t>(ms));
}

PyObject* persist(CacheObject* self, PyObject* args, PyObject* kwargs) {
    ByteBuf key;
    if (!one_key(kPersistSig, args, kwargs, key)) return nullptr;
    Store& store = *self->store;
    bool removed = without_gil([&] {
        bool r = store.persist(key.view());
        drop(key);
        return r;
    });
    return new_bool(removed);
}

int64_t pttl_of(CacheObject* self, ByteBuf& key) {
    Store& store = *self->store;
    return without_gil([&] {
        int64_t ms = store.pttl(key.view());
        drop(key);
        return ms;
    });
}

PyObject* ttl(CacheObject* self, PyObject* args, PyObject* kwargs) {
    ByteBuf key;
    if (!one_key(kTtlSig, args, kwargs, key)) return nullptr;
    int64_t ms = pttl_of(self, key);
    if (ms < 0) return new_i64(ms);
    // Whole seconds, rounded up: 1 ms and 1000 ms are 1 s, 1001 ms is 2 s.
    return new_i64(ms / 1000 + (ms % 1000 != 0 ? 1 : 0));
}

PyObject* pttl(CacheObject* self, PyObject* args, PyObject* kwargs) {
    ByteBuf key;
    if (!one_key(kPttlSig, args, kwargs, key)) return nullptr;
    return new_i64(pttl_of(self, key));
}

PyObject* keys(CacheObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* arg[1];
    if (!bind_args(kKeysSig, args, kwargs, arg)) return nullptr;
    std::string pattern = "*";
    if (arg[0] && !extract_text(arg[0], "pattern", pattern)) return nullptr;
    Store& store = *self->store;
    auto found = without_gil([&] {
        auto k = store.keys(pattern);
        drop(pattern);
        return k;
    });
    PyRef list(must(PyList_New(static_cast<Py_ssize_t>(found.size()))));
    for (size_t i = 0; i < found.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_bytes(found[i]));  // steals
    }
    return list.release();
}

PyObject* flush(CacheObject* self) {
    Store& store = *self->store;
    without_gil([&] { store.flush(); });
    return none();
}

const PyMethodDef kMethods[] = {
    TOLVEX_METHOD("get", get, "($self, key)", ""),
    TOLVEX_METHOD("set", set, "($self, key, value, ex=None, px=None, nx=False, xx=False)", ""),
    TOLVEX_METHOD("mget", mget, "($self, keys)", ""),
    TOLVEX_METHOD("mset", mset, "($self, mapping)", ""),
    TOLVEX_METHOD("incr", incr, "($self, key, amount=1)", ""),
    TOLVEX_METHOD("decr", decr, "($self, key, amount=1)", ""),
    TOLVEX_METHOD("append", append, "($self, key, value)", ""),
    TOLVEX_METHOD("delete", delete_keys, "($self, *keys)", ""),
    TOLVEX_METHOD("exists", exists, "($self, key)", ""),
    TOLVEX_METHOD("expire", expire, "($self, key, seconds)", ""),
    TOLVEX_METHOD("pexpire", pexpire, "($self, key, milliseconds)", ""),
    TOLVEX_METHOD("persist", persist, "($self, key)", ""),
    TOLVEX_METHOD("ttl", ttl, "($self, key)", "Remaining TTL in whole seconds, rounded up. -2 if missing, -1 if no expiry."),
    TOLVEX_METHOD("pttl", pttl, "($self, key)", ""),
    TOLVEX_METHOD("keys", keys, "($self, pattern=\"*\")", ""),
    TOLVEX_NOARGS("flush", flush, ""),
};

}  // namespace

std::span<const PyMethodDef> string_methods() { return kMethods; }

}  // namespace tolvex::py
