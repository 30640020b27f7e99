// The Cache class object: construction, destruction, the lifecycle methods and properties, len().
#include "python/cache.hpp"

#include <new>
#include <string_view>
#include <vector>

#include "core/persist/persistence.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"

namespace tolvex::py {

namespace {

constexpr const char* kClassDocText =
    "Bytes-level cache. The Python `tolvex.Cache` subclass adds decoding,\n"
    "JSON handling and dict-style sugar on top of this class.";
constexpr const char* kClassSignature =
    "(max_memory=0, policy=\"noeviction\", shards=64, persist_dir=None, fsync=\"everysec\", "
    "snapshot_interval=300)";

PyObject* g_cache_type = nullptr;

// "{name}{signature}\n--\n\n{doc}", built once.
const char* cache_class_doc() {
    static const std::string doc = std::string("Cache") + kClassSignature + "\n--\n\n" + kClassDocText;
    return doc.c_str();
}

// ---- constructor helpers

// Appends the UTF-8 form of code point cp.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether the interpreter counts the code point as printable; false when the test itself fails.
bool printable(uint32_t cp) {
    PyRef ch(PyUnicode_FromOrdinal(static_cast<int>(cp)));
    if (!ch) {
        PyErr_Clear();
        return false;
    }
    PyRef method(PyObject_GetAttrString(ch.get(), "isprintable"));
    PyRef result(method ? PyObject_CallObject(method.get(), nullptr) : nullptr);
    if (!result) {
        PyErr_Clear();
        return false;
    }
    return result.get() == Py_True;
}

// The text in double quotes with \" \\ \t \r \n escaped and other non-printable characters as
// \u{hex}. Used only for error messages.
std::string quoted(PyObject* str) {
    std::string out = "\"";
    Py_ssize_t len = PyUnicode_GetLength(str);
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 cp = PyUnicode_ReadChar(str, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        if (printable(cp)) {
            append_utf8(out, cp);
        } else {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
            out += hex;
        }
    }
    out += '"';
    return out;
}

// os.fspath(obj), which must give a str, in the file-system encoding.
bool extract_path(PyObject* obj, std::string& out) {
    PyRef path(PyOS_FSPath(obj));
    if (!path) return argument_error("persist_dir");
    if (!PyUnicode_Check(path.get())) {
        set_conversion_error(path.get(), "str");
        return argument_error("persist_dir");
    }
    PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return argument_error("persist_dir");
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &len) != 0) return false;
    out.assign(data, static_cast<size_t>(len));
    return true;
}

bool parse_policy(std::string_view name, EvictionPolicy& out) {
    if (name == "noeviction") out = EvictionPolicy::NoEviction;
    else if (name == "allkeys-lru") out = EvictionPolicy::AllKeysLru;
    else if (name == "volatile-lru") out = EvictionPolicy::VolatileLru;
    else return false;
    return true;
}

bool parse_fsync(std::string_view name, FsyncPolicy& out) {
    if (name == "always") out = FsyncPolicy::Always;
    else if (name == "everysec") out = FsyncPolicy::EverySec;
    else if (name == "never") out = FsyncPolicy::Never;
    else return false;
    return true;
}

