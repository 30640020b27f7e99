#include "python/server.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "core/sync.hpp"
#include "python/cache.hpp"
#include "server/runtime.hpp"

namespace tolvex::py {

namespace {

constexpr const char* kClassDoc =
    "Server(cache, host=\"127.0.0.1\", port=6380, password=None)\n--\n\n"
    "RESP2 server that serves a `Cache` over TCP.";

// The native value behind a Server object. Registered in the list of live servers from its
// construction, when it is fully built, to the start of its destruction.
struct ServerCore {
    ServerCore();
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // Constant after construction.
    std::string host;                     // UTF-8
    std::optional<std::string> password;  // absent: clients need not authenticate
    StoreHandle store;
    uint16_t configured_port = 0;  // every start binds this one (0: the system picks a new port)

    // Serialises start and stop; held across a whole start or stop.
    Mutex state_lock;
    // Held, with state_lock, only while running, stopping or port changes, so that the fork prepare
    // handler and the port and running properties can take it without waiting for a start or stop.
    // A leaf.
    Mutex slot_lock;
    // Changed under state_lock and slot_lock, read under either: present between a successful start
    // and the moment the next stop takes it out to shut it down.
    std::unique_ptr<server::RunningServer> running;
    // Changed under state_lock and slot_lock, read under slot_lock: set while a stop shuts down the
    // server it took out, so that `running` reads True until that stop has finished.
    bool stopping = false;
    // Changed under state_lock and slot_lock, read under slot_lock: the configured port until the
    // first successful start, then the port bound last (a running server's own port). A stop keeps it;
    // a failed start leaves it alone.
    uint16_t port = 0;
};

// The live servers of this process, for the fork handlers. Never freed: the handlers stay installed
// for the life of the process.
struct LiveCores {
    Mutex mutex;
    std::vector<ServerCore*> all;  // guarded by mutex
};

LiveCores& live_cores() {
    static LiveCores* r = new LiveCores;
    return *r;
}

// Holding every slot lock across the fork means that the child finds each server's running and port
// as a whole change left them, never half-written.
void before_fork() {
    LiveCores& r = live_cores();
    r.mutex.lock();
    for (ServerCore* c : r.all) c->slot_lock.lock();
}

void after_fork_in_parent() {
    LiveCores& r = live_cores();
    for (ServerCore* c : r.all) c->slot_lock.unlock();
    r.mutex.unlock();
}

// The forking thread holds no state lock (no path holds one while it runs Python code or forks), so
// a state lock found held in the child was held by a thread of the parent, whose start or stop goes
// on there only: a stop under way there has taken its server out, and the child finds no server.
void after_fork_in_child() {
    LiveCores& r = live_cores();
    for (ServerCore* c : r.all) {
        c->slot_lock.reset_after_fork();
        c->state_lock.reset_after_fork();
        c->stopping = false;
    }
    r.mutex.reset_after_fork();
}

ServerCore::ServerCore() {
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
    LiveCores& r = live_cores();
    MutexGuard g(r.mutex);
    r.all.push_back(this);
}

ServerCore::~ServerCore() {
    LiveCores& r = live_cores();
    MutexGuard g(r.mutex);
    std::erase(r.all, this);
}

struct ServerObject {
    PyObject_HEAD
    ServerCore* core;  // owned; deleted by dealloc
};

PyObject* g_server_type = nullptr;

ServerCore* as_server(PyObject* self) {
    PyObject* type = server_type();
    if (type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
        set_conversion_error(self, "Server");
        return nullptr;
    }
    return reinterpret_cast<ServerObject*>(self)->core;
}

constexpr const char* kNewParams[] = {"cache", "host", "port", "password"};
constexpr Signature kNewSig{"Server", "__new__", kNewParams, 1, false};

PyObject* server_new_impl(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    PyObject* arg[4];
    if (!bind_args(kNewSig, args, kwargs, arg)) return nullptr;

    PyObject* cache_cls = cache_type();
    if (cache_cls == nullptr) return nullptr;
    if (!PyObject_TypeCheck(arg[0], reinterpret_cast<PyTypeObject*>(cache_cls))) {
        set_conversion_error(arg[0], "Cache");
        argument_error("cache");
        return nullptr;
    }
    auto* cache = reinterpret_cast<CacheObject*>(arg[0]);

    auto core = std::make_unique<ServerCore>();
    core->host = "127.0.0.1";
    if (arg[1] && !extract_text(arg[1], "host", core->host)) return nullptr;
    int64_t port = 6380;
    if (arg[2] && !extract_i64(arg[2], "port", port)) return nullptr;
    if (port < 0 || port > 65535) {
        PyErr_SetString(PyExc_ValueError, "port must be between 0 and 65535");
        return nullptr;
    }
    if (arg[3] && arg[3] != Py_None) {
        if (!PyUnicode_Check(arg[3])) {
            PyErr_SetString(PyExc_TypeError, "password must be a str");
            return nullptr;
        }
        std::string password;
        if (!utf8_of(arg[3], password)) return nullptr;
        if (password.empty()) {
            PyErr_SetString(PyExc_ValueError, "password must not be empty");
            return nullptr;
        }
        core->password = std::move(password);
    }
    core->store = cache->store;
    core->configured_port = static_cast<uint16_t>(port);
    core->port = core->configured_port;

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
    PyObject* self = alloc(cls, 0);
    if (self == nullptr) return nullptr;  // the built value goes with this frame
    reinterpret_cast<ServerObject*>(self)->core = core.release();
    return self;
}

PyObject* server_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guard<PyObject*>(nullptr, [&] { return server_new_impl(cls, args, kwargs); });
}

// Stops a running server with the interpreter lock held, then frees the value (host, password) and
// the object, and releases the store handle last, as a Cache does (it may be the last one). The
// connection threads never need the interpreter lock, so the joins complete.
void server_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    ServerCore* core = reinterpret_cast<ServerObject*>(self)->core;
    StoreHandle store;
    if (core != nullptr) {
        std::unique_ptr<server::RunningServer> running;
        {
            MutexGuard s(core->slot_lock);
            running = std::move(core->running);
        }
        running.reset();  // shuts down
        store = std::move(core->store);
        delete core;
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
    release_store(std::move(store));
}

PyObject* server_start(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        ServerCore* core = as_server(self);
        if (core == nullptr) return nullptr;
        std::optional<std::string> failure;
        without_gil([&] {
            MutexGuard g(core->state_lock);
            if (core->running) return;
            auto started = server::RunningServer::start(core->host, core->configured_port, core->password, core->store);
            if (!started) {
                failure = "cannot bind " + core->host + ":" + std::to_string(core->configured_port) + ": " +
                          started.error().message;
                return;
            }
            MutexGuard s(core->slot_lock);
            core->port = (*started)->port();
            core->running = std::move(*started);  // replaces none: nothing is destroyed here
        });
        if (failure) {
            // The host is the caller's text and may hold a NUL byte, where a C-string setter would
            // cut the message short: the str is made with the message's explicit length.
            const auto len = static_cast<Py_ssize_t>(failure->size());
            PyRef message(must(PyUnicode_DecodeUTF8(failure->data(), len, "replace")));
            PyErr_SetObject(PyExc_OSError, message.get());
            return nullptr;
        }
        return none();
    });
}

