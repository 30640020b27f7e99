// The small binding layer between the interpreter and native code: owned references, releasing the
// interpreter lock, binding a call's arguments to declared parameters, extraction of fixed-type
// parameters, and the boundary that keeps C++ exceptions out of the interpreter.
//
// Everything here uses CPython's limited API of 3.10 only (the module is built for the stable ABI).
// Every function that touches a Python object requires the interpreter lock; GilRelease is the one
// place that gives it up, and no store or server lock may be held when it takes it back.
#pragma once

#ifndef Py_LIMITED_API
#error "the extension is built against the limited API (Py_LIMITED_API must be defined)"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/sync.hpp"

namespace tolvex::py {

// An owned (strong) reference; releases it on destruction. Move-only.
class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (may be null).
    explicit PyRef(PyObject* owned) : p_(owned) {}
    static PyRef borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(o.release()) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.release();
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_ = nullptr;
};

// Releases the interpreter lock for its lifetime and takes it back on destruction, also while an
// exception unwinds, so a failure inside the released region travels on with the lock held.
// While it lives, no Python object may be touched.
//
// A thread that tries to take the lock back while the interpreter is finalizing is ended by the
// interpreter with pthread_exit, which unwinds the stack as a forced unwind (abi::__forced_unwind).
// That unwind starts inside this destructor, so the destructor must not be noexcept (the implicit
// default), or the unwind would terminate the process. For the same reason no frame that can hold a
// GilRelease may be noexcept, and every catch-all lets abi::__forced_unwind pass (see guard).
// The frames above must not own Python references at that point: the unwind runs their destructors
// without the interpreter lock.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// True on a thread between a HeldCall's release of the interpreter lock and its taking it back; what
// owns Python objects across a HeldCall asks this before dropping them (see KeptRefs). Initial-exec,
// as t_blocking_hook.
inline thread_local bool t_gil_given_up __attribute__((tls_model("initial-exec"))) = false;

// Runs a short store call with the interpreter lock held, as long as the store does not have to
// wait: the store's lock guards, and eviction, call the thread's BlockingHook before they wait, and
// the hook this object installs releases the interpreter lock there. The call then goes on without it,
// and the destructor takes it back once the store work is over (no store lock is held by then).
// Store code must not keep Python objects in reach once holds_gil() is false; callbacks that build
// Python objects ask holds_gil() first. release() gives the lock up at once, for work known to be long.
// pause_collector() keeps the interpreter's cycle collector from running until the call gives the
// interpreter lock up or ends, whichever comes first (short_call.hpp tells why results need it). The
// collector's state is the interpreter's, seen by every thread, so it is never left paused while
// another thread can run Python code, and it is turned back on only if it was on before (the program
// may have turned it off itself).
class HeldCall {
public:
    HeldCall() { t_blocking_hook = &hook_; }
    // `release_now`: the work is long or may sync to disk; the lock is released from the start.
    explicit HeldCall(bool release_now) : HeldCall() {
        if (release_now) release();
    }
    ~HeldCall() noexcept(false) {
        t_blocking_hook = nullptr;
        // As GilRelease: taking the lock back may end this thread with a forced unwind; saved_ is
        // cleared only once the lock is held again, so holds_gil() stays false during such an unwind.
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
            saved_ = nullptr;
            t_gil_given_up = false;
        } else {
            resume_collector();
        }
    }
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;

    bool holds_gil() const { return saved_ == nullptr; }
    void release() { about_to_wait(); }
    // Requires holds_gil(). Pausing it again changes nothing (PyGC_Disable answers 0 then).
    void pause_collector() { paused_collector_ |= PyGC_Disable() != 0; }

private:
    // With the interpreter lock held. Turning the collector on runs no collection.
    void resume_collector() {
        if (paused_collector_) {
            PyGC_Enable();
            paused_collector_ = false;
        }
    }
    static void on_wait(BlockingHook* h) {
        auto* self = reinterpret_cast<HeldCall*>(h);  // hook_ is the first member
        self->resume_collector();
        t_gil_given_up = true;
        self->saved_ = PyEval_SaveThread();
    }

    BlockingHook hook_{&on_wait};
    PyThreadState* saved_ = nullptr;
    bool paused_collector_ = false;  // by this call, which turns it back on
};
static_assert(std::is_standard_layout_v<HeldCall>);

// Runs fn with the interpreter lock released. Whatever fn captures by reference must not be a Python
// object; buffers that fn should free without the lock are freed inside fn (see drop()).
template <class Fn>
decltype(auto) without_gil(Fn&& fn) {
    GilRelease released;
    return fn();
}

// Frees the given owned buffers now (each is moved into a temporary that dies at once).
template <class... T>
void drop(T&... owned) {
    (static_cast<void>(T(std::move(owned))), ...);
}

// ---- the method signature and argument binding

// A declared parameter list. Every parameter may be given by position or by keyword; the first
// `required` ones must be given. With `varargs`, surplus positional arguments are allowed (they stay
// in the argument tuple from index params.size() on) and no keyword names them.
struct Signature {
    const char* cls;
    const char* method;
    std::span<const char* const> params;
    size_t required;
    bool varargs;
};

// Binds args (a tuple) and kwargs (a dict or null) to sig's parameters: out[i] is a borrowed
// reference to the argument of parameter i, or null when it was not given. False with a TypeError set
// when the call does not fit the signature.
bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The arguments of a method called through the fast calling convention: `nargs` positional arguments,
// then one value per name in `kwnames` (a tuple of str, or null). The caller keeps every one of them
// alive for the whole call.
struct CallArgs {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;

