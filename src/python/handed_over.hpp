// The arguments a call hands over to the store as owned strings (the elements of a push, the members
// of an sadd, the value of an hset), and when their bytes are copied.
//
// A short argument is copied when it is converted, with the interpreter lock held, as value_to_bytes
// copies it. A large one (past kHeldValueBytes) is only read in place (ArgBytes) then, and copied into
// its string by fill(), with the lock let go: the copy takes as long as the rest of the call. Its
// bytes may be read without the lock because the caller keeps the argument alive for the whole call
// and they never change: they are a bytes object's own buffer (a bytes object, of a subclass too, is
// immutable) or a str's UTF-8 form, which the interpreter keeps with the string, unchanged, for its
// life; an int's or a float's text is the ArgBytes' own copy. arg_bytes takes no other kind of object
// (no bytearray or other buffer whose bytes could change meanwhile).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "python/convert.hpp"
#include "python/short_call.hpp"

namespace tolvex::py {

class HandedOver {
public:
    HandedOver() = default;
    HandedOver(const HandedOver&) = delete;
    HandedOver& operator=(const HandedOver&) = delete;

    // Converts arg into out (arg_bytes' rules and errors: false with the exception set). A large
    // argument leaves out empty until fill(); out must stay where it is until then.
    bool convert(PyObject* arg, std::string& out) {
        ArgBytes read;
        if (!arg_bytes(arg, read)) return false;
        bytes_ += read.size();
        if (read.size() <= kHeldValueBytes) [[likely]] {
            out.assign(read.view());
        } else {
            late_.push_back({&out, std::move(read)});
        }
        return true;
    }
    // The length of every argument converted, large ones included.
    size_t bytes() const { return bytes_; }
    // Inside the call's HeldCall, before the strings are handed over: lets the interpreter lock go if
    // an argument is large (so does any call whose arguments pass kHeldValueBytes together, from the
    // start) and copies each large one into its string. A failed allocation throws std::bad_alloc.
    void fill(HeldCall& call) {
        if (late_.empty()) [[likely]]
            return;
        call.release();
        for (Late& l : late_) l.out->assign(l.read.view());
    }

private:
    struct Late {
        std::string* out;
        ArgBytes read;
    };
    std::vector<Late> late_;
    size_t bytes_ = 0;
};

}  // namespace tolvex::py
