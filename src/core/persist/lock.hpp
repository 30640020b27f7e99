// DirLock: one store at a time per persistence directory.
//
// Two levels of exclusion:
//   - between processes, a file "LOCK" inside the directory, holding the owner's process id as
//     "{pid}\n", and an open file description lock (fcntl F_OFD_SETLK, a write lock over the whole
//     file) on it, held for as long as the DirLock lives through the descriptor of the file, which the
//     registry entry keeps open. The lock, not the id, tells whether an existing "LOCK" is live: held
//     by anyone means live, free means stale, whatever id the file names, so an owner in another PID
//     namespace (where its id means nothing here) stays live, and a file left by a crash stays stale
//     when its id has since gone to an unrelated program. A stale file is reused (truncated, our id
//     written, its descriptor and lock kept) or removed only after this process has taken its lock and
//     checked that the name still names that same file; see `judge_existing` in lock.cpp. Where the
//     file system refuses such locks, the id decides as before (`lock_content_pid`, then own id and
//     kill(pid, 0)). A "LOCK" this process may not open at all (another user's) keeps its lock out
//     of sight, so it counts as live, whatever the file system; only a name nobody can open (a
//     socket, or a symbolic link, which no store makes and none follows) is removed unjudged.
//     "LOCK" may be opened by exactly the users who may write the store's files: for each of owner,
//     group and others, read and write where the umask lets a new file (0666) be written, nothing
//     otherwise (umask 022: 0600; 002: 0660; 000: 0666; see `lock_file_mode`). A user who may only
//     read the files cannot open it, so cannot hold a read lock on it that would keep the owner out
//     once the file is stale; one who may write them (a group sharing the directory) can, so takes the
//     directory over after its owner crashed. It is created with that mode, so that no moment (a
//     crash right after the create) leaves it narrower, and widened once locked only where the umask
//     narrowed the create; a reused stale one is given that same mode, never a wider one.
//   - between stores of one process, the process-wide registry `locked_dirs` of directories, keyed by
//     device and inode, so that every spelling of one directory (relative, trailing separator,
//     symbolic link) maps to one entry. An entry is held (a DirLock exists) or pending (an
//     acquisition is under way); a second acquisition in the same process waits in 5 ms steps for up
//     to 2 s for either to go away and never reads the "LOCK" file meanwhile.
//
// The directory is resolved once, by the caller, into the descriptor the acquisition works through:
// the key, the flock and "LOCK" all belong to the directory that descriptor names.
//
// The registry mutex is held across the whole file protocol, so within one process only one thread
// at a time works on any "LOCK" file. Between processes, the protocol additionally runs under an
// advisory flock on the directory itself (taken without blocking, polled up to the same deadline),
// which also serialises the fallback rules of a file system without file description locks. Any user
// who may open the directory may hold that flock, so one held past the deadline does not refuse the
// acquisition: it goes on with only the steps its exclusive lock of "LOCK" makes safe (see
// `lock_directory` in lock.cpp). The poll for a flock held elsewhere, the one wait of an acquisition
// that another process decides, runs with the registry mutex free, so that the opens and releases of
// other directories and the fork handlers never wait for another process; the pending entry keeps
// this directory's other acquisitions out meanwhile, and names the polled descriptor for the fork
// child handler. The mutex is taken again for the file protocol, which never waits for another process.
//
// The descriptors across fork and exec: they are opened close-on-exec, so no program exec'd by this
// process (or by a child of it) holds the directory. A forked child shares the open file descriptions
// and with them the locks: a "LOCK" descriptor's would outlive the parent for as long as the child
// lives, and a pending acquisition's flock descriptor, once the parent takes the flock through it,
// would keep the flock after the parent let go. So the fork child handler (core/fork.hpp) closes the
// child's copies at once and drops the pending entries, whose acquisitions no thread of the child
// carries on (`close_lock_files_in_fork_child`); the child's copy of a DirLock then neither closes
// that number again nor removes "LOCK".
//
// Lock order: a holder of a store's `dir_lock` mutex may destroy a DirLock (which takes the registry
// mutex); the registry mutex is never held while taking any other lock, except by the fork handlers
// (core/fork.hpp), which take it first of all so that no child inherits it held, and never across a
// wait for another process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/os.hpp"

