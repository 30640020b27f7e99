// Conversions of Python arguments into byte strings and integers, and of store errors into Python
// exceptions. All of them require the interpreter lock; none touches the store.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "python/binding.hpp"

namespace tolvex::py {

// An owned byte string lent to a store operation. Short strings (most keys) live inline, so
// converting a key costs no allocation; longer ones use one heap buffer. A moved-from ByteBuf is empty
// and owns nothing, which is what lets drop() free buffers while the interpreter lock is released.
class ByteBuf {
public:
    static constexpr size_t kInline = 48;

    ByteBuf() = default;
    ByteBuf(const ByteBuf&) = delete;
    ByteBuf& operator=(const ByteBuf&) = delete;
    ByteBuf(ByteBuf&& o) noexcept { take(o); }
    ByteBuf& operator=(ByteBuf&& o) noexcept {
        if (this != &o) {
            free_heap();
            take(o);
        }
        return *this;
    }
    ~ByteBuf() { free_heap(); }

    void assign(const char* data, size_t len) {
        free_heap();
        data_ = len <= kInline ? inline_ : new char[len];
        if (len != 0) std::memcpy(data_, data, len);
        size_ = len;
    }
    std::string_view view() const { return {data_, size_}; }
    size_t size() const { return size_; }

private:
    bool on_heap() const { return data_ != inline_; }
    void free_heap() {
        if (on_heap()) delete[] data_;
        data_ = inline_;
        size_ = 0;
    }
    void take(ByteBuf& o) {
        if (o.on_heap()) {
            data_ = o.data_;
        } else {
            data_ = inline_;
            std::memcpy(inline_, o.inline_, o.size_);
        }
        size_ = o.size_;
        o.data_ = o.inline_;
        o.size_ = 0;
    }

    char* data_ = inline_;
    size_t size_ = 0;
    char inline_[kInline];
};

// The bytes of one argument, read in place where the argument allows it: a bytes object's own
// buffer, or a str's UTF-8 form (which the interpreter keeps with the string). Both stay valid, also
// with the interpreter lock released, for as long as the caller keeps the argument alive, which it
// does for the whole call. An int or float has no bytes of its own: the text of str(obj) is copied.
class ArgBytes {
public:
    ArgBytes() = default;
    ArgBytes(const ArgBytes&) = delete;
    ArgBytes& operator=(const ArgBytes&) = delete;
    ArgBytes(ArgBytes&& o) noexcept : view_(o.view_), copied_(std::move(o.copied_)), is_copy_(o.is_copy_) {}

    std::string_view view() const { return is_copy_ ? copied_.view() : view_; }
    size_t size() const { return view().size(); }
    // True when the bytes were copied (the view then points into this object, not into the argument).
    bool is_copy() const { return is_copy_; }
    void refer(const char* data, size_t len) {
        view_ = {data, len};
        is_copy_ = false;
    }
    void copy(const char* data, size_t len) {
        copied_.assign(data, len);
        is_copy_ = true;
    }

private:
    std::string_view view_;
    ByteBuf copied_;
    bool is_copy_ = false;
};

// value_to_bytes into an ArgBytes: the same rules, types and errors, without a copy for bytes and str.
bool arg_bytes(PyObject* obj, ArgBytes& out);

// A bytes (copied), str (UTF-8 of its content), int or float (UTF-8 of str(obj)) as a byte string.
// bool and every other type fail with TypeError "expected bytes, str, int or float, not {type name}".
// The error is never prefixed with a parameter name.
bool value_to_bytes(PyObject* obj, ByteBuf& out);
// The same, into a std::string that is handed over to the store.
bool value_to_bytes(PyObject* obj, std::string& out);

// An int (not a bool) from 1 to 2^63 - 1, for the time arguments; ValueError "{name} must be a
// positive integer" or "{name} is out of range" otherwise.
bool positive_int_arg(PyObject* obj, const char* name, int64_t& out);

// Sets the Python exception of a store error and returns null.
PyObject* store_error_to_pyerr(StoreError error);

// Iteration over the surplus positional arguments of a fast call, from `cursor` on: each step
// returns the next converted argument, or nothing at the end; a failure is kept in `failed` (the
// pending exception stays set) and also ends the walk. The caller checks `failed` when the step
// reports the end, and then frees whatever it collected.
struct StepState {
    bool failed = false;
};

template <class Buf>
std::optional<Buf> next_arg_as_bytes(const CallArgs& args, Py_ssize_t& cursor, StepState& state);

}  // namespace tolvex::py
