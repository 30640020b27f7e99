// The extension module "_tolvex": its init entry and its body.
//
// The module is created once per process and then cached: a later init call in the same interpreter
// (a second import after the module was removed from sys.modules) returns that same object without
// running the body again, and a call from another interpreter of the process is refused, since the
// module's types and caches are process-wide.
#include <atomic>

#include "python/binding.hpp"
#include "python/cache.hpp"
#include "python/errors.hpp"
#include "python/server.hpp"

namespace tolvex::py {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tolvex",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods
    nullptr,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

PyObject* g_module = nullptr;
// The interpreter the module was created in; -1 until the first successful init.
std::atomic<int64_t> g_interpreter{-1};

// Appends name to the module's __all__ (creating the list when the module has none), then sets the
// attribute. Takes no reference from value.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    PyRef all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        return false;
    }
    PyRef text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) != 0) return false;
    return PyObject_SetAttrString(module, name, value) == 0;
}

// Arms the test-only fault that the interpreter option -X tolvex_fail_result_bytes=count names, if
// given (see set_result_bytes_fault); false with ValueError set when its value is not a count.
bool read_test_options() {
    PyObject* options = PySys_GetXOptions();  // borrowed
    if (options == nullptr) return false;
    PyObject* value = PyDict_GetItemString(options, "tolvex_fail_result_bytes");  // borrowed
    if (value == nullptr) return true;
    PyRef count(PyUnicode_Check(value) ? PyNumber_Long(value) : nullptr);
    const unsigned long long n = count ? PyLong_AsUnsignedLongLong(count.get()) : 0;
    if (!count || PyErr_Occurred() || n == 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "-X tolvex_fail_result_bytes needs a count of 1 or more");
        return false;
    }
    set_result_bytes_fault(n);
    return true;
}

// The module body; the first failing step ends it.
bool init_module(PyObject* module) {
    return add_attribute(module, "Cache", cache_type()) && add_attribute(module, "Server", server_type()) &&
           add_attribute(module, "CacheLockedError", cache_locked_error()) &&
           add_attribute(module, "CorruptDataError", corrupt_data_error()) && read_test_options();
}

PyObject* init_entry() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    const int64_t owner = g_interpreter.load(std::memory_order_acquire);
    if (owner != -1 && owner != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_tolvex can only be imported in one interpreter per process (sub-interpreters are "
                        "not supported)");
        return nullptr;
    }
    if (g_module != nullptr) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyRef module(PyModule_Create(&g_module_def));
    if (!module || !init_module(module.get())) return nullptr;
    int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_tolvex can only be imported in one interpreter per process (sub-interpreters are "
                        "not supported)");
        return nullptr;
    }
    g_module = module.get();
    Py_INCREF(g_module);  // the process-wide cache keeps its own reference
    return module.release();
}

}  // namespace

}  // namespace tolvex::py

PyMODINIT_FUNC PyInit__tolvex(void) {
    return tolvex::py::guard<PyObject*>(nullptr, [] { return tolvex::py::init_entry(); });
}