    PyObject* positional(Py_ssize_t i) const { return args[i]; }
};

// bind_args for CallArgs, with the same rules and error texts. With sig.varargs the surplus
// positional arguments stay in args from index sig.params.size() on.
bool bind_args(const Signature& sig, const CallArgs& call, PyObject** out);

// ---- errors of the binding layer

// The conversion TypeError "'{}' object cannot be converted to '{}'": the __qualname__ of obj's type
// and the binding layer's name for the expected kind.
void set_conversion_error(PyObject* obj, const char* kind);

// Called with a pending exception raised while converting the parameter `name`: an exception whose
// type is exactly TypeError is replaced by TypeError "argument '{name}': {message}" with the original as
// its cause and its traceback kept; any other exception stays as it is. Always returns false.
bool argument_error(const char* name);

// Extraction of fixed-type parameters; each false with the (prefixed) error set.
// A strict bool: True or False (and the numeric library's scalar bool, through its truth value).
bool extract_bool(PyObject* obj, const char* name, bool& out);
// A signed 64-bit integer: an int or an object with the index protocol.
bool extract_i64(PyObject* obj, const char* name, int64_t& out);
// An unsigned 64-bit integer: as extract_i64; negative values raise OverflowError.
bool extract_u64(PyObject* obj, const char* name, uint64_t& out);
// A str (or subclass), as its UTF-8 bytes; bytes are refused.
bool extract_text(PyObject* obj, const char* name, std::string& out);

// The UTF-8 bytes of a str object (no type test); false with the interpreter's error set.
bool utf8_of(PyObject* str, std::string& out);

// ---- values created for results

// Thrown when the interpreter has set an exception that the call must raise as it is (a MemoryError
// from creating a result object); guard keeps the exception and returns the failure value.
struct PendingPyError {};

// A result object the interpreter failed to create: its MemoryError propagates (PendingPyError);
// any other failure is a violated internal invariant.
[[noreturn]] void creation_failed();
inline PyObject* must(PyObject* created) {
    if (created == nullptr) [[unlikely]]
        creation_failed();
    return created;
}

namespace detail {
// The test-only fault's count (see set_result_bytes_fault); guarded by the interpreter lock.
inline uint64_t g_result_bytes_fault = 0;
PyObject* new_bytes_counted(const char* data, size_t len);
PyObject* try_new_bytes_counted(const char* data, size_t len);
}  // namespace detail

// A bytes object of a result, made with the interpreter lock held and no store lock.
inline PyObject* new_bytes(const char* data, size_t len) {
    if (detail::g_result_bytes_fault != 0) [[unlikely]]
        return detail::new_bytes_counted(data, len);
    return must(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
}
inline PyObject* new_bytes(const std::string& s) { return new_bytes(s.data(), s.size()); }
// A bytes object of a result made under a shard lock, with the interpreter lock held and the cycle
// collector paused (HeldCall::pause_collector), or null, with no exception set, when the interpreter
// could not make it: the caller then copies the bytes out and makes them with new_bytes once no store
// lock is held, where a MemoryError may be raised (short_call.hpp). Never throws.
inline PyObject* try_new_bytes(const char* data, size_t len) {
    if (detail::g_result_bytes_fault != 0) [[unlikely]]
        return detail::try_new_bytes_counted(data, len);
    PyObject* made = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
    if (made == nullptr) [[unlikely]]
        PyErr_Clear();
    return made;
}
PyObject* new_u64(uint64_t v);
PyObject* new_i64(int64_t v);
PyObject* new_bool(bool v);
PyObject* none();

// A test-only fault: from the call on, the count-th bytes object of a result fails as the
// interpreter's allocation does at its worst, with a MemoryError whose making runs a full collection
// first (an interpreter that has no spare MemoryError left allocates one, and may collect while
// allocating a tracked object), so that a test can see that no store lock is held there: a finaliser
// that collection runs may call into any shard. Objects are counted, not attempts: the count-th fails
// in try_new_bytes (which collects only when the collector is not paused, as the interpreter) and
// again in the new_bytes that retries it (which always collects). 0 disarms it. Only the module body
// arms it, once, from the interpreter option -X tolvex_fail_result_bytes=count: no program reaches it
// by accident, and the module gains no name. Requires the interpreter lock, as new_bytes.
void set_result_bytes_fault(uint64_t count);

// ---- the boundary

// Raises the binding layer's exception (derived from BaseException, not part of the module's names)
// carrying text. The type is created on first use.
void raise_invariant(const char* text);

// Runs body and keeps every C++ exception inside: a violated internal invariant (or any other
// exception) becomes the Python exception of raise_invariant and the call returns fail. A failed
// allocation that reaches here was sized by the caller's data (the store's own structures end the
// process where they fail) and raises MemoryError; nothing is logged. The forced unwind of a thread
// ended during interpreter finalization is not an exception of ours: it passes on, so that the thread
// ends as the interpreter asked (this is why guard is not noexcept).
template <class R, class Body>
R guard(R fail, Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const PendingPyError&) {
        // The interpreter's exception is already set.
    } catch (const InvariantViolation& e) {
        raise_invariant(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_invariant(e.what());
    } catch (...) {
        raise_invariant("unknown native exception");
    }
    return fail;
}

// Casts a method implementation to the type the method table stores.
template <class F>
PyCFunction as_cfunction(F* fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace tolvex::py
