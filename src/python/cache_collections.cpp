// Cache methods on hashes, lists and sets, in the frame of the string methods (cache_strings.cpp):
// keys, fields and members lent to the store are read in place, and a short store call runs with the
// interpreter lock held (HeldCall), which the store gives up before it waits for a lock, evicts,
// writes the WAL, or grows or frees a large collection. Calls that name many items or long ones
// release it from the start (a large value handed over to the store is copied only then: HandedOver);
// the readers of whole collections (and of long ranges) let it go once they know how many items they
// copy (ItemsOut). The result's objects are made after the store call (a large value's is filled, and
// hashed for a set or a dict key, with the lock let go), and no container is reachable before it is
// whole (short_call.hpp).
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/cache.hpp"
#include "python/convert.hpp"
#include "python/handed_over.hpp"
#include "python/short_call.hpp"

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

// Views of lent arguments, and their total length.
std::vector<std::string_view> views_of(const std::vector<ArgBytes>& args, size_t& bytes) {
    std::vector<std::string_view> views;
    views.reserve(args.size());
    for (const ArgBytes& a : args) {
        views.push_back(a.view());
        bytes += a.size();
    }
    return views;
}

// A call naming many items, or long ones, is long: the interpreter lock is released from the start.
bool long_call(size_t items, size_t bytes) { return items > kHeldKeyCount || bytes > kHeldValueBytes; }

// Binds a one-key method and converts the key (in place: the caller keeps the argument alive).
bool one_key(const Signature& s, const CallArgs& args, ArgBytes& key) {
    PyObject* arg[1];
    return bind_args(s, args, arg) && arg_bytes(arg[0], key);
}

// Binds key plus a variable list and converts the key; the surplus positional arguments start at the
// returned index (a key given by keyword leaves every positional argument to the list), or -1 when
// the binding or the key failed.
Py_ssize_t bind_key(const Signature& s, const CallArgs& args, ArgBytes& key) {
    PyObject* arg[1];
    if (!bind_args(s, args, arg) || !arg_bytes(arg[0], key)) return -1;
    return args.nargs == 0 ? 0 : 1;
}

// bind_key, then every surplus positional argument in order, read in place to be lent to the store.
bool key_and_rest(const Signature& s, const CallArgs& args, ArgBytes& key, std::vector<ArgBytes>& rest) {
    Py_ssize_t cursor = bind_key(s, args, key);
    if (cursor < 0) return false;
    StepState state;
    while (auto item = next_arg_as_bytes<ArgBytes>(args, cursor, state)) rest.push_back(std::move(*item));
    return !state.failed;
}

// bind_key, then every surplus positional argument in order, converted into a string of rest to be
// handed over to the store (a large one copied only by handed.fill()).
bool key_and_rest(const Signature& s, const CallArgs& args, ArgBytes& key, std::vector<std::string>& rest,
                  HandedOver& handed) {
    const Py_ssize_t first = bind_key(s, args, key);
    if (first < 0) return false;
    // Each string stays where it is until the fill: room for all of them is made first.
    rest.reserve(static_cast<size_t>(args.nargs - first));
    for (Py_ssize_t i = first; i < args.nargs; ++i) {
        if (!handed.convert(args.positional(i), rest.emplace_back())) return false;
    }
    return true;
}

// Runs a short read of key with the interpreter lock held: op(store, key) -> StoreResult<T>.
template <class Op>
auto held_read(CacheObject* self, const ArgBytes& key, Op op) {
    Store& store = *self->store;
    HeldCall call;
    return op(store, key.view());
}

