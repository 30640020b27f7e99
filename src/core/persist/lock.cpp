#include "core/persist/lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fork.hpp"
#include "core/os.hpp"
#include "core/persist/segments.hpp"
#include "core/sync.hpp"

namespace tolvex {

namespace {

constexpr uint64_t kWaitNs = 2'000'000'000ull;  // in-process wait and directory flock wait
constexpr uint64_t kStepNs = 5'000'000ull;      // sleep between two looks
constexpr int kAttempts = 3;
// Far more than a process id with any white space a writer could put around it. A "LOCK" that goes on
// beyond this (a link to a device that never ends, say) cannot be read to its end, so it is stale.
constexpr size_t kMaxLockFileBytes = 64 << 10;

// locked_dirs: canonical paths of the directories this process holds. Never freed, so that a DirLock
// destroyed during static destruction still finds it. The mutex does not poison: a holder that fails
// on a violated invariant unwinds through its guard and later users see the list as it was left.
struct LockedDirs {
    Mutex mutex;
    std::vector<std::string> dirs;  // guarded by mutex
};

LockedDirs& locked_dirs() {
    static LockedDirs* r = new LockedDirs;
    return *r;
}

bool registered(const LockedDirs& r, const std::string& dir) {
    return std::find(r.dirs.begin(), r.dirs.end(), dir) != r.dirs.end();
}

// The registry mutex, held until destruction except while the in-process wait sleeps.
class RegistryHold {
public:
    explicit RegistryHold(Mutex& m) : m_(m) { m_.lock(); }
    RegistryHold(const RegistryHold&) = delete;
    RegistryHold& operator=(const RegistryHold&) = delete;
    ~RegistryHold() {
        if (held_) m_.unlock();
    }
    void unlock() {
        m_.unlock();
        held_ = false;
    }
    void lock() {
        m_.lock();
        held_ = true;
    }

private:
    Mutex& m_;
    bool held_ = true;
};

IoError locked_error() { return IoError::own(IoErrorKind::WouldBlock, std::string(kDirLockedMessage)); }

// ---- judging an existing "LOCK" file

// Decodes the UTF-8 sequence at s[i]; returns its length and sets *cp, or 0 when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t len;
    uint32_t v;
    uint32_t min;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, v = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, v = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, v = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3f);
    }
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return len;
}

// The Unicode White_Space property.
bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Valid UTF-8 trimmed of white space at both ends; false when the bytes are not UTF-8.
bool trimmed_text(std::string_view bytes, std::string_view* out) {
    // Code point boundaries of the whole text: first non-space start and end of the last non-space.
    size_t first = bytes.size();
    size_t last_end = 0;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t n = decode_utf8(bytes, i, &cp);
        if (n == 0) return false;
        if (!is_white_space(cp)) {
            if (first == bytes.size()) first = i;
            last_end = i + n;
        }
        i += n;
    }
    *out = first == bytes.size() ? std::string_view{} : bytes.substr(first, last_end - first);
    return true;
}

// An unsigned 32-bit decimal: an optional '+', then one or more ASCII digits, at most 4294967295.
bool parse_u32(std::string_view t, uint32_t* out) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > 0xffffffffull) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// True when the file names a live process other than this one. Unreadable, malformed, non-positive,
// own and vanished ids are stale; a process we may not signal (EPERM) still counts as live.
bool lock_file_is_live(const std::string& lock_path) {
    // Non-blocking, so that a FIFO put in place of the file reads as empty (stale) instead of waiting
    // for a writer with the registry mutex held; regular files are unaffected.
    auto fd = os::open_file(lock_path, O_RDONLY | O_NONBLOCK);
    if (!fd) return false;
    std::string bytes;
    char buf[512];
    for (;;) {
        auto n = os::read_some(fd->get(), buf, sizeof buf);
        if (!n) return false;
        if (*n == 0) break;
        bytes.append(buf, *n);
        if (bytes.size() > kMaxLockFileBytes) return false;
    }
    const std::optional<int32_t> pid = lock_content_pid(bytes);
    if (!pid) return false;
    if (*pid == os::process_id()) return false;
    const int err = os::probe_process(*pid);
    return err != ESRCH;
}

