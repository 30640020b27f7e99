#include "python/errors.hpp"

namespace tolvex::py {

namespace {

PyObject* g_cache_locked_error = nullptr;
PyObject* g_corrupt_data_error = nullptr;

// Creates the type and stores it in cache. All of this runs with the interpreter lock held; should a
// creation ever race with another one (user code running inside the creation lets another thread in),
// the type stored first stays and the later one is released.
PyObject* create_exception_type(PyObject*& cache, const char* qualname, const char* doc, PyObject* base) {
    PyObject* type = PyErr_NewExceptionWithDoc(qualname, doc, base, nullptr);
    if (type == nullptr) {
        PyErr_Clear();
        invariant_failed("Failed to initialize new exception type.");
    }
    if (cache == nullptr) {
        cache = type;  // kept for the life of the process
    } else {
        Py_DECREF(type);
    }
    return cache;
}

}  // namespace

PyObject* cache_locked_error() {
    if (g_cache_locked_error != nullptr) return g_cache_locked_error;
    return create_exception_type(g_cache_locked_error, "_tolvex.CacheLockedError",
                                 "The persistence directory is in use by another live process.", PyExc_OSError);
}

PyObject* corrupt_data_error() {
    if (g_corrupt_data_error != nullptr) return g_corrupt_data_error;
    return create_exception_type(g_corrupt_data_error, "_tolvex.CorruptDataError",
                                 "The persisted snapshot failed its checksum or structure check.",
                                 PyExc_ValueError);
}

}  // namespace tolvex::py
