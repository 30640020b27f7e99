// The one layer that talks to the operating system. Everything else calls these helpers, so that
// EINTR retries, close-on-exec, NUL-byte refusal and errno-to-IoError mapping live in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

#include "core/error.hpp"

namespace tolvex::os {

// Owns one file descriptor; closes it on destruction. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);
    // Closes now and reports the result (the destructor ignores it).
    IoResult<void> close();

private:
    int fd_ = -1;
};

// The error of a path that holds a NUL byte.
IoError nul_in_path_error();
// Refuses paths containing a NUL byte; the result is the path as a C string.
IoResult<std::string> c_path(std::string_view path);

// open(2) with O_CLOEXEC added, retried on EINTR.
IoResult<Fd> open_file(std::string_view path, int flags, unsigned mode = 0644);
// Writes every byte; a write of 0 bytes is WriteZero "failed to write whole buffer".
IoResult<void> write_all(int fd, const void* data, size_t len);
// The most buffers one writev(2) takes (IOV_MAX).
inline constexpr size_t kMaxIovecs = 1024;
// Writes every byte of the `count` buffers of iov in their order, with one writev(2) for each
// kMaxIovecs of them, again from where a short write stopped. The entries of iov are used up: the
// call advances them past what it wrote. Errors as write_all's: EINTR is retried, a call that writes
// 0 bytes is WriteZero "failed to write whole buffer", and any other failure is that OS error. The
// buffers together must not exceed SSIZE_MAX bytes.
IoResult<void> writev_all(int fd, iovec* iov, size_t count);
// One read(2), retried on EINTR; 0 at end of file.
IoResult<size_t> read_some(int fd, void* data, size_t len);
// Reads until len bytes or end of file; returns the number read.
IoResult<size_t> read_full(int fd, void* data, size_t len);
// A second descriptor of the same open file, close-on-exec: it shares the file offset, the flags and
// the write-error state of fd (a sync through either reports an error once, to whichever asks first).
IoResult<Fd> dup_fd(int fd);
IoResult<void> fdatasync_fd(int fd);
IoResult<void> fsync_fd(int fd);
IoResult<void> ftruncate_fd(int fd, uint64_t len);
// fchmod(2): the permission bits of the file open at fd.
IoResult<void> chmod_fd(int fd, unsigned mode);
IoResult<uint64_t> file_size(int fd);
// Starts writing back the dirty pages of [offset, offset + len) without waiting for them, so that a
// later fsync has less left to wait for. Only a hint: failures are ignored (the fsync reports them).
void start_writeback(int fd, uint64_t offset, uint64_t len);

// Milliseconds since the Unix epoch from the realtime clock; 0 before 1970.
uint64_t realtime_ms();
// Monotonic nanoseconds, for intervals only.
uint64_t monotonic_ns();
void sleep_for_ns(uint64_t ns);

// Fills buf from the OS entropy source; false when none is available.
bool fill_random(void* buf, size_t len);

// The number of CPUs this process may run on (its affinity mask); at least 1.
unsigned available_cpus();

// The soft limit on open descriptors (RLIMIT_NOFILE): one more than the highest descriptor number
// the process may open. Read afresh on every call, since the process may change it at any time;
// UINT64_MAX when there is no limit or it cannot be read.
uint64_t open_files_limit();

// Names a thread, or the calling one (the OS keeps 15 bytes; a longer name is cut).
void set_thread_name(pthread_t thread, const char* name);
void set_thread_name(const char* name);
// Starts a detached thread with a stack of stack_bytes that runs entry(arg). False when the thread
// could not be created: entry then never runs and arg stays the caller's to free.
bool spawn_detached_thread(size_t stack_bytes, void* (*entry)(void*), void* arg);

// futex(2) on a 32-bit word: wait while *addr == expected; wake up to n waiters.
void futex_wait(const void* addr, uint32_t expected);
void futex_wake(const void* addr, int n);

// Gives the whole pages inside [data, data + len) back to the system (madvise MADV_DONTNEED): they read
// as zero afterwards and take memory again only when written. For a large heap block just before it is
// freed: the C allocator keeps a freed block resident in the free space of the heap it came from unless
// it mapped the block on its own, and only blocks above a threshold are mapped so; the threshold rises
// (up to 32 MiB) with every such block freed, and the allocator's trim does not reach the free top of a
// thread's heap. Only for private memory whose bytes are no longer needed. A failure is ignored: the
// pages then stay until reused.
void discard_pages(void* data, size_t len);
// A heap block of more than this many bytes is large: a large buffer of the server's threads gives its
// pages back with discard_pages when it is freed. Below it, reusing a freed block's warm pages is worth
// more than the memory that stays (a few such blocks per thread heap at most); above it, the pages are
// faulted in again at the next use (measured: about 1.5 us a 4 KiB page).
inline constexpr size_t kLargeBlockBytes = size_t{1} << 20;

// ---- paths and processes (directory lock, snapshot metadata)

