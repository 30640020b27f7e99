#include "core/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvex {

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
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    throw InvariantViolation(std::string(text));
}

}  // namespace tolvex