// A collection read through ItemsOut: read(store, items) under a HeldCall, then, with the interpreter
// lock held, make(items) builds the result from the items (`hashed` says which of them it hashes). The
// items outlive the HeldCall, which is over (the lock held again, no store lock) before the result is
// made.
template <class Read, class Make>
PyObject* read_items(CacheObject* self, HashedItems hashed, Read read, Make make) {
    Store& store = *self->store;
    std::optional<ItemsOut> items;
    StoreResult<void> r;
    {
        HeldCall call;
        items.emplace(call);
        r = read(store, *items);
    }
    if (!r) return store_error_to_pyerr(r.error());
    items->finish(hashed);
    return make(*items);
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
    ArgBytes key;
    ArgBytes field;
    std::string value;  // handed over to the store, which keeps it as the field's value
    HandedOver handed;
    if (!arg_bytes(arg[0], key) || !arg_bytes(arg[1], field) || !handed.convert(arg[2], value)) return nullptr;
    Store& store = *self->store;
    StoreResult<bool> r;
    {
        // The field is copied and, on a persistent store, the field and value go into the WAL record.
        HeldCall call(long_call(1, field.size() + handed.bytes()));
        handed.fill(call);
        r = store.hset(key.view(), field.view(), std::move(value));
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_bool(*r);
}

PyObject* hget(CacheObject* self, const CallArgs& args) {
    PyObject* arg[2];
    if (!bind_args(kHgetSig, args, arg)) return nullptr;
    ArgBytes key;
    ArgBytes field;
    if (!arg_bytes(arg[0], key) || !arg_bytes(arg[1], field)) return nullptr;
    Store& store = *self->store;
    ValueOut out;
    StoreResult<bool> r;
    {
        // A large field is hashed, and compared, with the lock let go.
        HeldCall call(field.size() > kHeldValueBytes);
        r = store.hget_with(key.view(), field.view(), [&](std::string_view v) { out.copy(call, v); });
    }
    if (!r) return store_error_to_pyerr(r.error());
    return *r ? out.take() : none();
}

PyObject* hdel(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    std::vector<ArgBytes> fields;
    if (!key_and_rest(kHdelSig, args, key, fields)) return nullptr;
    size_t bytes = 0;
    const auto views = views_of(fields, bytes);
    Store& store = *self->store;
    StoreResult<uint64_t> r;
    {
        HeldCall call(long_call(views.size(), bytes));
        r = store.hdel(key.view(), views);
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* hlen(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kHlenSig, args, key)) return nullptr;
    auto r = held_read(self, key, [](Store& s, std::string_view k) { return s.hlen(k); });
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* hgetall(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kHgetallSig, args, key)) return nullptr;
    return read_items(
        self, HashedItems::Fields, [&](Store& s, ItemsOut& items) { return s.hgetall_with(key.view(), items); },
        [](ItemsOut& items) -> PyObject* {
            // Fields and values alternate.
            PyRef dict(must(PyDict_New()));
            for (size_t i = 0; i + 1 < items.size(); i += 2) {
                PyRef f(items.make(i));
                PyRef v(items.make(i + 1));
                if (PyDict_SetItem(dict.get(), f.get(), v.get()) != 0) return nullptr;
            }
            return dict.release();
        });
}

// ---- lists

constexpr Signature kLpushSig = sig("lpush", kKey, true);
constexpr Signature kRpushSig = sig("rpush", kKey, true);
constexpr Signature kLpopSig = sig("lpop", kKey);
constexpr Signature kRpopSig = sig("rpop", kKey);
constexpr Signature kLrangeSig = sig("lrange", kLrange);
constexpr Signature kLlenSig = sig("llen", kKey);

