// Error values shared by every layer of the native core.
//
// Store operations return std::expected<T, StoreError>; file and socket work returns
// std::expected<T, IoError>. A violated internal invariant is not an error value: `invariant_failed`
// prints its text to standard error and throws `InvariantViolation`, which every thread entry and the
// Python boundary catch.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace tolvex {

enum class StoreError : uint8_t {
    WrongType = 0,
    OutOfMemory = 1,
    NotInteger = 2,
    Overflow = 3,
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

enum class IoErrorKind : uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    Interrupted,
    Other,
};

// An I/O failure: its kind and the text shown to users. OS errors read "{description} (os error {n})"
// and keep the number in `os_errno` (0 for the system's own errors).
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    int os_errno = 0;

    static IoError from_errno(int err);
    static IoError own(IoErrorKind kind, std::string message) { return IoError{kind, std::move(message), 0}; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

IoErrorKind io_kind_for_errno(int err);

// Thrown for a violated internal invariant. Its text was already printed to standard error.
class InvariantViolation : public std::exception {
public:
    explicit InvariantViolation(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

[[noreturn]] void invariant_failed(std::string_view text);

// Allocation failures come in two kinds. A buffer whose size comes from a caller's key, value or
// elements throws std::bad_alloc before anything is changed, and the caller's boundary reports it (the
// Python binding raises MemoryError). The store's own structures (tables, ring buffers) have no way
// back from a half-done change: they print "memory allocation of {n} bytes failed" and abort.
[[noreturn]] void allocation_failed(uint64_t bytes);
// Storage for the store's own structures: aligned to `align`, never null (aborts on failure).
void* allocate_or_abort(uint64_t bytes, uint64_t align);
void free_allocated(void* p, uint64_t align);

}  // namespace tolvex
