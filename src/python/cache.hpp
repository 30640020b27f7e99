// The Python class Cache: a handle to one Store plus the persistence directory it was opened with.
//
// No method locks the object: one Cache serves any number of Python threads at once, and all
// locking happens inside the store. Data methods convert their arguments with the interpreter lock
// held, run short store calls with it held (HeldCall: the store gives it up before it would wait),
// release it for long ones, and build the result with it held.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/store.hpp"
#include "python/binding.hpp"

namespace tolvex::py {

struct CacheObject {
    PyObject_HEAD
    // Constructed in place by the constructor and destroyed by dealloc.
    std::optional<std::string> persist_dir;  // as the caller passed it, in the file-system encoding
    StoreHandle store;
};

// The class object (borrowed), created on first use; null with an error set when creation failed.
PyObject* cache_type();

// Drops one handle to a store, with the interpreter lock held on entry and on return. Freeing a
// large keyspace takes a while (about 300 ns per key), so the last handle of a large store is
// dropped with the lock released.
void release_store(StoreHandle store);

// The receiver of a method as a Cache; null with the conversion TypeError set otherwise.
CacheObject* as_cache(PyObject* self);

// A method implementation taking the arguments of a fast call (positional array plus keyword names).
using MethodImpl = PyObject* (*)(CacheObject*, const CallArgs& args);

// The string and key methods (cache_strings.cpp) and the hash, list and set methods
// (cache_collections.cpp) add their entries to the class's method table through these tables.
std::span<const PyMethodDef> string_methods();
std::span<const PyMethodDef> collection_methods();

// The method-table entry of impl: the boundary, the receiver check, then impl.
template <MethodImpl Impl>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        CacheObject* cache = as_cache(self);
        return cache == nullptr ? nullptr : Impl(cache, CallArgs{args, nargs, kwnames});
    });
}

using NoArgsImpl = PyObject* (*)(CacheObject*);

template <NoArgsImpl Impl>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        CacheObject* cache = as_cache(self);
        return cache == nullptr ? nullptr : Impl(cache);
    });
}

// Method-table entries; the doc is "{name}{signature}\n--\n\n{doc}", so the interpreter reports the
// signature through __text_signature__ and the doc text alone as __doc__.
#define TOLVEX_METHOD(name, impl, signature, doc)                                                     \
    PyMethodDef {                                                                                      \
        name, ::tolvex::py::as_cfunction(&::tolvex::py::method_entry<impl>), METH_FASTCALL | METH_KEYWORDS, \
            name signature "\n--\n\n" doc                                                              \
    }
#define TOLVEX_NOARGS(name, impl, doc)                                                                  \
    PyMethodDef {                                                                                      \
        name, ::tolvex::py::as_cfunction(&::tolvex::py::noargs_entry<impl>), METH_NOARGS,              \
            name "($self)\n--\n\n" doc                                                                \
    }

}  // namespace tolvex::py