// Text of bytes that may not be UTF-8, each invalid sequence shown as U+FFFD.
PyRef lossy_text(std::string_view bytes) {
    return PyRef(must(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace")));
}

// Raises the exception of a failed Store::open. Only the directory lock's own refusal is
// CacheLockedError: an OS error whose number means would-block (a thread that could not be created)
// is an OSError like every other one. The message is the exception's only argument.
PyObject* raise_open_error(std::string_view dir, const IoError& error) {
    PyRef path = lossy_text(dir);
    PyRef text = lossy_text(error.message);
    PyObject* type;
    PyRef message;
    if (error.kind == IoErrorKind::WouldBlock && error.os_errno == 0) {
        type = cache_locked_error();
        message = PyRef(must(PyUnicode_FromFormat("data directory %U is in use by another live process", path.get())));
    } else if (error.kind == IoErrorKind::InvalidData) {
        type = corrupt_data_error();
        message = PyRef(must(PyUnicode_FromFormat("cannot load data from %U: %U", path.get(), text.get())));
    } else {
        type = PyExc_OSError;
        message = PyRef(must(PyUnicode_FromFormat("cannot open data directory %U: %U", path.get(), text.get())));
    }
    if (type == nullptr) return nullptr;
    PyErr_SetObject(type, message.get());
    return nullptr;
}

constexpr const char* kNewParams[] = {"max_memory", "policy", "shards", "persist_dir", "fsync", "snapshot_interval"};
constexpr Signature kNewSig{"Cache", "__new__", kNewParams, 0, false};

PyObject* cache_new_impl(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    PyObject* arg[6];
    if (!bind_args(kNewSig, args, kwargs, arg)) return nullptr;

    // Every conversion comes before every check.
    StoreConfig config;
    config.sweep_interval_ms = 100;
    std::string policy = "noeviction";
    std::string fsync = "everysec";
    int64_t snapshot_interval = 300;
    if (arg[0] && !extract_u64(arg[0], "max_memory", config.max_memory)) return nullptr;
    if (arg[1] && !extract_text(arg[1], "policy", policy)) return nullptr;
    if (arg[2] && !extract_u64(arg[2], "shards", config.shards)) return nullptr;
    if (arg[3] && arg[3] != Py_None) {
        std::string dir;
        if (!extract_path(arg[3], dir)) return nullptr;
        config.persist_dir = std::move(dir);
    }
    if (arg[4] && !extract_text(arg[4], "fsync", fsync)) return nullptr;
    if (arg[5] && !extract_i64(arg[5], "snapshot_interval", snapshot_interval)) return nullptr;

    const uint64_t shards = config.shards;
    if (shards == 0 || shards > 65536 || (shards & (shards - 1)) != 0) {
        PyErr_SetString(PyExc_ValueError, "shards must be a power of two between 1 and 65536");
        return nullptr;
    }
    if (!parse_policy(policy, config.policy)) {
        std::string text = "unknown policy " + quoted(arg[1]) +
                           "; expected 'noeviction', 'allkeys-lru' or 'volatile-lru'";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
    }
    if (!parse_fsync(fsync, config.fsync)) {
        std::string text = "unknown fsync " + quoted(arg[4]) + "; expected 'always', 'everysec' or 'never'";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
    }
    if (snapshot_interval < 0) {
        PyErr_SetString(PyExc_ValueError, "snapshot_interval must be >= 0");
        return nullptr;
    }
    config.snapshot_interval = static_cast<uint64_t>(snapshot_interval);

    StoreHandle store;
    std::optional<std::string> persist_dir = config.persist_dir;
    if (persist_dir) {
        // Opening may wait up to about 2 s for the directory lock and then load the whole directory:
        // other Python threads run meanwhile.
        auto opened = without_gil([&] { return Store::open(std::move(config)); });
        if (!opened) return raise_open_error(*persist_dir, opened.error());
        store = std::move(*opened);
    } else {
        // An in-memory store is created with the interpreter lock held: it cannot fail and only starts
        // the detached sweeper.
        store = Store::new_store(config);
    }

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
    PyObject* self = alloc(cls, 0);
    // On failure the store handle goes with this frame; for a persistent store it was the only one, so
    // the store is destroyed as one dropped without close (WAL closed, "LOCK" removed).
    if (self == nullptr) return nullptr;
    auto* cache = reinterpret_cast<CacheObject*>(self);
    new (&cache->persist_dir) std::optional<std::string>(std::move(persist_dir));
    new (&cache->store) StoreHandle(std::move(store));
    return self;
}

PyObject* cache_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guard<PyObject*>(nullptr, [&] { return cache_new_impl(cls, args, kwargs); });
}

// Below this many accounted bytes a store is freed with the interpreter lock held: releasing it costs
// more than the freeing, and the lock may then go to another thread for a whole switch interval.
constexpr uint64_t kFreeWithoutGilBytes = 1u << 20;

}  // namespace

void release_store(StoreHandle store) {
    if (store && store.use_count() == 1 && store->used_memory() >= kFreeWithoutGilBytes) {
        without_gil([&] { store.reset(); });
    }
}

namespace {

// Releases persist_dir and the store handle; the last handle destroys the store. Neither closes
// nor saves. The object itself is gone before the store handle is released.
void cache_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* cache = reinterpret_cast<CacheObject*>(self);
    StoreHandle store = std::move(cache->store);
    cache->store.~StoreHandle();
    cache->persist_dir.~optional();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
    release_store(std::move(store));
}

// ---- lifecycle methods and properties

PyObject* cache_save(CacheObject* self) {
    if (!self->persist_dir) {
        PyErr_SetString(PyExc_ValueError, "persistence is not enabled");
        return nullptr;
    }
    Store& store = *self->store;
    auto saved = without_gil([&] { return store.save(); });
    if (!saved) {
        // The store has recorded its own "save failed: {}" in last_error.
        PyRef text = lossy_text(saved.error().message);
        PyErr_SetObject(PyExc_OSError, PyRef(must(PyUnicode_FromFormat("save failed: %U", text.get()))).get());
        return nullptr;
    }
    return none();
}