// Serialises the file protocol with other processes: an advisory flock on the directory, polled
// until the deadline. Without it, a process could read our freshly created and still empty "LOCK" as
// stale, or remove a file that a live process created after we judged the previous one stale. When
// the directory cannot be opened or flock is unsupported there, the protocol runs unserialised.
IoResult<os::Fd> lock_directory(const std::string& canonical, uint64_t deadline) {
    auto fd = os::open_file(canonical, O_RDONLY | O_DIRECTORY);
    if (!fd) return os::Fd{};
    for (;;) {
        auto taken = os::try_lock_exclusive(fd->get());
        if (!taken) return os::Fd{};
        if (*taken) return std::move(*fd);
        if (os::monotonic_ns() >= deadline) return std::unexpected(locked_error());
        os::sleep_for_ns(kStepNs);
    }
}

}  // namespace

Mutex& locked_dirs_mutex() { return locked_dirs().mutex; }

std::optional<int32_t> lock_content_pid(std::string_view content) {
    std::string_view text;
    if (!trimmed_text(content, &text)) return std::nullopt;
    uint32_t number;
    if (!parse_u32(text, &number)) return std::nullopt;
    const auto pid = static_cast<int32_t>(number);
    if (pid <= 0) return std::nullopt;
    return pid;
}

IoResult<DirLock> DirLock::acquire(std::string_view dir) {
    install_fork_handlers();
    auto canonical = os::real_path(dir);
    if (!canonical) return std::unexpected(canonical.error());
    std::string lock_path = join_path(dir, kLockFileName);

    LockedDirs& reg = locked_dirs();
    RegistryHold hold(reg.mutex);
    const uint64_t deadline = os::monotonic_ns() + kWaitNs;

    // In-process wait: another store of this process holds the directory. The mutex is dropped while
    // sleeping so that its owner can release; the entry is looked up again after retaking it.
    while (registered(reg, *canonical)) {
        if (os::monotonic_ns() >= deadline) return std::unexpected(locked_error());
        hold.unlock();
        os::sleep_for_ns(kStepNs);
        hold.lock();
    }

    auto dir_fd = lock_directory(*canonical, deadline);
    if (!dir_fd) return std::unexpected(dir_fd.error());

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto created = os::open_file(lock_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (created) {
            const std::string text = std::to_string(os::process_id()) + "\n";
            // A failed write leaves the file behind; the next acquisition judges it (empty: stale).
            if (auto w = os::write_all(created->get(), text.data(), text.size()); !w)
                return std::unexpected(w.error());
            reg.dirs.push_back(*canonical);
            created->reset();
            return DirLock(std::move(lock_path), std::move(*canonical));
        }
        if (created.error().kind != IoErrorKind::AlreadyExists) return std::unexpected(created.error());
        if (lock_file_is_live(lock_path)) return std::unexpected(locked_error());
        if (auto r = os::remove_file(lock_path); !r && r.error().kind != IoErrorKind::NotFound)
            return std::unexpected(r.error());
    }
    return std::unexpected(locked_error());
}

DirLock::DirLock(std::string lock_path, std::string dir)
    : lock_path_(std::move(lock_path)), dir_(std::move(dir)), owner_pid_(os::process_id()) {}

DirLock::DirLock(DirLock&& o) noexcept
    : lock_path_(std::move(o.lock_path_)), dir_(std::move(o.dir_)), owner_pid_(o.owner_pid_),
      held_(std::exchange(o.held_, false)) {}

DirLock::~DirLock() {
    if (!held_) return;
    // A child of fork() inherits a copy of this lock; the "LOCK" file still names the parent, which
    // goes on holding the directory.
    if (os::process_id() == owner_pid_) (void)os::remove_file(lock_path_);
    LockedDirs& reg = locked_dirs();
    MutexGuard guard(reg.mutex);
    std::erase(reg.dirs, dir_);
}

}  // namespace tolvex