// realpath(3): the absolute form of an existing path with every symbolic link resolved.
IoResult<std::string> real_path(std::string_view path);
// unlink(2).
IoResult<void> remove_file(std::string_view path);
// rename(2): replaces `to` when it exists.
IoResult<void> rename_file(std::string_view from, std::string_view to);
// Creates the directory and every missing parent, each with mode 0777 before the umask. A level that
// already exists as a directory is fine; any other failure is returned. An empty path succeeds. Each
// level this call creates is made durable in its parent: the parent is synced right after the level
// is made, and a failed sync is returned (the level stays). Levels that existed are not synced. A
// parent that may not be opened for reading (a drop box of mode 0333) is not synced: the level made
// in it is not yet durable there, and the call goes on with the next level.
IoResult<void> create_dir_all(std::string_view path);
// The names of every entry of a directory except "." and "..", in the order readdir yields them.
IoResult<std::vector<std::string>> list_dir(std::string_view path);
// Opens a directory read-only, fsyncs it (retried on EINTR) and closes it.
IoResult<void> sync_dir(std::string_view path);
// stat(2): the size of the file a path names (symbolic links followed).
IoResult<uint64_t> path_file_size(std::string_view path);
// Which file a descriptor or a path names, and what it is.
struct FileId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t links = 0;  // 0 once the file has no name left
    unsigned mode = 0;   // st_mode: type and permission bits
    unsigned uid = 0;    // the owner
    bool same_file(const FileId& o) const { return dev == o.dev && ino == o.ino; }
    bool regular() const;
    bool symlink() const;
};
// Why a regular file is not one the store may write to, as words that follow its name: "is owned by
// another user" (not the effective user's), or "has {n} names" (a hard link made to it or to some
// other file, whose other names someone else reads). Empty for a file of the store's own: owned by the
// effective user, with that one name. The kind of file is the caller's to judge.
std::string why_not_own(const FileId& id);
// fstat(2).
IoResult<FileId> fd_file_id(int fd);
// stat(2), or lstat(2) (the link itself) when follow_links is false.
IoResult<FileId> path_file_id(std::string_view path, bool follow_links);
// The calling process's id.
int process_id();
// The process's file mode creation mask, read from the "Umask:" line of /proc/self/status, which
// (unlike umask(2)) leaves it unchanged, so no file another thread creates meanwhile gets a wrong mode.
// Absent when that file cannot be read or has no such line (a kernel before 4.7, no /proc).
std::optional<unsigned> process_umask();
// kill(pid, 0): 0 when the process exists and may be signalled, otherwise the errno (ESRCH, EPERM, ...).
int probe_process(int pid);
// flock(2) exclusive without blocking, retried on EINTR: true when taken, false when another open file
// description holds it. Released when the descriptor is closed.
IoResult<bool> try_lock_exclusive(int fd);
// An open file description lock (fcntl F_OFD_SETLK) over the whole file, without blocking: a write
// lock when exclusive (fd must be open for writing), a read lock otherwise (fd open for reading). It
// belongs to the open file description, not to the process: every descriptor that shares it (dup, a
// fork's copy) shares the lock, which goes with the last of them to be closed; close-on-exec copies
// go at exec. Two descriptions conflict even within one process.
enum class FileLock : uint8_t {
    Taken,        // this description now holds it
    Held,         // another description holds a conflicting lock
    Unsupported,  // the file system (or kernel) refuses such locks: EINVAL, ENOLCK, EOPNOTSUPP, ENOSYS
};
IoResult<FileLock> try_lock_file(int fd, bool exclusive);

// ---- files of one directory, through a descriptor of it (the *at calls)
//
// A store resolves its directory once, when it opens it, and reaches every file in it through the
// descriptor it then holds: a later chdir, a symbolic link re-pointed or the directory renamed does
// not move its files. `name` is relative to the directory; AT_FDCWD as `dir_fd` makes these the plain
// path calls.