namespace tolvex {

class Mutex;

// A locked directory's key in the process-wide registry: its device and inode, read from the
// descriptor it was opened through, so that every path that leads to one directory (relative,
// trailing separator, symbolic link) maps to one entry. The DirLock keeps a descriptor of the
// directory, so the inode cannot go to another directory while the entry exists.
struct DirKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const DirKey&) const = default;
};

class DirLock {
public:
    // Takes the lock of the directory open at dir_fd, which the caller has resolved once: the registry
    // entry, the directory's flock and every step on "LOCK" (creation, judging, locking and, at
    // release, removal) go through that descriptor, never through a path, so a path that changes
    // meanwhile (a re-pointed link, a chdir) cannot split the lock from the files the caller then
    // reaches through the same descriptor. The caller's descriptor is not kept: the lock holds a
    // duplicate.
    //
    // Fails with would-block "data directory is locked by another live process" when another store of
    // this process holds it (or another acquisition is taking it) for more than about 2 s, or at once
    // when another process holds the advisory lock of "LOCK" (or, where the file system has no such
    // locks, when "LOCK" names a live process) or when "LOCK" exists and may not be opened by this
    // process; with the OS error of creation, opening an existing "LOCK" (other than for want of
    // permission or because nobody can open it), locking, removal or writing otherwise. Waits up to
    // about 2 s for a flock of the directory held by another process, without holding the registry.
    static IoResult<DirLock> acquire_at(int dir_fd);
    // Opens `dir` (an existing directory, as the caller spells it) once and takes its lock as
    // acquire_at does; a path that cannot be opened as a directory fails with that OS error.
    static IoResult<DirLock> acquire(std::string_view dir);

    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    // A moved-from lock holds nothing and releases nothing.
    DirLock(DirLock&& o) noexcept;
    DirLock& operator=(DirLock&&) = delete;
    // Releases, when this is the process that took the lock: removes "LOCK" from the locked directory
    // (through the descriptor, wherever the directory has been moved or however its paths lead
    // elsewhere since), but only while that name still names the locked file (same device and inode
    // as its descriptor; errors ignored, content not checked), then closes the descriptor (which lets
    // the advisory lock go) and removes the registry entry. Never fails.
    ~DirLock();

    const DirKey& key() const { return key_; }

private:
    DirLock(DirKey key, os::Fd dir_fd);

    DirKey key_;
    int owner_pid_;  // the process that took the lock; only it removes "LOCK"
    os::Fd dir_fd_;  // the locked directory; release removes "LOCK" through it
    bool held_ = true;
};

// The process id that the content of a "LOCK" file names: its bytes must be UTF-8 which, trimmed of
// Unicode white space at both ends, is an unsigned 32-bit decimal (an optional '+', then digits) that
// is positive as a signed 32-bit id. Absent when the content alone makes the file stale; where the
// file system has no advisory file locks, the acquisition then also treats its own id and a vanished
// process as stale (with such locks, the content does not decide).
std::optional<int32_t> lock_content_pid(std::string_view content);

// The mutex of the process-wide registry of locked directories, for the fork handlers only: while it
// is held no acquisition is in its file protocol (which holds it throughout), so a fork then does not
// copy it held, and every "LOCK" descriptor of the process, and every directory descriptor that holds
// or is polled for a directory's flock, is named in the registry.
Mutex& locked_dirs_mutex();
// For the fork child handler only, with the registry mutex still held by the fork: closes the child's
// copies of the "LOCK" descriptors and of the pending acquisitions' flock descriptors, so that only the
// parent holds its directories' advisory locks and flocks, and drops the pending entries.
void close_lock_files_in_fork_child();

// The mode "LOCK" is created with and keeps, under the process umask `umask`: for each of owner, group
// and others, read and write when 0666 & ~umask has its write bit, nothing otherwise; 0600 when the
// umask is unknown.
unsigned lock_file_mode(std::optional<unsigned> umask);

inline constexpr std::string_view kLockFileName = "LOCK";
// The mode of "LOCK" when the umask cannot be read: its owner's alone.
inline constexpr unsigned kLockFileOwnerOnlyMode = 0600;
inline constexpr std::string_view kDirLockedMessage = "data directory is locked by another live process";

}  // namespace tolvex