PyObject* server_stop(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        ServerCore* core = as_server(self);
        if (core == nullptr) return nullptr;
        without_gil([&] {
            MutexGuard g(core->state_lock);
            // Declared before the server, so that `stopping` is cleared once the server is destroyed,
            // also when its shutdown ends through a violated invariant.
            struct StopEnds {
                ServerCore& core;
                ~StopEnds() {
                    MutexGuard s(core.slot_lock);
                    core.stopping = false;
                }
            } ends{*core};
            std::unique_ptr<server::RunningServer> running;
            {
                MutexGuard s(core->slot_lock);
                running = std::move(core->running);
                if (!running) return;
                core->port = running->port();
                core->stopping = true;
            }
            running->shutdown();
            running.reset();
        });
        return none();
    });
}

PyObject* get_port(PyObject* self, void*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        ServerCore* core = as_server(self);
        if (core == nullptr) return nullptr;
        uint16_t port;
        {
            MutexGuard s(core->slot_lock);
            port = core->port;
        }
        return new_u64(port);
    });
}

PyObject* get_running(PyObject* self, void*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        ServerCore* core = as_server(self);
        if (core == nullptr) return nullptr;
        bool running;
        {
            MutexGuard s(core->slot_lock);
            running = core->running != nullptr || core->stopping;
        }
        return new_bool(running);
    });
}

PyMethodDef kMethods[] = {
    {"start", server_start, METH_NOARGS,
     "start($self)\n--\n\nBinds and starts accepting connections. Calling it on a running server does nothing.\n"
     "Raises OSError if the address cannot be bound."},
    {"stop", server_stop, METH_NOARGS,
     "stop($self)\n--\n\nStops accepting connections and closes open ones. Safe to call more than once."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"port", get_port, nullptr, "The bound port. With port=0 this is the port the OS picked after `start()`.", nullptr},
    {"running", get_running, nullptr, "True between a successful `start()` and the next `stop()`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* server_type() {
    if (g_server_type != nullptr) return g_server_type;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_new, reinterpret_cast<void*>(server_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetSet},
        {0, nullptr},
    };
    PyType_Spec type_spec{"tolvex._tolvex.Server", static_cast<int>(sizeof(ServerObject)), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return nullptr;
    g_server_type = type;  // kept for the life of the process
    return g_server_type;
}

}  // namespace tolvex::py
