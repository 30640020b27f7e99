/*
 * Binds a Python call's arguments to a Signature's parameter slots and builds TypeError texts in
 * the interpreter's own wording. It converts bound arguments to fixed C++ types, renaming a plain
 * TypeError after the parameter, and creates result objects. A failed result creation becomes
 * either a pending MemoryError (PendingPyError) or an invariant violation. Two globals are shared
 * under the interpreter lock: the test fault counter that new_bytes and try_new_bytes consume, and
 * the exception type that raise_invariant creates once. Each error helper sets the exception and
 * returns false, so callers can return its result directly.
 */
#include "python/binding.hpp"

#include <cstring>
#include <string_view>

namespace tolvex::py {

namespace {

// "{cls}.{method}()", the name the binding errors use.
std::string full_name(const Signature& sig) {
    std::string name = sig.cls;
    name += '.';
    name += sig.method;
    name += "()";
    return name;
}

void set_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

bool too_many_positional(const Signature& sig, size_t given) {
    const size_t declared = sig.params.size();
    // The verb agrees with the count: 1 gives "was", 0 or 5 give "were".
    const char* was = given == 1 ? "was" : "were";
    std::string text = full_name(sig);
    // With 3 parameters, 1 required and 5 given, the text is "C.m() takes from 1 to 3 positional
    // arguments but 5 were given".
    if (sig.required != declared) {
        text += " takes from " + std::to_string(sig.required) + " to " + std::to_string(declared);
    } else {
        text += " takes " + std::to_string(declared);
    }
    text += " positional arguments but " + std::to_string(given) + " " + was + " given";
    set_type_error(text);
    return false;
}

bool keyword_error(const Signature& sig, const char* what, PyObject* key) {
    PyRef text(PyUnicode_FromFormat("%s got %s '%S'", full_name(sig).c_str(), what, key));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    return false;
}

// Puts a keyword argument into the slot of the parameter it names; false with the TypeError set when
// it names none or its parameter already has a value.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
    const size_t declared = sig.params.size();
    // declared is the "no match" sentinel; a key that is not a str never matches and so reports an
    // unexpected keyword argument.
    size_t index = declared;
    if (PyUnicode_Check(key)) {
        for (size_t i = 0; i < declared; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
                index = i;
                break;
            }
        }
    }
    if (index == declared) return keyword_error(sig, "an unexpected keyword argument", key);
    // This also catches a keyword naming a parameter already filled by position, and a name
    // repeated in kwnames.
    if (out[index] != nullptr) return keyword_error(sig, "multiple values for argument", key);
    out[index] = value;
    return true;
}

bool missing_required(const Signature& sig, PyObject** out, size_t given) {
    size_t missing = 0;
    // Only slots from `given` on can be empty, and keywords may already have filled some of them.
    for (size_t i = given; i < sig.required; ++i) missing += out[i] == nullptr;
    std::string text = full_name(sig) + " missing " + std::to_string(missing) + " required positional " +
                       (missing == 1 ? "argument" : "arguments") + ": ";
    size_t listed = 0;
    for (size_t i = given; i < sig.required; ++i) {
        if (out[i] != nullptr) continue;
        if (listed != 0) {
            // Missing a, b and c gives "'a', 'b', and 'c'". Missing only a and b gives "'a' and
            // 'b'", with no comma.
            if (missing > 2) text += ',';
            text += listed == missing - 1 ? " and " : " ";
        }
        text += '\'';
        text += sig.params[i];
        text += '\'';
        ++listed;
    }
    set_type_error(text);
    return false;
}

// The attribute of obj's type (such as "__name__"), as text; false with the lookup's error set.
PyObject* type_attr(PyObject* obj, const char* attr) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), attr);
}

bool is_numpy_bool(PyObject* obj) {
    PyRef module(type_attr(obj, "__module__"));
    PyRef name(type_attr(obj, "__name__"));
    // A failed lookup or a non-str value is cleared and counts as "not a numpy bool", so
    // extract_bool reports its own conversion error instead.
    if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Created on the first raise_invariant and never released.
PyObject* g_invariant_type = nullptr;

}  // namespace

bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const size_t declared = sig.params.size();
    const size_t given = static_cast<size_t>(PyTuple_Size(args));
    if (given > declared && !sig.varargs) return too_many_positional(sig, given);
    // The count is clamped to the slots: with 2 parameters, varargs and 4 given, only 2 slots are
    // filled and items 2 and 3 stay in the tuple.
    const size_t positional = given < declared ? given : declared;
    for (size_t i = 0; i < declared; ++i) {
        out[i] = i < positional ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(sig, key, value, out)) return false;
        }
    }
    // Keywords are placed before this check, so a required parameter given by name is not reported
    // as missing.
    for (size_t i = positional; i < sig.required; ++i) {
        if (out[i] == nullptr) return missing_required(sig, out, positional);
    }
    return true;
}

bool bind_args(const Signature& sig, const CallArgs& call, PyObject** out) {
    const size_t declared = sig.params.size();
    const size_t given = static_cast<size_t>(call.nargs);
    if (given > declared && !sig.varargs) return too_many_positional(sig, given);
    const size_t positional = given < declared ? given : declared;
    for (size_t i = 0; i < declared; ++i) out[i] = i < positional ? call.args[i] : nullptr;
    if (call.kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(call.kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GetItem(call.kwnames, j);
            // The keyword values follow the nargs positional values in args, so the value of the
            // j-th name is args[nargs + j].
            if (!place_keyword(sig, key, call.args[call.nargs + j], out)) return false;
        }
    }
    for (size_t i = positional; i < sig.required; ++i) {
        if (out[i] == nullptr) return missing_required(sig, out, positional);
    }
    return true;
}

