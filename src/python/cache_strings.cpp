// Cache methods on string values and on keys.
//
// Each follows the same frame: bind the arguments and convert them (the interpreter lock held), run the
// store operation, then build the result with the lock held. A short operation runs with the
// interpreter lock held (HeldCall): releasing and re-taking it would cost more than the work, and
// hand the lock to another thread on every call. The store gives it up the moment it would wait for
// a lock, evict, or touch the disk: on a persistent store every write to the WAL (a set, a delete, the
// Del record of an expired key found by a read) and every sync goes through the WAL append, which
// lets go of it before it writes. keys, flush, and calls whose work grows past the limits below
// release it from the start.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/cache.hpp"
#include "python/convert.hpp"
#include "python/short_call.hpp"

namespace tolvex::py {

namespace {

// Reads the items of a multi-key call in place (see ArgBytes) into views: an exact bytes object, the
// common case, directly; any other item through arg_bytes, and only a copied text (an int's or a
// float's) goes into a holder that keeps it at a fixed address while the views are in use.
class ItemReader {
public:
    bool read(PyObject* item, std::string_view& out) {
        if (PyBytes_CheckExact(item)) {
            char* data = nullptr;
            Py_ssize_t len = 0;
            if (PyBytes_AsStringAndSize(item, &data, &len) != 0) return false;
            out = {data, static_cast<size_t>(len)};
            return true;
        }
        ArgBytes read;
        if (!arg_bytes(item, read)) return false;
        if (!read.is_copy()) {
            out = read.view();  // the item's own bytes (a str's UTF-8 form), kept alive by the caller
            return true;
        }
        out = others_.emplace_back(std::make_unique<ArgBytes>(std::move(read)))->view();
        return true;
    }

private:
    std::vector<std::unique_ptr<ArgBytes>> others_;
};

template <size_t N>
constexpr Signature sig(const char* method, const char* const (&params)[N], size_t required, bool varargs = false) {
    return Signature{"Cache", method, params, required, varargs};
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

// The single key of a one-key method, converted in place.
bool one_key(const Signature& s, const CallArgs& args, ArgBytes& key) {
    PyObject* arg[1];
    return bind_args(s, args, arg) && arg_bytes(arg[0], key);
}

PyObject* get(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kGetSig, args, key)) return nullptr;
    Store& store = *self->store;
    ValueOut out;
    StoreResult<bool> r;
    {
        HeldCall call;
        r = store.get_with(key.view(), [&](std::string_view v) { out.copy(call, v); });
    }
    if (!r) return store_error_to_pyerr(r.error());
    return *r ? out.take() : none();
}

PyObject* set(CacheObject* self, const CallArgs& args) {
    PyObject* arg[6];
    if (!bind_args(kSetSig, args, arg)) return nullptr;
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
    ArgBytes key;
    ArgBytes value;
    if (!arg_bytes(arg[0], key) || !arg_bytes(arg[1], value)) return nullptr;
    Store& store = *self->store;
    StoreResult<bool> r;
    {
        HeldCall call(value.size() > kHeldValueBytes);
        r = store.set(key.view(), value.view(), ttl_ms, nx, xx);
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_bool(*r);
}

PyObject* mget(CacheObject* self, const CallArgs& args) {
    PyObject* arg[1];
    if (!bind_args(kMgetSig, args, arg)) return nullptr;
    // A str or a bytes-like object iterates too, by characters or by small ints: mget("key") would
    // look up "k", "e" and "y", and mget(b"k") the key "107", and answer as if they had been asked.
    // It is always a slip for a list holding that one key, so it is refused rather than guessed at.
    PyObject* keys = arg[0];
    if (PyUnicode_Check(keys) || PyBytes_Check(keys) || PyByteArray_Check(keys) || PyMemoryView_Check(keys)) {
        PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(keys)), "__name__"));
        if (!name) return nullptr;
        PyErr_Format(PyExc_TypeError, "expected a list or other iterable of keys, not %S", name.get());
        return nullptr;
    }
    PyRef iter(PyObject_GetIter(keys));
    if (!iter) return nullptr;
    // Each key is read in place, so its object is kept for the call: with the interpreter lock given
    // up, another thread may change the argument (a list) meanwhile.
    KeptRefs kept;
    kept.reserve(kHeldKeyCount);
    ItemReader reader;
    std::vector<std::string_view> views;
    views.reserve(kHeldKeyCount);
    while (PyObject* item = PyIter_Next(iter.get())) {
        kept.take(item);
        if (!reader.read(item, views.emplace_back())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    iter = PyRef();
    const size_t n = views.size();
    // The values are copied out under the shard locks; the list is made after the store call (it must not
    // be reachable with empty slots while the interpreter lock is given up).
    constexpr size_t kAbsent = SIZE_MAX;
    std::vector<size_t> copy_of(n, kAbsent);  // key i's value is copies[copy_of[i]]
    std::optional<Copies> copies(std::in_place);
    Store& store = *self->store;
    {
        HeldCall call(n > kHeldKeyCount);
        // A key that holds no string answers None, as a missing one.
        store.get_many(views, [&](size_t i, std::string_view v) {
            if (v.size() > kHeldValueBytes) call.release();
            copy_of[i] = copies->size();
            copies->add(v);
        });
    }
    if (copies->large() == 0) [[likely]] {
        return new_list(n, [&](size_t i) {
            if (copy_of[i] == kAbsent) return none();
            const std::string_view v = (*copies)[copy_of[i]];
            return new_bytes(v.data(), v.size());
        });
    }
    // A large value: every value's object is made first, and the large ones are filled, and the copies
    // given back, with the interpreter lock let go.
    KeptRefs made;
    make_all(made, copies->size(), copies->large(), [&](size_t j) { return (*copies)[j]; }, [&] { copies.reset(); });
    return new_list(n, [&](size_t i) { return copy_of[i] == kAbsent ? none() : made.share(copy_of[i]); });
}

PyObject* mset(CacheObject* self, const CallArgs& args) {
    PyObject* arg[1];
    if (!bind_args(kMsetSig, args, arg)) return nullptr;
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
    // As in mget, the keys and values are read in place and kept for the call. The pair itself is
    // let go at once: a dict's items iterator then hands the same tuple out again for the next pair
    // instead of making a new one.
    KeptRefs kept;
    kept.reserve(2 * kHeldKeyCount);
    ItemReader reader;
    std::vector<std::pair<std::string_view, std::string_view>> views;
    views.reserve(kHeldKeyCount);
    size_t value_bytes = 0;
    while (PyObject* item = PyIter_Next(iter.get())) {
        PyRef pair(item);
        if (!PyTuple_Check(item)) {
            set_conversion_error(item, "tuple");
            return nullptr;
        }
        const Py_ssize_t len = PyTuple_Size(item);
        if (len != 2) {
            PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", len);
            return nullptr;
        }
        PyObject* key = kept.keep(PyTuple_GetItem(item, 0));
        PyObject* value = kept.keep(PyTuple_GetItem(item, 1));
        pair = PyRef();
        auto& [k, v] = views.emplace_back();
        if (!reader.read(key, k) || !reader.read(value, v)) return nullptr;
        value_bytes += v.size();
    }
    if (PyErr_Occurred()) return nullptr;
    iter = PyRef();
    items = PyRef();
    Store& store = *self->store;
    StoreResult<void> r;
    {
        HeldCall call(views.size() > kHeldKeyCount || value_bytes > kHeldValueBytes);
        r = store.mset(views);
    }
    if (!r) return store_error_to_pyerr(r.error());
    return none();
}

// incr and decr: amount (binding layer), key, then for decr the negation.
PyObject* incr_by(CacheObject* self, const CallArgs& args, const Signature& s, bool negate) {
    PyObject* arg[2];
    if (!bind_args(s, args, arg)) return nullptr;
    int64_t amount = 1;
    if (arg[1] && !extract_i64(arg[1], "amount", amount)) return nullptr;
    ArgBytes key;
    if (!arg_bytes(arg[0], key)) return nullptr;
    if (negate) {
        if (amount == INT64_MIN) {
            PyErr_SetString(PyExc_ValueError, "decrement would overflow");
            return nullptr;
        }
        amount = -amount;
    }
    Store& store = *self->store;
    StoreResult<int64_t> r;
    {
        HeldCall call;
        r = store.incr_by(key.view(), amount);
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_i64(*r);
}

PyObject* incr(CacheObject* self, const CallArgs& args) { return incr_by(self, args, kIncrSig, false); }
PyObject* decr(CacheObject* self, const CallArgs& args) { return incr_by(self, args, kDecrSig, true); }

PyObject* append(CacheObject* self, const CallArgs& args) {
    PyObject* arg[2];
    if (!bind_args(kAppendSig, args, arg)) return nullptr;
    ArgBytes key;
    ArgBytes value;
    if (!arg_bytes(arg[0], key) || !arg_bytes(arg[1], value)) return nullptr;
    Store& store = *self->store;
    StoreResult<uint64_t> r;
    {
        // The appended bytes are copied; on a persistent store the whole value after appending, of
        // any length, is also encoded into a WAL record, before the append would let go of the lock.
        // A regrowth of a stored string longer than a held copy lets it go too (kLargeString).
        static_assert(kLargeString == kHeldValueBytes);
        HeldCall call(value.size() > kHeldValueBytes || store.persistence() != nullptr);
        r = store.append(key.view(), value.view());
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* delete_keys(CacheObject* self, const CallArgs& args) {
    if (!bind_args(kDeleteSig, args, nullptr)) return nullptr;
    std::vector<ArgBytes> keys;
    StepState state;
    Py_ssize_t cursor = 0;
    while (auto key = next_arg_as_bytes<ArgBytes>(args, cursor, state)) keys.push_back(std::move(*key));
    if (state.failed) return nullptr;
    std::vector<std::string_view> views;
    views.reserve(keys.size());
    for (const ArgBytes& k : keys) views.push_back(k.view());
    Store& store = *self->store;
    uint64_t removed;
    {
        HeldCall call(keys.size() > kHeldKeyCount);
        removed = store.del(views);
    }
    return new_u64(removed);
}

PyObject* exists(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kExistsSig, args, key)) return nullptr;
    Store& store = *self->store;
    bool live;
    {
        HeldCall call;
        live = store.exists(key.view());
    }
    return new_bool(live);
}

PyObject* pexpire_ms(CacheObject* self, const ArgBytes& key, uint64_t ms) {
    Store& store = *self->store;
    bool found;
    {
        HeldCall call;
        found = store.pexpire(key.view(), ms);
    }
    return new_bool(found);
}

PyObject* expire(CacheObject* self, const CallArgs& args) {
    PyObject* arg[2];
    if (!bind_args(kExpireSig, args, arg)) return nullptr;
    int64_t seconds = 0;
    if (!positive_int_arg(arg[1], "seconds", seconds)) return nullptr;
    uint64_t ms = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(seconds), uint64_t{1000}, &ms)) {
        PyErr_SetString(PyExc_ValueError, "seconds is too large");
        return nullptr;
    }
    ArgBytes key;
    if (!arg_bytes(arg[0], key)) return nullptr;
    return pexpire_ms(self, key, ms);
}

