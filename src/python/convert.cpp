/*
 * Turns Python call arguments into byte strings and positive integers, and store errors into
 * Python exceptions. convert_value copies a bytes object, the UTF-8 form of a str, or the str()
 * text of an int or float into a ByteBuf or std::string. arg_bytes keeps the same type rules but
 * points into bytes and str objects in place, copying only the int or float text.
 * next_arg_as_bytes walks the positional arguments with one of these and records a failure in the
 * shared StepState. Failures return false or null with a Python exception set.
 */
#include "python/convert.hpp"

#include <type_traits>

namespace tolvex::py {

namespace {

// Copies a bytes object's content into out.
template <class Buf>
bool copy_bytes(PyObject* bytes, Buf& out) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &len) != 0) return false;
    // assign replaces whatever out held before, and a bytes length is never negative, so the cast
    // is exact.
    out.assign(data, static_cast<size_t>(len));
    return true;
}

// The UTF-8 encoding of a str's content; a lone surrogate raises the interpreter's UnicodeEncodeError.
template <class Buf>
bool copy_utf8(PyObject* str, Buf& out) {
    // The encoded bytes object is a new reference that PyRef releases after the copy. A failed
    // encoding is null here and keeps its exception.
    PyRef encoded(PyUnicode_AsUTF8String(str));
    return encoded && copy_bytes(encoded.get(), out);
}

bool type_error_for(PyObject* obj) {
    // The message uses the type's __name__, so a list gives "expected bytes, str, int or float,
    // not list". If the lookup or the formatting fails, that error stays pending instead, and
    // false is returned either way.
    PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (!name) return false;
    PyRef text(PyUnicode_FromFormat("expected bytes, str, int or float, not %S", name.get()));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    return false;
}

template <class Buf>
bool convert_value(PyObject* obj, Buf& out) {
    if (PyBytes_Check(obj)) return copy_bytes(obj, out);
    if (PyUnicode_Check(obj)) return copy_utf8(obj, out);
    // A bool is an int too; it must not become "True" or "1".
    if (PyBool_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, str, int or float, not bool");
        return false;
    }
    // An int or float is stored as the text of str(obj), so 12 becomes "12" and 1.5 becomes "1.5".
    if (PyLong_Check(obj) || PyFloat_Check(obj)) {
        PyRef text(PyObject_Str(obj));
        return text && copy_utf8(text.get(), out);
    }
    return type_error_for(obj);
}

bool value_error(const char* name, const char* what) {
    PyErr_Format(PyExc_ValueError, "%s %s", name, what);
    return false;
}

}  // namespace

bool arg_bytes(PyObject* obj, ArgBytes& out) {
    if (PyBytes_Check(obj)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return false;
        // Only a view into obj's own buffer is kept, so it is valid for as long as obj is alive.
        out.refer(data, static_cast<size_t>(len));
        return true;
    }
    if (PyUnicode_Check(obj)) {
        Py_ssize_t len = 0;
        // The interpreter caches this UTF-8 form inside the str, so no copy is needed. A lone
        // surrogate gives null with UnicodeEncodeError set.
        const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
        if (data == nullptr) return false;
        out.refer(data, static_cast<size_t>(len));
        return true;
    }
    if (PyBool_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, str, int or float, not bool");
        return false;
    }
    if (PyLong_Check(obj) || PyFloat_Check(obj)) {
        PyRef text(PyObject_Str(obj));
        if (!text) return false;
        Py_ssize_t len = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.get(), &len);
        if (data == nullptr) return false;
        // text is released when this block ends, so its bytes must be copied rather than referred
        // to.
        out.copy(data, static_cast<size_t>(len));
        return true;
    }
    return type_error_for(obj);
}

bool value_to_bytes(PyObject* obj, ByteBuf& out) { return convert_value(obj, out); }
bool value_to_bytes(PyObject* obj, std::string& out) { return convert_value(obj, out); }

bool positive_int_arg(PyObject* obj, const char* name, int64_t& out) {
    // bool is refused first because it also passes PyLong_Check, so True would otherwise be taken
    // as 1.
    if (PyBool_Check(obj) || !PyLong_Check(obj)) return value_error(name, "must be a positive integer");
    long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) {
        // Only OverflowError can come from an int here; its text is replaced by ours.
        PyErr_Clear();
        return value_error(name, "is out of range");
    }
    // Zero and negatives that fit are refused here: -5 gives "must be a positive integer", while
    // 2**64 already gave "is out of range".
    if (v <= 0) return value_error(name, "must be a positive integer");
    out = v;
    return true;
}

PyObject* store_error_to_pyerr(StoreError error) {
    switch (error) {
        case StoreError::WrongType:
            PyErr_SetString(PyExc_TypeError, "WRONGTYPE Operation against a key holding the wrong kind of value");
            break;
        case StoreError::OutOfMemory:
            PyErr_SetString(PyExc_MemoryError, "OOM command not allowed when used memory > 'maxmemory'");
            break;
        case StoreError::NotInteger:
            PyErr_SetString(PyExc_ValueError, "value is not an integer or out of range");
            break;
        case StoreError::Overflow:
            PyErr_SetString(PyExc_ValueError, "increment or decrement would overflow");
            break;
        default:
            invariant_failed("unknown store error");
    }
    return nullptr;
}

template <class Buf>
std::optional<Buf> next_arg_as_bytes(const CallArgs& args, Py_ssize_t& cursor, StepState& state) {
    // Running past the last positional ends the walk without setting failed, which is how the
    // caller tells the end from an error.
    if (cursor >= args.nargs) return std::nullopt;
    PyObject* arg = args.positional(cursor++);
    Buf out;
    bool ok;
    // ArgBytes goes through the non-copying arg_bytes; ByteBuf and std::string go through the
    // copying converter.
    if constexpr (std::is_same_v<Buf, ArgBytes>)
        ok = arg_bytes(arg, out);
    else
        ok = value_to_bytes(arg, out);
    if (!ok) {
        state.failed = true;
        return std::nullopt;
    }
    return out;
}

// The template body exists only in this file, so each buffer type the callers use is instantiated
// here.
template std::optional<ArgBytes> next_arg_as_bytes<ArgBytes>(const CallArgs&, Py_ssize_t&, StepState&);
template std::optional<ByteBuf> next_arg_as_bytes<ByteBuf>(const CallArgs&, Py_ssize_t&, StepState&);
template std::optional<std::string> next_arg_as_bytes<std::string>(const CallArgs&, Py_ssize_t&, StepState&);

}  // namespace tolvex::py
