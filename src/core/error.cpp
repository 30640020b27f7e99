/*
 * Maps errno values to IoError kinds and texts, and handles the two fatal paths: a violated
 * invariant prints its text, then throws, while a failed allocation of the store's own structures
 * prints, then aborts.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tolvex {

// Any errno not listed, including 0, maps to Other.
IoErrorKind io_kind_for_errno(int err) {
    switch (err) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case EINTR: return IoErrorKind::Interrupted;
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from_errno(int err) {
    char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    const char* desc = strerror_r(err, buf, sizeof buf);
    std::string text = desc;
    text += " (os error ";
    text += std::to_string(err);
    text += ")";
    return IoError{io_kind_for_errno(err), std::move(text), err};
}

void invariant_failed(std::string_view text) {
    // The precision bounds the print to text.size(), so a view without a terminating NUL prints
    // correctly.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    throw InvariantViolation(std::string(text));
}

void allocation_failed(uint64_t bytes) {
    std::fprintf(stderr, "memory allocation of %llu bytes failed\n", static_cast<unsigned long long>(bytes));
    std::fflush(stderr);
    std::abort();
}

void* allocate_or_abort(uint64_t bytes, uint64_t align) {
    // The nothrow form yields null instead of throwing, so every failure here takes the abort
    // path.
    void* p = ::operator new(bytes, std::align_val_t{align}, std::nothrow);
    if (p == nullptr) allocation_failed(bytes);
    return p;
}

// Align must match the one given to allocate_or_abort.
void free_allocated(void* p, uint64_t align) { ::operator delete(p, std::align_val_t{align}); }

}  // namespace tolvex
