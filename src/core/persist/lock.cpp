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
#include "core/sync.hpp"

namespace tolvex {

namespace {

constexpr uint64_t kWaitNs = 2'000'000'000ull;  // in-process wait and directory flock wait
constexpr uint64_t kStepNs = 5'000'000ull;      // sleep between two looks
constexpr int kAttempts = 3;
// Far more than a process id with any white space a writer could put around it. A "LOCK" that goes on
// beyond this (a link to a device that never ends, say) cannot be read to its end, so it is stale.
constexpr size_t kMaxLockFileBytes = 64 << 10;

// locked_dirs: the directories this process holds, each with the descriptor of its "LOCK" file, which
// carries the advisory lock that tells other processes the directory is live, and the directories an
// acquisition of this process is taking, which another acquisition waits for as for a held one. Never
// freed, so that a DirLock destroyed during static destruction still finds it. The mutex does not
// poison: a holder that fails on a violated invariant unwinds through its guard and later users see the
// list as it was left.
struct LockedDir {
    DirKey key;  // the directory's device and inode
    // Held: owned by the entry, taken when the entry becomes held, closed by DirLock's destructor (after
    // it has removed "LOCK") or, in a forked child, by the child handler, which leaves -1 behind so that
    // the child's copy of the DirLock never closes that number (by then maybe another file's) again.
    int fd = -1;
    // Pending: an acquisition is between its in-process wait and its return. `flock_fd` is the number
    // of that acquisition's descriptor of the directory, which may hold (or be polled for) the
    // directory's flock while the mutex is free; the acquisition owns it, the entry only names it, so
    // that a forked child can close its copy (see close_lock_files_in_fork_child).
    bool pending = false;
    int flock_fd = -1;
};

struct LockedDirs {
    Mutex mutex;
    std::vector<LockedDir> dirs;  // guarded by mutex; at most one entry per key, held or pending
};

LockedDirs& locked_dirs() {
    static LockedDirs* r = new LockedDirs;
    return *r;
}

bool registered(const LockedDirs& r, const DirKey& key) {
    return std::any_of(r.dirs.begin(), r.dirs.end(), [&](const LockedDir& d) { return d.key == key; });
}

// The registry mutex, held until destruction except while the in-process wait sleeps and while a
// pending acquisition polls the directory's flock.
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

// The rules of a file system without advisory file locks: true when the content read from fd names a
// live process other than this one. Unreadable, malformed, non-positive, own and vanished ids are
// stale; a process we may not signal (EPERM) still counts as live.
bool content_names_live_process(int fd) {
    std::string bytes;
    char buf[512];
    for (;;) {
        auto n = os::read_some(fd, buf, sizeof buf);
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

// Whether the file open at fd has exactly the permission bits `mode` (no set-id or sticky bit either);
// false when fstat fails.
bool has_mode(int fd, unsigned mode) {
    auto id = os::fd_file_id(fd);
    return id && (id->mode & 07777) == mode;
}

// Removes a "LOCK" judged stale; not-found (someone else removed it first) is no error.
IoResult<void> remove_stale(int dir_fd) {
    if (auto r = os::remove_file_at(dir_fd, kLockFileName); !r && r.error().kind != IoErrorKind::NotFound)
        return std::unexpected(r.error());
    return {};
}

// Whether this acquisition holds the directory's flock (see lock_directory): the steps that judge a
// "LOCK" without holding its exclusive lock may only run under it.
enum class Serial : uint8_t {
    Held,         // we hold the flock
    Unavailable,  // the directory takes no flock here: the protocol runs unserialised, as it always has
    Contended,    // another open file description held it past the deadline (possibly for good)
};

// What judging an existing "LOCK" found.
struct Judged {
    enum What : uint8_t {
        Live,   // someone holds the directory, or the file cannot be judged safely now
        Retry,  // the stale file is gone, or the name no longer names the file judged: create again
        Claim,  // `fd` is the stale file itself, opened for writing and locked by us: reuse it
    };
    What what;
    os::Fd fd;
};

// Removes a stale "LOCK" that we do not hold the exclusive lock of, and retries; only under the
// directory's flock, since nothing else keeps another process from replacing the name between our
// judgement and the removal. Without it (another description held the flock past the wait), the
// file counts as live: refused now, judged again by a later open.
IoResult<Judged> remove_unlocked_stale(int dir_fd, Serial serial) {
    if (serial == Serial::Contended) return Judged{Judged::Live, {}};
    if (auto r = remove_stale(dir_fd); !r) return std::unexpected(r.error());
    return Judged{Judged::Retry, {}};
}

// Judges a "LOCK" that neither open could open, by why. Only a name that no owner can hold a lock
// through is proof of staleness: left in place it would keep the directory shut for good. That is a
// symbolic link (no store makes one, and none is followed: see judge_existing), a path through a
// non-directory, and a socket or a device without a driver; such a name goes, name only. Not found
// means the name went away after our exclusive creation failed: create again. A file we may not open
// is another matter: its owner may be another user, so its lock is out of our sight and the file
// counts as live. Any other failure (no descriptor or memory left, an I/O error) proves nothing either
// way and fails the acquisition with that error, removing nothing.
IoResult<Judged> judge_unopenable(int dir_fd, const IoError& open_error, Serial serial) {
    if (open_error.kind == IoErrorKind::PermissionDenied) return Judged{Judged::Live, {}};
    switch (open_error.os_errno) {
        case ENOENT:
            return Judged{Judged::Retry, {}};
        case ELOOP:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            break;
        default:
            return std::unexpected(open_error);
    }
    return remove_unlocked_stale(dir_fd, serial);
}

// Judges the "LOCK" of the directory open at dir_fd by its advisory lock: held by anyone means live,
// whatever id it names; free means stale, whatever id it names. A stale file is only ever reused or
// removed after this process has taken its lock and found that the name still names that very file:
// between an open and a removal, another process may have replaced a stale file by its own live one,
// whose lock we could not have taken. Where the file system refuses such locks, the content decides as
// it always did.
//
// The name is opened without following a link. No store makes "LOCK" a link, so one there was put by
// someone else and holds no lock of ours; following it would open (and lock, and read) whatever it
// leads to, a device whose open has effects of its own or a file of another program. It fails with
// ELOOP instead, which judges the name as one nobody can open: removed, name only, under the flock.
IoResult<Judged> judge_existing(int dir_fd, Serial serial) {
    // Non-blocking, so that a FIFO put in place of the file opens and reads as empty instead of
    // waiting for a peer with the registry mutex held; regular files are unaffected. A file we may
    // not write still takes a read lock, which conflicts with an owner's write lock just the same.
    bool writable = true;
    auto fd = os::open_file_at(dir_fd, kLockFileName, O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (!fd) {
        writable = false;
        fd = os::open_file_at(dir_fd, kLockFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    }
    if (!fd) return judge_unopenable(dir_fd, fd.error(), serial);
    auto lock = os::try_lock_file(fd->get(), writable);
    if (!lock) return std::unexpected(lock.error());
    if (*lock == os::FileLock::Held) return Judged{Judged::Live, {}};
    if (*lock == os::FileLock::Unsupported) {
        if (serial == Serial::Contended || content_names_live_process(fd->get())) return Judged{Judged::Live, {}};
        if (auto r = remove_stale(dir_fd); !r) return std::unexpected(r.error());
        return Judged{Judged::Retry, {}};
    }

    // Ours now. Does the name still lead to the file we locked?
    auto mine = os::fd_file_id(fd->get());
    if (!mine) return std::unexpected(mine.error());
    auto named = os::file_id_at(dir_fd, kLockFileName, false);
    if (!named) {
        if (named.error().kind == IoErrorKind::NotFound) return Judged{Judged::Retry, {}};
        return std::unexpected(named.error());
    }
    if (mine->links == 0) return Judged{Judged::Retry, {}};
    // A read lock is shared: another process may hold one on this same file and judge it stale as we
    // do, so a removal through it needs the flock. Our write lock excludes every other holder.
    const Serial removal = writable ? Serial::Held : serial;
    if (named->same_file(*mine)) {
        // Only a plain file of ours to write becomes our lock. A FIFO, a directory or a file we may not
        // write cannot; one with other names is someone's data, which rewriting it would destroy.
        // Those go, name only.
        if (writable && named->regular() && mine->links == 1) return Judged{Judged::Claim, std::move(*fd)};
        return remove_unlocked_stale(dir_fd, removal);
    }
    // Another file (or a link) took the name since our open: judged afresh by the next attempt.
    return Judged{Judged::Retry, {}};
}

// An acquisition between its in-process wait and its return: its pending registry entry, which keeps
// every other acquisition of this process on the directory waiting as for a held one, and the
// directory's flock descriptor, which the entry names. Built, committed and destroyed with the registry
// mutex held; destruction closes the flock descriptor and removes the entry unless it was committed.
class PendingDir {
public:
    PendingDir(LockedDirs& reg, const DirKey& key) : reg_(reg), key_(key) {
        reg_.dirs.push_back(LockedDir{.key = key, .pending = true});
    }
    PendingDir(const PendingDir&) = delete;
    PendingDir& operator=(const PendingDir&) = delete;
    ~PendingDir() {
        if (!committed_) std::erase_if(reg_.dirs, [&](const LockedDir& d) { return d.pending && d.key == key_; });
        flock_.reset();
    }

    // The entry becomes the held one, owning lock_file (which holds the advisory lock of "LOCK").
    void commit(os::Fd lock_file) {
        LockedDir& d = entry();
        d.pending = false;
        d.flock_fd = -1;
        d.fd = lock_file.release();
        committed_ = true;
    }

    Serial lock_directory(int dir_fd, uint64_t deadline, RegistryHold& hold);

private:
    LockedDir& entry() {
        for (LockedDir& d : reg_.dirs)
            if (d.pending && d.key == key_) return d;
        // Only this acquisition and a fork child's handler remove a pending entry, and no child
        // carries on an acquisition of its parent.
        invariant_failed("pending directory lock entry missing from the registry");
    }

    LockedDirs& reg_;
    DirKey key_;
    os::Fd flock_;  // the directory's own description, for its flock; named by the entry
    bool committed_ = false;
};

// Serialises the file protocol with other processes: an advisory flock on the directory, through a
// description of its own, polled until the deadline. The file's own exclusive lock already keeps two
// processes from both taking one "LOCK"; this one keeps the steps that judge without it (a file system
// without file locks, a name that cannot be opened, a stale file taken through a read lock) from
// interleaving with another process's creation: reading a freshly created, still empty file as stale,
// or removing a file that a live process created after we judged the previous one.
//
// Any user who may open the directory may hold its flock, for as long as it likes; so a flock held
// past the deadline is not a refusal. The acquisition goes on without it (Contended), taking only the
// steps that its exclusive lock of "LOCK" makes safe, and refusing the others. When the directory
// cannot be opened again or flock is unsupported there, the protocol runs unserialised, as it always
// has (Unavailable).
//
// The first try runs with the registry mutex held. Only when another description holds the flock is
// the mutex let go of while polling, so that the opens, releases and forks of the rest of the process
// do not wait for another process; the pending entry keeps this directory's other acquisitions out
// meanwhile, and names the descriptor, so that a fork in that window leaves no copy of it (which would
// share the flock once taken) in the child. Returns with the mutex held again.
Serial PendingDir::lock_directory(int dir_fd, uint64_t deadline, RegistryHold& hold) {
    auto fd = os::open_file_at(dir_fd, ".", O_RDONLY | O_DIRECTORY);
    if (!fd) return Serial::Unavailable;
    flock_ = std::move(*fd);
    entry().flock_fd = flock_.get();
    auto taken = os::try_lock_exclusive(flock_.get());
    if (!taken) return Serial::Unavailable;
    if (*taken) return Serial::Held;
    hold.unlock();
    Serial serial;
    for (;;) {
        if (os::monotonic_ns() >= deadline) {
            serial = Serial::Contended;
            break;
        }
        os::sleep_for_ns(kStepNs);
        taken = os::try_lock_exclusive(flock_.get());
        if (!taken || *taken) {
            serial = taken ? Serial::Held : Serial::Unavailable;
            break;
        }
    }
    hold.lock();
    return serial;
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
    auto dir_fd = os::open_dir(dir);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    return acquire_at(dir_fd->get());
}

IoResult<DirLock> DirLock::acquire_at(int dir_fd) {
    install_fork_handlers();
    // The directory as this descriptor names it, whatever path led there: the registry key. The
    // duplicate goes to the DirLock, and keeps the inode from being reused while the entry exists.
    auto id = os::fd_file_id(dir_fd);
    if (!id) return std::unexpected(id.error());
    auto own_dir = os::dup_fd(dir_fd);
    if (!own_dir) return std::unexpected(own_dir.error());
    const DirKey key{id->dev, id->ino};

    // Read before the registry mutex is taken: it costs a read of /proc.
    const unsigned mode = lock_file_mode(os::process_umask());

    LockedDirs& reg = locked_dirs();
    RegistryHold hold(reg.mutex);
    const uint64_t deadline = os::monotonic_ns() + kWaitNs;

    // In-process wait: another store of this process holds the directory, or another acquisition is
    // taking it. The mutex is dropped while sleeping so that its owner can release; the entry is
    // looked up again after retaking it.
    while (registered(reg, key)) {
        if (os::monotonic_ns() >= deadline) return std::unexpected(locked_error());
        hold.unlock();
        os::sleep_for_ns(kStepNs);
        hold.lock();
    }

    // From here to the return the directory is pending in the registry; every return, failed or not,
    // destroys `pending` (closing the flock descriptor, removing an uncommitted entry) before `hold`.
    PendingDir pending(reg, key);
    const Serial serial = pending.lock_directory(dir_fd, deadline, hold);

    // Makes fd, holding the advisory lock of "LOCK" (or none where the file system has no such locks),
    // this process's lock: its mode, our id as the whole content, the descriptor into the registry. A
    // failed write closes it, which lets the lock go; the file stays for the next acquisition to judge
    // (stale, being unlocked).
    auto claim = [&](os::Fd fd, bool reused) -> IoResult<DirLock> {
        if (reused) {
            if (auto t = os::ftruncate_fd(fd.get(), 0); !t) return std::unexpected(t.error());
        }
        // A new file was created with its mode, which the umask (one that masks the read bit of a class
        // it lets write, or an unknown one), or a default ACL of the directory in its place, may have
        // narrowed: only then is it widened here. A reused one always gets the mode: one left by an
        // older release may be readable by others, who could hold a read lock on it once we are gone,
        // or shut out the group that shares the directory. Best effort: a reused file is not ours to
        // change when another user owns it, and a file system that refuses the mode leaves a narrower
        // one, which keeps out no one but the group's takeover after a crash.
        if (reused || !has_mode(fd.get(), mode)) (void)os::chmod_fd(fd.get(), mode);
        const std::string text = std::to_string(os::process_id()) + "\n";
        if (auto w = os::write_all(fd.get(), text.data(), text.size()); !w) return std::unexpected(w.error());
        pending.commit(std::move(fd));
        return DirLock(key, std::move(*own_dir));
    };

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Created with its final mode, so that a crash right after the create leaves no file narrower
        // than the users who may write the store's files: one only its creator could open would keep a
        // group sharing the directory out for good. Those users may open it at once, as they may a
        // stale one; its lock decides between us as between any two openers.
        auto created =
            os::open_file_at(dir_fd, kLockFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (created) {
            // Locked before anything is written: until then another process judging the new, empty
            // file could take it as stale. If one already has, the file is that process's now.
            auto taken = os::try_lock_file(created->get(), true);
            if (!taken) return std::unexpected(taken.error());
            if (*taken == os::FileLock::Held) return std::unexpected(locked_error());
            // Without file locks only the flock keeps another process from judging the new file
            // before our id is in it; without the flock, the empty file is left for a later open.
            if (*taken == os::FileLock::Unsupported && serial == Serial::Contended)
                return std::unexpected(locked_error());
            return claim(std::move(*created), false);
        }
        if (created.error().kind != IoErrorKind::AlreadyExists) return std::unexpected(created.error());
        auto judged = judge_existing(dir_fd, serial);
        if (!judged) return std::unexpected(judged.error());
        if (judged->what == Judged::Live) return std::unexpected(locked_error());
        if (judged->what == Judged::Claim) return claim(std::move(judged->fd), true);
    }
    return std::unexpected(locked_error());
}

DirLock::DirLock(DirKey key, os::Fd dir_fd)
    : key_(key), owner_pid_(os::process_id()), dir_fd_(std::move(dir_fd)) {}

DirLock::DirLock(DirLock&& o) noexcept
    : key_(o.key_), owner_pid_(o.owner_pid_), dir_fd_(std::move(o.dir_fd_)), held_(std::exchange(o.held_, false)) {}

namespace {
// Removes `name` (relative to dir_fd) only while it still names the file whose descriptor is `ours`: dir_fd
// is the locked directory as it was resolved when it was opened, not whatever the caller's spelling leads
// to now (another working directory, a re-pointed link), and a file someone put in place of ours is never
// removed. Nobody else removes our file while we hold its advisory lock (an acquisition judges it live), so
// the name cannot change hands between the look and the removal but by a hand outside the protocol.
void remove_own_lock_file(int dir_fd, const std::string& name, int ours) {
    auto mine = os::fd_file_id(ours);
    auto named = os::file_id_at(dir_fd, name, false);
    if (!mine || !named || !named->same_file(*mine)) return;
    (void)os::remove_file_at(dir_fd, name);
}
}  // namespace

DirLock::~DirLock() {
    if (!held_) return;
    LockedDirs& reg = locked_dirs();
    MutexGuard guard(reg.mutex);
    std::erase_if(reg.dirs, [&](LockedDir& d) {
        if (d.pending || d.key != key_) return false;
        os::Fd owned(std::exchange(d.fd, -1));  // closed here: the advisory lock goes with it
        // A child of fork() inherits a copy of this lock (its copy of the descriptor already
        // closed); the "LOCK" file still names the parent, which goes on holding the directory. The
        // owner removes the name while it still holds the advisory lock: a process that opened the
        // file before sees it held, one that takes it after the close finds the name gone or naming
        // another file, and neither reuses nor removes anything.
        if (owned.valid() && os::process_id() == owner_pid_)
            remove_own_lock_file(dir_fd_.get(), std::string(kLockFileName), owned.get());
        return true;
    });
}

void close_lock_files_in_fork_child() {
    std::vector<LockedDir>& dirs = locked_dirs().dirs;
    for (LockedDir& d : dirs) {
        os::Fd inherited(std::exchange(d.fd, -1));
        os::Fd polled(std::exchange(d.flock_fd, -1));
    }
    // No thread of the child carries on an acquisition of the parent.
    std::erase_if(dirs, [](const LockedDir& d) { return d.pending; });
}

unsigned lock_file_mode(std::optional<unsigned> umask) {
    if (!umask) return kLockFileOwnerOnlyMode;
    const unsigned granted = 0666u & ~*umask;
    unsigned mode = 0;
    for (const unsigned write : {0200u, 0020u, 0002u})  // owner, group, others
        if ((granted & write) != 0) mode |= write | (write << 1);
    return mode;
}

}  // namespace tolvex