PyObject* push(CacheObject* self, const CallArgs& args, const Signature& s, ListSide side) {
    ArgBytes key;
    std::vector<std::string> values;  // handed over to the store
    HandedOver handed;
    if (!key_and_rest(s, args, key, values, handed)) return nullptr;
    Store& store = *self->store;
    StoreResult<uint64_t> r;
    {
        HeldCall call(long_call(values.size(), handed.bytes()));
        handed.fill(call);
        r = store.push(key.view(), std::move(values), side);
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* lpush(CacheObject* self, const CallArgs& args) {
    return push(self, args, kLpushSig, ListSide::Left);
}
PyObject* rpush(CacheObject* self, const CallArgs& args) {
    return push(self, args, kRpushSig, ListSide::Right);
}

// The bytes object of a pop's result, made before the element leaves the list: under the shard lock
// from the element itself (as ValueOut makes a read's, short_call.hpp), or, where that cannot be done,
// with no store lock held, of the element's length, and filled by the store call that pops it (its
// bytes are written once, and nothing else can reach it until it is handed out). It is owned across a
// HeldCall, so it is dropped only with the interpreter lock held, and left (as KeptRefs leaves its
// references) when the thread is ended while it takes the lock back.
class PopResult {
public:
    PopResult() = default;
    PopResult(const PopResult&) = delete;
    PopResult& operator=(const PopResult&) = delete;
    ~PopResult() {
        if (!t_gil_given_up) Py_XDECREF(obj_);
    }

    // Under the shard lock, with the interpreter lock held and the collector paused: makes the object
    // from the element, true when it could (try_new_bytes). Only while no object is held.
    bool make_from(std::string_view element) {
        obj_ = try_new_bytes(element.data(), element.size());
        if (obj_ == nullptr) return false;
        len_ = element.size();
        filled_ = true;
        return true;
    }
    // With no store lock: makes an object of len bytes, to be filled, in place of the one held, if any.
    // A failure raises (PendingPyError).
    void make(uint64_t len) {
        PyObject* fresh = new_bytes(nullptr, len);  // uninitialised bytes
        Py_XDECREF(obj_);
        obj_ = fresh;
        len_ = len;
        bytes_ = PyBytes_AsString(fresh);
    }
    bool holds() const { return obj_ != nullptr; }
    bool made_for(uint64_t len) const { return obj_ != nullptr && len == len_; }
    bool filled() const { return filled_; }
    // Needs no interpreter lock: the bytes are this object's alone.
    void fill(std::string_view v) {
        if (!v.empty()) std::memcpy(bytes_, v.data(), v.size());
        filled_ = true;
    }
    PyObject* release() { return std::exchange(obj_, nullptr); }

private:
    PyObject* obj_ = nullptr;
    uint64_t len_ = 0;
    char* bytes_ = nullptr;
    bool filled_ = false;
};

// The element leaves the list only once its bytes object exists, so a failure to make the object
// (MemoryError) leaves the list as it was. Mostly one store call does it all: shown the element at
// that end, it makes the object from it under the shard lock, as a read does, and pops. Where that
// cannot be done (the element is longer than a held copy, the interpreter lock was let go while the
// shard lock was awaited, or the make failed), the call pops nothing and learns the element's length;
// the object is made with no store lock held, where a MemoryError may be raised, and a second call
// pops the element only if the one at that end still has that length. Either way the pop is one change
// made in one store call, as a server thread's pop is: one LPop or RPop record, and every other thread
// finds the element in the list until then. Should another thread have put an element of another
// length at that end in between, the object is made again for that one.
PyObject* pop(CacheObject* self, const CallArgs& args, const Signature& s, ListSide side) {
    ArgBytes key;
    if (!one_key(s, args, key)) return nullptr;
    Store& store = *self->store;
    PopResult out;
    for (;;) {
        std::optional<uint64_t> offered;  // the length of the element a refused pop would have taken
        StoreResult<std::optional<std::string>> r;
        bool popped = false;
        {
            HeldCall call;
            r = store.pop_if(key.view(), side, [&](std::string_view element) {
                if (out.made_for(element.size())) return true;
                if (!out.holds() && element.size() <= kHeldValueBytes && call.holds_gil()) {
                    call.pause_collector();
                    if (out.make_from(element)) return true;
                }
                offered = element.size();
                return false;
            });
            if (r && *r) {
                popped = true;
                // Moved out of the list, not copied; copied into the object (unless it was made from
                // it), and freed, here: a long element without the interpreter lock.
                std::string element = std::move(**r);
                if (!out.filled()) {
                    if (element.size() > kHeldValueBytes) call.release();
                    out.fill(element);
                }
            }
        }
        if (!r) return store_error_to_pyerr(r.error());
        if (popped) return out.release();
        if (!offered) return none();
        out.make(*offered);
    }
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
    ArgBytes key;
    if (!arg_bytes(arg[0], key)) return nullptr;
    return read_items(
        self, HashedItems::None,
        [&](Store& s, ItemsOut& items) { return s.lrange_with(key.view(), start, stop, items); },
        [](ItemsOut& items) { return new_list(items.size(), [&](size_t i) { return items.make(i); }); });
}

PyObject* llen(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kLlenSig, args, key)) return nullptr;
    auto r = held_read(self, key, [](Store& s, std::string_view k) { return s.llen(k); });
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
    ArgBytes key;
    std::vector<std::string> members;  // handed over to the store
    HandedOver handed;
    if (!key_and_rest(kSaddSig, args, key, members, handed)) return nullptr;
    Store& store = *self->store;
    StoreResult<uint64_t> r;
    {
        HeldCall call(long_call(members.size(), handed.bytes()));
        handed.fill(call);
        r = store.sadd(key.view(), std::move(members));
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* srem(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    std::vector<ArgBytes> members;
    if (!key_and_rest(kSremSig, args, key, members)) return nullptr;
    size_t bytes = 0;
    const auto views = views_of(members, bytes);
    Store& store = *self->store;
    StoreResult<uint64_t> r;
    {
        HeldCall call(long_call(views.size(), bytes));
        r = store.srem(key.view(), views);
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_u64(*r);
}

PyObject* smembers(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kSmembersSig, args, key)) return nullptr;
    return read_items(
        self, HashedItems::All, [&](Store& s, ItemsOut& items) { return s.smembers_with(key.view(), items); },
        [](ItemsOut& items) -> PyObject* {
            PyRef set(PySet_New(nullptr));
            if (!set) return nullptr;
            // Kept from the cycle collector while it is filled, as a list (new_list).
            PyObject_GC_UnTrack(set.get());
            for (size_t i = 0; i < items.size(); ++i) {
                PyRef m(items.make(i));
                if (PySet_Add(set.get(), m.get()) != 0) return nullptr;
            }
            PyObject_GC_Track(set.get());
            return set.release();
        });
}

PyObject* sismember(CacheObject* self, const CallArgs& args) {
    PyObject* arg[2];
    if (!bind_args(kSismemberSig, args, arg)) return nullptr;
    ArgBytes key;
    ArgBytes member;
    if (!arg_bytes(arg[0], key) || !arg_bytes(arg[1], member)) return nullptr;
    Store& store = *self->store;
    StoreResult<bool> r;
    {
        // A large member is hashed, and compared, with the lock let go.
        HeldCall call(member.size() > kHeldValueBytes);
        r = store.sismember(key.view(), member.view());
    }
    if (!r) return store_error_to_pyerr(r.error());
    return new_bool(*r);
}

PyObject* scard(CacheObject* self, const CallArgs& args) {
    ArgBytes key;
    if (!one_key(kScardSig, args, key)) return nullptr;
    auto r = held_read(self, key, [](Store& s, std::string_view k) { return s.scard(k); });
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