void set_conversion_error(PyObject* obj, const char* kind) {
    PyRef qualname(type_attr(obj, "__qualname__"));
    // If the lookup fails, its own exception stays pending, and argument_error then handles that
    // exception instead.
    if (!qualname) return;
    PyRef text(PyUnicode_FromFormat("'%S' object cannot be converted to '%s'", qualname.get(), kind));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
}

bool argument_error(const char* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns value into an exception instance. The identity test then lets TypeError
    // subclasses and every other type pass through unchanged.
    PyErr_NormalizeException(&type, &value, &tb);
    if (type != PyExc_TypeError || value == nullptr) {
        PyErr_Restore(type, value, tb);
        return false;
    }
    PyRef original(value);
    PyRef traceback(tb);
    // type is TypeError itself; its fetched reference is dropped here and taken again before
    // PyErr_Restore.
    Py_DECREF(type);
    if (traceback) PyException_SetTraceback(original.get(), traceback.get());
    // %S formats str(original), so the new message is "argument 'x': " followed by the original
    // message.
    PyRef text(PyUnicode_FromFormat("argument '%s': %S", name, original.get()));
    if (!text) return false;
    PyRef remapped(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!remapped) return false;
    if (traceback) PyException_SetTraceback(remapped.get(), traceback.get());
    PyException_SetCause(remapped.get(), original.release());  // steals the reference
    Py_INCREF(PyExc_TypeError);
    // PyErr_Restore steals all three references, hence the Py_INCREF above and the release calls
    // here.
    PyErr_Restore(PyExc_TypeError, remapped.release(), traceback.release());
    return false;
}

bool extract_bool(PyObject* obj, const char* name, bool& out) {
    // The singletons are tested by identity, so the ints 0 and 1 are refused.
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    if (is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return argument_error(name);
        out = truth != 0;
        return true;
    }
    set_conversion_error(obj, "bool");
    return argument_error(name);
}

bool extract_i64(PyObject* obj, const char* name, int64_t& out) {
    // Accepts int and any __index__ object. A float raises TypeError, which argument_error
    // prefixes with the name.
    PyRef index(PyNumber_Index(obj));
    if (!index) return argument_error(name);
    long long v = PyLong_AsLongLong(index.get());
    // -1 is a valid result, so only a pending error marks failure. Overflow raises OverflowError,
    // which keeps its unprefixed text.
    if (v == -1 && PyErr_Occurred()) return argument_error(name);
    out = v;
    return true;
}

bool extract_u64(PyObject* obj, const char* name, uint64_t& out) {
    PyRef index(PyNumber_Index(obj));
    if (!index) return argument_error(name);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // Negative or too-large values raise OverflowError here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return argument_error(name);
    out = v;
    return true;
}

bool utf8_of(PyObject* str, std::string& out) {
    PyRef encoded(PyUnicode_AsUTF8String(str));
    if (!encoded) return false;
    char* data = nullptr;
    Py_ssize_t len = 0;
    // data points into `encoded`, so it is copied before `encoded` is released.
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &len) != 0) return false;
    out.assign(data, static_cast<size_t>(len));
    return true;
}

bool extract_text(PyObject* obj, const char* name, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        set_conversion_error(obj, "str");
        return argument_error(name);
    }
    // A str holding lone surrogates fails to encode with UnicodeEncodeError, which is not exactly
    // TypeError and so is left unprefixed.
    if (!utf8_of(obj, out)) return argument_error(name);
    return true;
}

void creation_failed() {
    // The MemoryError is left pending for guard; any other failure is cleared and replaced by an
    // invariant violation.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PendingPyError{};
    PyErr_Clear();
    invariant_failed("the interpreter failed to create a result object");
}

void set_result_bytes_fault(uint64_t count) { detail::g_result_bytes_fault = count; }

namespace detail {

PyObject* new_bytes_counted(const char* data, size_t len) {
    // Only reached while the count is nonzero. With count 3, the third object fails and the count
    // becomes 0, disarming the fault.
    if (--g_result_bytes_fault == 0) {
        PyGC_Collect();
        return must(PyErr_NoMemory());
    }
    return must(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
}

PyObject* try_new_bytes_counted(const char* data, size_t len) {
    // The count is not decremented at 1, so the new_bytes retry of the same object decrements it
    // to 0 and fails again.
    if (g_result_bytes_fault == 1) {
        // The failing object: left counted, for new_bytes to fail it again when it is retried.
        if (PyGC_IsEnabled()) PyGC_Collect();
        // The MemoryError is made and then cleared, so the allocation still happens but
        // try_new_bytes keeps its promise of returning null with no exception set.
        PyErr_NoMemory();
        PyErr_Clear();
        return nullptr;
    }
    --g_result_bytes_fault;
    PyObject* made = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
    if (made == nullptr) PyErr_Clear();
    return made;
}

}  // namespace detail
PyObject* new_u64(uint64_t v) { return must(PyLong_FromUnsignedLongLong(v)); }
PyObject* new_i64(int64_t v) { return must(PyLong_FromLongLong(v)); }
// No must here: PyBool_FromLong returns one of the bool singletons.
PyObject* new_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* none() {
    // The caller receives a new reference to None.
    Py_INCREF(Py_None);
    return Py_None;
}

void raise_invariant(const char* text) {
    if (g_invariant_type == nullptr) {
        // Deriving from BaseException keeps `except Exception` handlers from catching it.
        PyObject* type = PyErr_NewExceptionWithDoc("_tolvex.InvariantViolation",
                                                   "An internal invariant of the native code was violated.",
                                                   PyExc_BaseException, nullptr);
        if (type == nullptr) return;  // the creation's own error stays pending
        g_invariant_type = type;      // kept for the life of the process
    }
    PyErr_SetString(g_invariant_type, text);
}

}  // namespace tolvex::py