// Opens a directory read-only (O_DIRECTORY, close-on-exec): the descriptor the *at calls take, which
// fsync_fd syncs.
IoResult<Fd> open_dir(std::string_view path);
// openat(2) with O_CLOEXEC added, retried on EINTR.
IoResult<Fd> open_file_at(int dir_fd, std::string_view name, int flags, unsigned mode = 0644);
// open_file_at for a file of the store's directory, where whoever may write the directory can put
// anything at `name`: the open never waits and only a regular file is let through. Symbolic links are
// followed unless flags hold O_NOFOLLOW; the store opens its files through the two calls below, which
// never follow one. O_NONBLOCK (and O_NOCTTY) is added for the open itself, which then returns at once
// where a FIFO would wait for its other end or a device for its line, and cleared again on the
// descriptor returned unless the caller asked for it. Anything but a regular file fails with a text
// that names the file and what it is ("{name} is a FIFO, not a regular file"; a directory, a socket, a
// character or block device likewise; "{name} is not a regular file" when the kind is unknown), whether
// the open refused it (os_errno then keeps the OS's number: EISDIR, ENXIO, ENODEV) or fstat on the
// descriptor found it (os_errno 0). The decision is always the open's or the descriptor's; only the
// wording of a refused open looks the name up again. Other failures read as open_file_at's.
IoResult<Fd> open_regular_file_at(int dir_fd, std::string_view name, int flags, unsigned mode = 0);
// open_regular_file_at read-only, for a file of the store's directory that it reads (the snapshot, a
// segment): O_NOFOLLOW is added, so a symbolic link at `name` is never followed, whatever it leads
// to: the store never makes one in its directory, and one planted there would have it read a file it
// never wrote, or open a device (which may act on being opened). Such a link fails with ELOOP and the
// text "{name} is a symbolic link, which the store does not read through (os error 40)". Other
// failures read as open_regular_file_at's.
IoResult<Fd> open_stored_file_at(int dir_fd, std::string_view name);
// open_regular_file_at for a file the store creates, truncates or appends to: O_NOFOLLOW is added, so
// a symbolic link at `name` (put there by anyone who may write the directory) is never written
// through. Such a link fails with ELOOP, and a name that O_EXCL finds taken with EEXIST; both texts
// name the file ("{name} is a symbolic link, which the store does not write through (os error 40)",
// "{name} already exists (os error 17)"). Other failures read as open_regular_file_at's. The file is
// taken as it is found otherwise: a caller that must write only into a file of its own judges the
// descriptor (fd_file_id, why_not_own).
IoResult<Fd> open_own_file_at(int dir_fd, std::string_view name, int flags, unsigned mode);
// open_own_file_at for a file the store fills from empty and that must be its own alone: created with
// O_CREAT | O_EXCL. A file already at `name` is taken back only when it is what this call leaves when
// its caller fails right after it: a regular file, empty, with that one name, owned by the effective
// user. Anything else fails with a text that names the file: a link or something not a regular file as
// open_own_file_at, otherwise "{name} already exists and is owned by another user", "... and has {n}
// names" (a hard link made to some other file) or "... and is not empty" (kind AlreadyExists, os_errno
// EEXIST). Nothing found there is changed.
IoResult<Fd> create_own_file_at(int dir_fd, std::string_view name, int flags, unsigned mode);
// remove_file_at for a name the store owns in the directory: a directory there fails with a text
// that names it ("{name} is a directory, not a regular file", os_errno EISDIR).
IoResult<void> remove_own_file_at(int dir_fd, std::string_view name);
// unlinkat(2) of a file.
IoResult<void> remove_file_at(int dir_fd, std::string_view name);
// After an unlinkat of `name` failed with EPERM: whether the sticky bit of the directory refused it,
// which lets only the owner of an entry or of the directory remove the entry: the directory has the
// bit, and neither it nor the entry at `name` (a link not followed) belongs to the effective user.
// False when either cannot be looked at.
bool kept_by_sticky_bit(int dir_fd, std::string_view name);
// renameat(2) within one directory: replaces `to` when it exists.
IoResult<void> rename_file_at(int dir_fd, std::string_view from, std::string_view to);
// The names of every entry of the directory except "." and "..", in the order readdir yields them.
// Reads through a description of its own, so the caller's descriptor and its offset are untouched.
IoResult<std::vector<std::string>> list_dir_at(int dir_fd);
// fstatat(2) with AT_SYMLINK_NOFOLLOW: the size of the entry `name` itself (of a symbolic link there,
// not of what it leads to; the store reads no file through one). Hooked as path_file_size.
IoResult<uint64_t> file_size_at(int dir_fd, std::string_view name);
// fstatat(2): which file `name` names, or the link itself when follow_links is false.
IoResult<FileId> file_id_at(int dir_fd, std::string_view name, bool follow_links);

// ---- test-only fault injection
//
// Compiled in but inert until a test arms a fault: while none is armed, each hooked call (write_all
// and writev_all, fdatasync_fd, fsync_fd, ftruncate_fd, path_file_size and file_size_at,
// try_lock_file, try_lock_exclusive) pays one relaxed atomic load.
// An armed fault lets `skip` matching calls through, then fails the next `times` of them with `err`
// without reaching the OS; a failing write_all or writev_all first writes up to `partial` bytes for
// real, as a filling disk does. A failing try_lock_file judges `err` as it would the kernel's: EAGAIN
// is a lock held elsewhere, EINVAL a file system without such locks; a failing try_lock_exclusive
// (Flock) takes EWOULDBLOCK as a flock held elsewhere. Production code never arms one.
enum class FaultOp : uint8_t { Write, Fdatasync, Fsync, Truncate, Stat, FileLock, Flock };
struct Fault {
    FaultOp op = FaultOp::Write;
    int err = 0;
    uint64_t skip = 0;
    uint64_t times = UINT64_MAX;
    size_t partial = 0;
};
// Replaces any armed fault of the same op.
void arm_fault(const Fault& fault);
void disarm_faults();
// How many calls the armed fault of op has failed so far (0 when none is armed).
uint64_t fault_hits(FaultOp op);
// How many calls of op the armed fault has seen, let through or failed (0 when none is armed); a
// fault armed with times = 0 only counts.
uint64_t fault_calls(FaultOp op);

}  // namespace tolvex::os