// Never raises; a second call does nothing. Without persistence it only sets the store's closed flag:
// the sweeper ends at its next wake. Either way every data method keeps working.
PyObject* cache_close(CacheObject* self) {
    Store& store = *self->store;
    without_gil([&] { store.close(); });
    return none();
}

// Keys in this order: last_save_ms, snapshot_bytes, wal_bytes, loaded_keys, last_error.
PyObject* persist_stats_dict(const PersistStats& stats) {
    PyRef dict(must(PyDict_New()));
    auto put = [&](const char* key, PyObject* value) {
        PyRef v(value);
        if (PyDict_SetItemString(dict.get(), key, v.get()) != 0) invariant_failed("dict insertion failed");
    };
    put("last_save_ms", new_u64(stats.last_save_ms));
    put("snapshot_bytes", new_u64(stats.snapshot_bytes));
    put("wal_bytes", new_u64(stats.wal_bytes));
    put("loaded_keys", new_u64(stats.loaded_keys));
    put("last_error", stats.last_error ? lossy_text(*stats.last_error).release() : none());
    return dict.release();
}

PyObject* get_persistent(PyObject* self, void*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        CacheObject* cache = as_cache(self);
        return cache == nullptr ? nullptr : new_bool(cache->persist_dir.has_value());
    });
}

PyObject* get_persist_stats(PyObject* self, void*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        CacheObject* cache = as_cache(self);
        if (cache == nullptr) return nullptr;
        // Read with the interpreter lock held: two short mutex holds, no I/O. Should one of the
        // mutexes be taken (a save rotating the WAL holds it across a data sync), the lock is let go
        // while waiting, so other Python threads are not stalled behind the disk.
        std::optional<PersistStats> stats;
        {
            HeldCall call;
            stats = cache->store->persist_stats();
        }
        if (!stats) return none();
        return persist_stats_dict(*stats);
    });
}

PyObject* get_used_memory(PyObject* self, void*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        CacheObject* cache = as_cache(self);
        if (cache == nullptr) return nullptr;
        // One relaxed atomic load: letting the interpreter lock go for it would cost far more, and
        // could hand the lock to another thread for a whole switch interval.
        return new_u64(cache->store->used_memory());
    });
}

Py_ssize_t cache_len(PyObject* self) {
    return guard<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
        CacheObject* cache = as_cache(self);
        if (cache == nullptr) return -1;
        Store& store = *cache->store;
        uint64_t n = without_gil([&] { return store.len(); });
        if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetNone(PyExc_OverflowError);
            return -1;
        }
        return static_cast<Py_ssize_t>(n);
    });
}

PyGetSetDef kGetSet[] = {
    {"persistent", get_persistent, nullptr, "True when this cache was opened with a `persist_dir`.", nullptr},
    {"persist_stats", get_persist_stats, nullptr, "Persistence counters as a dict, or None when persistence is off.",
     nullptr},
    {"used_memory", get_used_memory, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

std::vector<PyMethodDef>& method_table() {
    static std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> t;
        for (const PyMethodDef& m : string_methods()) t.push_back(m);
        for (const PyMethodDef& m : collection_methods()) t.push_back(m);
        t.push_back(TOLVEX_NOARGS("save", cache_save,
                                  "Writes a snapshot now. Raises OSError on I/O failure, ValueError if persistence is off."));
        t.push_back(TOLVEX_NOARGS("close", cache_close, ""));
        t.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        return t;
    }();
    return table;
}

}  // namespace

PyObject* cache_type() {
    if (g_cache_type != nullptr) return g_cache_type;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(cache_class_doc())},
        {Py_tp_new, reinterpret_cast<void*>(cache_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(cache_dealloc)},
        {Py_tp_methods, method_table().data()},
        {Py_tp_getset, kGetSet},
        {Py_mp_length, reinterpret_cast<void*>(cache_len)},
        {0, nullptr},
    };
    PyType_Spec type_spec{"tolvex._tolvex.Cache", static_cast<int>(sizeof(CacheObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return nullptr;
    g_cache_type = type;  // kept for the life of the process
    return g_cache_type;
}

CacheObject* as_cache(PyObject* self) {
    PyObject* type = cache_type();
    if (type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
        set_conversion_error(self, "Cache");
        return nullptr;
    }
    return reinterpret_cast<CacheObject*>(self);
}

}  // namespace tolvex::py