PyObject* pexpire(CacheObject* self, const CallArgs& args) {
    PyObject* arg[2];
    if (!bind_args(kPexpireSig, args, arg)) return nullptr;
    int64_t ms = 0;
    if (!positive_int_arg(arg[1], "milliseconds", ms)) return nullptr;
    ArgBytes key;
    if (!arg_bytes(arg[0], key)) return nullptr;
    return pexpire_ms(self, key, static_cast<uint64_t>(ms));
}

PyObject* persist(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kPersistSig, args, key)) return nullptr;
    Store& store = *self->store;
    bool removed;
    {
        HeldCall call;
        removed = store.persist(key.view());
    }
    return new_bool(removed);
}

int64_t pttl_of(CacheObject* self, const ArgBytes& key) {
    Store& store = *self->store;
    HeldCall call;
    return store.pttl(key.view());
}

PyObject* ttl(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kTtlSig, args, key)) return nullptr;
    int64_t ms = pttl_of(self, key);
    if (ms < 0) return new_i64(ms);
    // Whole seconds, rounded up: 1 ms and 1000 ms are 1 s, 1001 ms is 2 s.
    return new_i64(ms / 1000 + (ms % 1000 != 0 ? 1 : 0));
}

PyObject* pttl(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kPttlSig, args, key)) return nullptr;
    return new_i64(pttl_of(self, key));
}

PyObject* keys(CacheObject* self, const CallArgs& args) {
    PyObject* arg[1];
    if (!bind_args(kKeysSig, args, arg)) return nullptr;
    std::string pattern = "*";
    if (arg[0] && !extract_text(arg[0], "pattern", pattern)) return nullptr;
    Store& store = *self->store;
    size_t large = 0;
    auto found = without_gil([&] {
        auto k = store.keys(pattern);
        drop(pattern);
        for (const std::string& key : k) large += key.size() > kHeldValueBytes ? 1 : 0;
        return k;
    });
    if (large == 0) [[likely]]
        return new_list(found.size(), [&](size_t i) { return new_bytes(found[i]); });
    // A large key: every key's object is made first, and the large ones are filled, and the copies
    // freed, with the interpreter lock let go.
    KeptRefs made;
    make_all(made, found.size(), large, [&](size_t i) -> std::string_view { return found[i]; }, [&] { drop(found); });
    return new_list(made.size(), [&](size_t i) { return made.share(i); });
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
