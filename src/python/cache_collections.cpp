// Cache methods on hashes, lists and sets; they follow the frame of the string methods.
#include <vector>

#include "python/cache.hpp"
#include "python/convert.hpp"

namespace tolvex::py {

namespace {

template <size_t N>
constexpr Signature sig(const char* method, const char* const (&params)[N], bool varargs = false) {
    return Signature{"Cache", method, params, N, varargs};
}

constexpr const char* kKey[] = {"key"};
constexpr const char* kKeyField[] = {"key", "field"};
constexpr const char* kKeyFieldValue[] = {"key", "field", "value"};
constexpr const char* kKeyMember[] = {"key", "member"};
constexpr const char* kLrange[] = {"key", "start", "stop"};

std::vector<std::string_view> views_of(const std::vector<ByteBuf>& bufs) {
    std::vector<std::string_view> views;
    views.reserve(bufs.size());
    for (const ByteBuf& b : bufs) views.push_back(b.view());
    return views;
}

PyObject* bytes_or_none(const std::optional<std::string>& v) { return v ? new_bytes(*v) : none(); }

// Binds a one-key method and converts the key.
bool one_key(const Signature& s, const CallArgs& args, ByteBuf& key) {
    PyObject* arg[1];
    return bind_args(s, args, arg) && value_to_bytes(arg[0], key);
}

// Binds key plus a variable list, converts the key, then every surplus positional argument in order.
template <class Buf>
bool key_and_rest(const Signature& s, const CallArgs& args, ByteBuf& key, std::vector<Buf>& rest) {
    PyObject* arg[1];
    if (!bind_args(s, args, arg) || !value_to_bytes(arg[0], key)) return false;
    // A key given by keyword leaves every positional argument to the list.
    Py_ssize_t cursor = args.nargs == 0 ? 0 : 1;
    StepState state;
    while (auto item = next_arg_as_bytes<Buf>(args, cursor, state)) rest.push_back(std::move(*item));
    return !state.failed;
}

PyObject* list_of_bytes(const std::vector<std::string>& items) {
    PyRef list(must(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (size_t i = 0; i < items.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_bytes(items[i]));  // steals
    }
    return list.release();
}

// Runs op(key) with the interpreter lock released and frees the key there.
template <class Op>
auto on_key(CacheObject* self, ByteBuf& key, Op op) {
    Store& store = *self->store;
    return without_gil([&] {
        auto r = op(store, key.view());
        drop(key);
        return r;
    });
}

// ---- hashes

constexpr Signature kHsetSig = sig("hset", kKeyFieldValue);
constexpr Signature kHgetSig = sig("hget", kKeyField);
constexpr Signature kHdelSig = sig("hdel", kKey, true);
constexpr Signature kHlenSig = sig("hlen", kKey);
constexpr Signature kHgetallSig = sig("hgetall", kKey);

PyObject* hset(CacheObject* self, const CallArgs& args) {
    PyObject* arg[3];
    if (!bind_args(kHsetSig, args, arg)) return nullptr;
    ByteBuf key;
    ByteBuf field;
    std::string value;  // handed over to the store, which keeps it as the field's value
    if (!value_to_bytes(arg[0], key) || !value_to_bytes(arg[1], field) || !value_to_bytes(arg[2], value)) {
        return nullptr;
    }
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto added = store.hset(key.view(), field.view(), std::move(value));
        drop(key, field, value);
        return added;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_bool(*r);
}

PyObject* hget(CacheObject* self, const CallArgs& args) {
    PyObject* arg[2];
    if (!bind_args(kHgetSig, args, arg)) return nullptr;
    ByteBuf key;
    ByteBuf field;
    if (!value_to_bytes(arg[0], key) || !value_to_bytes(arg[1], field)) return nullptr;
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto v = store.hget(key.view(), field.view());
        drop(key, field);
        return v;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return bytes_or_none(*r);
}

PyObject* hdel(CacheObject* self, const CallArgs& args) {
    ByteBuf key;
    std::vector<ByteBuf> fields;
    if (!key_and_rest(kHdelSig, args, key, fields)) return nullptr;
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto views = views_of(fields);
        auto n = store.hdel(key.view(), views);
        drop(key, views, fields);
        return n;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* hlen(CacheObject* self, const CallArgs& args) {
    ByteBuf key;
    if (!one_key(kHlenSig, args, key)) return nullptr;
    auto r = on_key(self, key, [](Store& s, std::string_view k) { return s.hlen(k); });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* hgetall(CacheObject* self, const CallArgs& args) {
    ByteBuf key;
    if (!one_key(kHgetallSig, args, key)) return nullptr;
    auto r = on_key(self, key, [](Store& s, std::string_view k) { return s.hgetall(k); });
    if (!r) return store_error_to_pyerr(r.error());
    PyRef dict(must(PyDict_New()));
    for (const auto& [field, value] : *r) {
        PyRef f(new_bytes(field));
        PyRef v(new_bytes(value));
        if (PyDict_SetItem(dict.get(), f.get(), v.get()) != 0) return nullptr;
    }
    return dict.release();
}

// ---- lists

constexpr Signature kLpushSig = sig("lpush", kKey, true);
constexpr Signature kRpushSig = sig("rpush", kKey, true);
constexpr Signature kLpopSig = sig("lpop", kKey);
constexpr Signature kRpopSig = sig("rpop", kKey);
constexpr Signature kLrangeSig = sig("lrange", kLrange);
constexpr Signature kLlenSig = sig("llen", kKey);

PyObject* push(CacheObject* self, const CallArgs& args, const Signature& s, ListSide side) {
    ByteBuf key;
    std::vector<std::string> values;  // handed over to the store
    if (!key_and_rest(s, args, key, values)) return nullptr;
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto len = store.push(key.view(), std::move(values), side);
        drop(key, values);
        return len;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* lpush(CacheObject* self, const CallArgs& args) {
    return push(self, args, kLpushSig, ListSide::Left);
}
PyObject* rpush(CacheObject* self, const CallArgs& args) {
    return push(self, args, kRpushSig, ListSide::Right);
}

PyObject* pop(CacheObject* self, const CallArgs& args, const Signature& s, ListSide side) {
    ByteBuf key;
    if (!one_key(s, args, key)) return nullptr;
    auto r = on_key(self, key, [side](Store& st, std::string_view k) { return st.pop(k, side); });
    if (!r) return store_error_to_pyerr(r.error());
    return bytes_or_none(*r);
}

PyObject* lpop(CacheObject* self, const CallArgs& args) {
    return pop(self, args, kLpopSig, ListSide::Left);
}
PyObject* rpop(CacheObject* self, const CallArgs& args) {
    return pop(self, args, kRpopSig, ListSide::Right);
}

PyObject* lrange(CacheObject* self, const CallArgs& args) {
    PyObject* arg[3];
    if (!bind_args(kLrangeSig, args, arg)) return nullptr;
    int64_t start = 0;
    int64_t stop = 0;
    if (!extract_i64(arg[1], "start", start) || !extract_i64(arg[2], "stop", stop)) return nullptr;
    ByteBuf key;
    if (!value_to_bytes(arg[0], key)) return nullptr;
    auto r = on_key(self, key, [=](Store& s, std::string_view k) { return s.lrange(k, start, stop); });
    if (!r) return store_error_to_pyerr(r.error());
    return list_of_bytes(*r);
}

PyObject* llen(CacheObject* self, const CallArgs& args) {
    ByteBuf key;
    if (!one_key(kLlenSig, args, key)) return nullptr;
    auto r = on_key(self, key, [](Store& s, std::string_view k) { return s.llen(k); });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

// ---- sets

constexpr Signature kSaddSig = sig("sadd", kKey, true);
constexpr Signature kSremSig = sig("srem", kKey, true);
constexpr Signature kSmembersSig = sig("smembers", kKey);
constexpr Signature kSismemberSig = sig("sismember", kKeyMember);
constexpr Signature kScardSig = sig("scard", kKey);

PyObject* sadd(CacheObject* self, const CallArgs& args) {
    ByteBuf key;
    std::vector<std::string> members;  // handed over to the store
    if (!key_and_rest(kSaddSig, args, key, members)) return nullptr;
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto added = store.sadd(key.view(), std::move(members));
        drop(key, members);
        return added;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* srem(CacheObject* self, const CallArgs& args) {
    ByteBuf key;
    std::vector<ByteBuf> members;
    if (!key_and_rest(kSremSig, args, key, members)) return nullptr;
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto views = views_of(members);
        auto removed = store.srem(key.view(), views);
        drop(key, views, members);
        return removed;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* smembers(CacheObject* self, const CallArgs& args) {
    ByteBuf key;
    if (!one_key(kSmembersSig, args, key)) return nullptr;
    auto r = on_key(self, key, [](Store& s, std::string_view k) { return s.smembers(k); });
    if (!r) return store_error_to_pyerr(r.error());
    PyRef set(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const std::string& member : *r) {
        PyRef m(new_bytes(member));
        if (PySet_Add(set.get(), m.get()) != 0) return nullptr;
    }
    return set.release();
}

PyObject* sismember(CacheObject* self, const CallArgs& args) {
    PyObject* arg[2];
    if (!bind_args(kSismemberSig, args, arg)) return nullptr;
    ByteBuf key;
    ByteBuf member;
    if (!value_to_bytes(arg[0], key) || !value_to_bytes(arg[1], member)) return nullptr;
    Store& store = *self->store;
    auto r = without_gil([&] {
        auto found = store.sismember(key.view(), member.view());
        drop(key, member);
        return found;
    });
    if (!r) return store_error_to_pyerr(r.error());
    return new_bool(*r);
}

PyObject* scard(CacheObject* self, const CallArgs& args) {
    ByteBuf key;
    if (!one_key(kScardSig, args, key)) return nullptr;
    auto r = on_key(self, key, [](Store& s, std::string_view k) { return s.scard(k); });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

const PyMethodDef kMethods[] = {
    TOLVEX_METHOD("hset", hset, "($self, key, field, value)", ""),
    TOLVEX_METHOD("hget", hget, "($self, key, field)", ""),
    TOLVEX_METHOD("hdel", hdel, "($self, key, *fields)", ""),
    TOLVEX_METHOD("hlen", hlen, "($self, key)", ""),
    TOLVEX_METHOD("hgetall", hgetall, "($self, key)", ""),
    TOLVEX_METHOD("lpush", lpush, "($self, key, *values)", ""),
    TOLVEX_METHOD("rpush", rpush, "($self, key, *values)", ""),
    TOLVEX_METHOD("lpop", lpop, "($self, key)", ""),
    TOLVEX_METHOD("rpop", rpop, "($self, key)", ""),
    TOLVEX_METHOD("lrange", lrange, "($self, key, start, stop)", ""),
    TOLVEX_METHOD("llen", llen, "($self, key)", ""),
    TOLVEX_METHOD("sadd", sadd, "($self, key, *members)", ""),
    TOLVEX_METHOD("srem", srem, "($self, key, *members)", ""),
    TOLVEX_METHOD("smembers", smembers, "($self, key)", ""),
    TOLVEX_METHOD("sismember", sismember, "($self, key, member)", ""),
    TOLVEX_METHOD("scard", scard, "($self, key)", ""),
};

}  // namespace

std::span<const PyMethodDef> collection_methods() { return kMethods; }

}  // namespace tolvex::py
