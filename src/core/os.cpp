/*
 * Wraps the POSIX and Linux calls the store needs for files, directories, clocks, threads, futexes
 * and locks, turns each failure into an IoError inside IoResult, and retries many calls that EINTR
 * interrupts. A process-wide fault table lets tests make chosen writes, syncs, truncates, stats
 * and locks fail. arm_fault fills one slot and raises a flag; each guarded call checks that flag
 * with one relaxed load and only then consults its slot under a mutex; disarm_faults clears
 * everything. The *_at functions work relative to a directory descriptor, and the own and stored
 * variants build on open_regular_file_at to refuse symbolic links and special files, rewriting the
 * error text the caller sees.
 */
#include "core/os.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tolvex::os {

// ---- fault injection state (see os.hpp). The flag keeps the unarmed path to one load; the table is
// only looked at, under its mutex, while some fault is armed.
namespace {

// One slot per operation. seen counts every call that reaches the slot while it is armed, and hits
// counts the failures produced. A call fails only after the first fault.skip calls have passed,
// and only until fault.times failures have been produced.
struct ArmedFault {
    Fault fault;
    bool armed = false;
    uint64_t seen = 0;
    uint64_t hits = 0;
};

// Slot count. Slots are indexed by the FaultOp value cast to size_t, so every FaultOp must stay
// below it.
constexpr size_t kFaultOps = 7;
// Raised by arm_fault and lowered only by disarm_faults. A call racing arm_fault may miss the new
// fault, but the slot data itself is read only under g_fault_mutex.
std::atomic<bool> g_faults_armed{false};
std::mutex g_fault_mutex;
ArmedFault g_faults[kFaultOps];  // guarded by g_fault_mutex

// The errno an armed fault of op makes this call fail with, or 0; *partial gets the bytes a failing
// write still writes.
[[gnu::noinline]] int injected_error(FaultOp op, size_t* partial = nullptr) {
    std::lock_guard<std::mutex> g(g_fault_mutex);
    ArmedFault& a = g_faults[static_cast<size_t>(op)];
    if (!a.armed) return 0;
    // Example with skip 2 and times 1. Calls one and two pass (seen 0 and 1 are below 2). Call
    // three fails and hits becomes 1. From call four on, hits has reached times, so every call
    // passes.
    if (a.seen++ < a.fault.skip) return 0;
    if (a.hits >= a.fault.times) return 0;
    ++a.hits;
    // partial is written only on the failing path; a passing call leaves the caller's value alone.
    if (partial != nullptr) *partial = a.fault.partial;
    return a.fault.err;
}

// Kept inline so the unarmed path costs a single relaxed load. injected_error is marked noinline,
// so the locked path stays out of line.
inline int fault_for(FaultOp op, size_t* partial = nullptr) {
    if (!g_faults_armed.load(std::memory_order_relaxed)) [[likely]]
        return 0;
    return injected_error(op, partial);
}

}  // namespace

// Rearms one op's slot with fresh counters, replacing any fault armed for that op; other ops keep
// their slots. The flag stays raised until disarm_faults, even after a slot's failures are used
// up, so guarded calls keep taking the mutex.
void arm_fault(const Fault& fault) {
    std::lock_guard<std::mutex> g(g_fault_mutex);
    g_faults[static_cast<size_t>(fault.op)] = ArmedFault{fault, true, 0, 0};
    g_faults_armed.store(true, std::memory_order_relaxed);
}

// Resets every slot to unarmed with zero counters, so fault_hits and fault_calls read 0
// afterwards.
void disarm_faults() {
    std::lock_guard<std::mutex> g(g_fault_mutex);
    for (ArmedFault& a : g_faults) a = ArmedFault{};
    g_faults_armed.store(false, std::memory_order_relaxed);
}

uint64_t fault_hits(FaultOp op) {
    std::lock_guard<std::mutex> g(g_fault_mutex);
    return g_faults[static_cast<size_t>(op)].hits;
}

// Counts only calls made while the op was armed, because injected_error returns before seen++ for
// an unarmed slot.
uint64_t fault_calls(FaultOp op) {
    std::lock_guard<std::mutex> g(g_fault_mutex);
    return g_faults[static_cast<size_t>(op)].seen;
}

// Closes the held descriptor, if any, without reporting close errors, then takes ownership of fd.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Releases first, so the object is empty whatever close reports. An empty Fd, for which release
// gives a negative value, succeeds without making a call.
IoResult<void> Fd::close() {
    int f = release();
    if (f < 0) return {};
    // close(2) must not be retried on EINTR: the descriptor is gone either way.
    if (::close(f) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    return {};
}

IoError nul_in_path_error() {
    return IoError::own(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

// Copies the path so that c_str() yields a terminated string. An embedded NUL is refused, because
// the C call would silently stop at it and act on a shorter path.
IoResult<std::string> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_in_path_error());
    return std::string(path);
}

// Adds O_CLOEXEC to every open so descriptors do not pass into exec'd children, and retries while
// open is interrupted.
IoResult<Fd> open_file(std::string_view path, int flags, unsigned mode) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    for (;;) {
        int fd = ::open(p->c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

IoResult<void> write_all(int fd, const void* data, size_t len) {
    auto* p = static_cast<const char*>(data);
    size_t partial = 0;
    // An armed Write fault first really writes up to fault.partial bytes, capped at len, and then
    // reports the injected errno. This imitates a write that failed partway through.
    if (int err = fault_for(FaultOp::Write, &partial)) {
        if (partial > len) partial = len;
        if (partial > 0 && ::write(fd, p, partial) < 0) return std::unexpected(IoError::from_errno(errno));
        return std::unexpected(IoError::from_errno(err));
    }
    // Loops over short writes and retries on EINTR. A write that returns 0 for a nonzero length is
    // reported as WriteZero instead of looping forever.
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(IoError::own(IoErrorKind::WriteZero, "failed to write whole buffer"));
        p += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

// writev_all sends at most kMaxIovecs entries per call. That count must equal the kernel's
// IOV_MAX, because writev rejects larger counts.
static_assert(kMaxIovecs == IOV_MAX);

// Changes the caller's iovec array in place: entries are advanced past the bytes already written,
// so after return the array no longer describes the original buffers.
IoResult<void> writev_all(int fd, iovec* iov, size_t count) {
    size_t partial = 0;
    if (int err = fault_for(FaultOp::Write, &partial)) {
        // Writes the first partial bytes across the entries in order, one write per entry, then
        // fails with the injected errno.
        for (size_t i = 0; i < count && partial > 0; ++i) {
            const size_t n = iov[i].iov_len < partial ? iov[i].iov_len : partial;
            if (n > 0 && ::write(fd, iov[i].iov_base, n) < 0) return std::unexpected(IoError::from_errno(errno));
            partial -= n;
        }
        return std::unexpected(IoError::from_errno(err));
    }
    size_t i = 0;
    size_t wrote = 0;  // bytes to step over from iov[i] on
    for (;;) {
        while (i < count && wrote >= iov[i].iov_len) wrote -= iov[i++].iov_len;
        // Every entry is done. This is also reached at once when count is 0 or every entry is
        // empty.
        if (i == count) return {};
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + wrote;
        iov[i].iov_len -= wrote;
        const size_t batch = count - i < kMaxIovecs ? count - i : kMaxIovecs;
        ssize_t n = ::writev(fd, iov + i, static_cast<int>(batch));
        if (n < 0) {
            // wrote is reset because the entry at i was already advanced before the interrupted
            // call, and nothing was written.
            if (errno == EINTR) {
                wrote = 0;
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(IoError::own(IoErrorKind::WriteZero, "failed to write whole buffer"));
        // The next pass advances through as many entries as these n bytes cover.
        wrote = static_cast<size_t>(n);
    }
}

IoResult<size_t> read_some(int fd, void* data, size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, data, len);
        // A return of 0 means end of file, or len was 0. Only EINTR is retried.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

// Stops early at end of file, so the returned count can be below len, and callers must compare it.
// An error after some bytes were read discards that count.
IoResult<size_t> read_full(int fd, void* data, size_t len) {
    size_t got = 0;
    auto* p = static_cast<char*>(data);
    while (got < len) {
        auto n = read_some(fd, p + got, len - got);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

IoResult<Fd> dup_fd(int fd) {
    // F_DUPFD_CLOEXEC sets close-on-exec on the copy in the same call and takes the lowest free
    // number.
    const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return std::unexpected(IoError::from_errno(errno));
    return Fd(d);
}

IoResult<void> fdatasync_fd(int fd) {
    // An injected fault fails before fdatasync is called, so nothing is synced. The same holds for
    // fsync_fd and ftruncate_fd.
    if (int err = fault_for(FaultOp::Fdatasync)) return std::unexpected(IoError::from_errno(err));
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

IoResult<void> fsync_fd(int fd) {
    if (int err = fault_for(FaultOp::Fsync)) return std::unexpected(IoError::from_errno(err));
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

IoResult<void> ftruncate_fd(int fd, uint64_t len) {
    if (int err = fault_for(FaultOp::Truncate)) return std::unexpected(IoError::from_errno(err));
    while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

IoResult<void> chmod_fd(int fd, unsigned mode) {
    while (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

// Only starts writeback of the range; it neither waits nor reports errors, so durability still
// needs fdatasync_fd or fsync_fd. A len of 0 covers up to the end of the file.
void start_writeback(int fd, uint64_t offset, uint64_t len) {
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

IoResult<uint64_t> file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

// Wall-clock milliseconds. A time before the epoch reads as 0 instead of wrapping to a huge
// unsigned value. The value can step backwards when the system time is set.
uint64_t realtime_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Nanoseconds on a clock that never steps back with wall-time changes. Only differences between
// readings mean anything.
uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_for_ns(uint64_t ns) {
    timespec req{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    // Sleeps the full time despite signals. clock_nanosleep returns the error number itself, and
    // on EINTR it has written the remaining time back into req, which the next call resumes with.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &req) == EINTR) {
    }
}

// Loops because getrandom can return fewer bytes than asked or be interrupted. false means a
// failure other than EINTR, and buf may then hold partial data.
bool fill_random(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs in the calling thread's affinity mask, not every CPU online, so a restricted
    // process sees its real share. A failed query, or an empty mask, gives 1.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

uint64_t open_files_limit() {
    rlimit r{};
    // No limit, or a failed query, reads as UINT64_MAX.
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(r.rlim_cur);
}

void set_thread_name(pthread_t thread, const char* name) {
    char buf[16];
    size_t i = 0;
    // Linux thread names hold at most 15 characters plus the terminator, and pthread_setname_np
    // refuses longer ones, so the name is cut to 15 here. The call's result is ignored.
    for (; name[i] != '\0' && i < 15; ++i) buf[i] = name[i];
    buf[i] = '\0';
    pthread_setname_np(thread, buf);
}

void set_thread_name(const char* name) { set_thread_name(pthread_self(), name); }

// The attribute object is destroyed on every path after a successful init. The thread is created
// detached, so nothing joins it and tid is not kept. A stack size the library rejects makes the
// call return false without creating a thread.
bool spawn_detached_thread(size_t stack_bytes, void* (*entry)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t tid;
    ok = ok && pthread_create(&tid, &attr, entry, arg) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// Sleeps only if *addr still equals expected when the kernel checks, which closes the gap between
// the caller's test and the sleep. It may return early on a signal or spuriously, so a caller must
// test again in a loop. PRIVATE restricts it to addresses within this process.
void futex_wait(const void* addr, uint32_t expected) {
    syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes up to n waiters on addr. The count of threads woken is dropped.
void futex_wake(const void* addr, int n) {
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

void discard_pages(void* data, size_t len) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Only pages wholly inside the range are discarded: start rounds up and end rounds down. With
    // 4096-byte pages, data 0x1010 and len 0x3000 give start 0x2000 and end 0x4000, so two pages
    // go. A range inside one page discards nothing.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + len) & ~(page - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

IoResult<std::string> real_path(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    // With a null buffer, realpath allocates the result with malloc, hence the free after copying.
    // Every component must exist, and all links and dot components are resolved.
    char* r = ::realpath(p->c_str(), nullptr);
    if (r == nullptr) return std::unexpected(IoError::from_errno(errno));
    std::string out(r);
    std::free(r);
    return out;
}

IoResult<void> remove_file(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    if (::unlink(p->c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

IoResult<void> rename_file(std::string_view from, std::string_view to) {
    auto f = c_path(from);
    if (!f) return std::unexpected(f.error());
    auto t = c_path(to);
    if (!t) return std::unexpected(t.error());
    // rename replaces an existing target in one step, and it works only within one filesystem.
    if (::rename(f->c_str(), t->c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

namespace {
bool is_directory(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a directory counts as a directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent of a path in the sense of its components: "a/b/" and "a/b" both give "a", "a" gives "",
// "/a" gives "/", and "/" (or "") has none.
bool parent_of(const std::string& path, std::string* out) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 0 || (end == 1 && path[0] == '/')) return false;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) {
        out->clear();
        return true;
    }
    while (slash > 0 && path[slash - 1] == '/') --slash;
    *out = path.substr(0, slash == 0 ? 1 : slash);
    return true;
}

// Syncs the directory that holds the entry `path`: a level just made is not durable until its parent
// is, and without that a power cut can take the new level and everything under it away. A parent we
// may write and search but not read (a drop box, mode 0333) cannot be opened to be synced; the level
// is made all the same, so we go on without that one sync rather than fail an open that a second try
// would let through (the level exists then). A sync that fails still fails.
IoResult<void> sync_parent(const std::string& path) {
    std::string parent;
    if (!parent_of(path, &parent)) return {};
    // An empty parent, from a relative path of one component, means the current directory.
    auto fd = open_file(parent.empty() ? std::string_view(".") : std::string_view(parent), O_RDONLY);
    if (!fd) {
        if (fd.error().kind == IoErrorKind::PermissionDenied) return {};
        return std::unexpected(fd.error());
    }
    return fsync_fd(fd->get());
}

// The common case (the directory exists) costs one mkdir and one stat; missing parents are made on
// the way back up, each synced into its parent before the next level goes into it.
IoResult<void> make_dirs(const std::string& path) {
    if (path.empty()) return {};
    // Fast path: the directory was made on the first try, so only its parent needs syncing.
    if (::mkdir(path.c_str(), 0777) == 0) return sync_parent(path);
    int err = errno;
    // Any error other than ENOENT is accepted only if a directory now stands at path. A file there
    // keeps the mkdir error.
    if (err != ENOENT) {
        if (is_directory(path)) return {};
        return std::unexpected(IoError::from_errno(err));
    }
    std::string parent;
    // ENOENT, yet there is no parent to make: the original error is returned.
    if (!parent_of(path, &parent)) return std::unexpected(IoError::from_errno(err));
    // Recursion depth equals the number of missing levels. A failure at any level stops the whole
    // chain.
    if (auto r = make_dirs(parent); !r) return r;
    // Second mkdir, made once the parents exist. Another process making the same directory in
    // between is accepted through the is_directory check.
    if (::mkdir(path.c_str(), 0777) == 0) return sync_parent(path);
    err = errno;
    if (is_directory(path)) return {};
    return std::unexpected(IoError::from_errno(err));
}
}  // namespace

IoResult<void> create_dir_all(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    // The NUL check runs once for the whole path, so every prefix make_dirs derives is free of NUL
    // too.
    return make_dirs(*p);
}

namespace {

// The names of an open directory stream's entries except "." and ".."; closes the stream.
IoResult<std::vector<std::string>> read_names(DIR* d) {
    std::vector<std::string> names;
    for (;;) {
        // errno is cleared before each readdir because a null return means either end of stream or
        // an error, and only errno tells them apart. The stream is closed on both exits, so the
        // caller must not close it. Names come in the directory's own order, not sorted.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return std::unexpected(IoError::from_errno(err));
            return names;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

}  // namespace

IoResult<std::vector<std::string>> list_dir(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    DIR* d = ::opendir(p->c_str());
    if (d == nullptr) return std::unexpected(IoError::from_errno(errno));
    return read_names(d);
}

IoResult<void> sync_dir(std::string_view path) {
    // Opening a directory read-only is enough to fsync it on Linux. This makes the entries
    // created, renamed or removed in it durable.
    auto fd = open_file(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    return fsync_fd(fd->get());
}

IoResult<uint64_t> path_file_size(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    // The fault check comes after the NUL check, so a refused name never counts as a Stat call.
    // stat follows links.
    if (int err = fault_for(FaultOp::Stat)) return std::unexpected(IoError::from_errno(err));
    struct stat st;
    if (::stat(p->c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

namespace {
FileId file_id_of(const struct stat& st) {
    // Keeps the device and inode identity, the link count, the mode and the owner; sizes and times
    // are dropped.
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_nlink), static_cast<unsigned>(st.st_mode),
                  static_cast<unsigned>(st.st_uid)};
}
}  // namespace

bool FileId::regular() const { return S_ISREG(mode); }
bool FileId::symlink() const { return S_ISLNK(mode); }

// An empty string means the file belongs to the effective user and has exactly one name. Otherwise
// it returns a phrase that continues a sentence about the file, as create_own_file_at uses it.
std::string why_not_own(const FileId& id) {
    if (id.uid != static_cast<unsigned>(::geteuid())) return "is owned by another user";
    if (id.links != 1) return "has " + std::to_string(id.links) + " names";
    return {};
}

IoResult<FileId> fd_file_id(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    return file_id_of(st);
}

IoResult<FileId> path_file_id(std::string_view path, bool follow_links) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    struct stat st;
    // With follow_links false, lstat describes a symbolic link itself instead of its target.
    const int rc = follow_links ? ::stat(p->c_str(), &st) : ::lstat(p->c_str(), &st);
    if (rc != 0) return std::unexpected(IoError::from_errno(errno));
    return file_id_of(st);
}

int process_id() { return static_cast<int>(::getpid()); }

std::optional<unsigned> process_umask() {
    auto fd = open_file("/proc/self/status", O_RDONLY);
    if (!fd) return std::nullopt;
    // The whole file is a few hundred bytes of "Name:\tvalue" lines; the mask is among the first.
    std::string text(8192, '\0');
    auto n = read_full(fd->get(), text.data(), text.size());
    if (!n) return std::nullopt;
    text.resize(*n);
    constexpr std::string_view kLine = "\nUmask:";
    // Searching for the key with a leading newline matches only a line that starts with "Umask:",
    // not that text inside another line.
    size_t at = text.find(kLine);
    if (at == std::string::npos) return std::nullopt;
    at += kLine.size();
    while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
    unsigned mask = 0;
    size_t digits = 0;
    // Reads at most four octal digits. For "0022" the steps give 0, 0, 2, then 2*8+2 = 18, which
    // is octal 22.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '7' && digits < 4; ++at, ++digits)
        mask = mask * 8 + static_cast<unsigned>(text[at] - '0');
    // Anything other than a line end after the digits, a fifth digit included, rejects the value.
    // Running out of text right after the digits is accepted.
    if (digits == 0 || (at < text.size() && text[at] != '\n')) return std::nullopt;
    return mask;
}

// Signal 0 checks existence and permission without sending anything. 0 means the process exists
// and may be signalled, ESRCH means no process has that id, and EPERM means it exists but may not
// be signalled.
int probe_process(int pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno; }

IoResult<bool> try_lock_exclusive(int fd) {
    // An injected EWOULDBLOCK acts like a lock held elsewhere. Any other injected errno is an
    // error.
    if (const int err = fault_for(FaultOp::Flock); err != 0) {
        if (err == EWOULDBLOCK) return false;
        return std::unexpected(IoError::from_errno(err));
    }
    for (;;) {
        // Non-blocking: a lock held through another open file description gives false instead of
        // waiting.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

IoResult<FileLock> try_lock_file(int fd, bool exclusive) {
    // An injected errno skips fcntl and is then classified exactly like a real one, so tests can
    // produce Held, Unsupported or an error.
    int err = fault_for(FaultOp::FileLock);
    if (err == 0) {
        struct flock fl{};
        fl.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
        fl.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows; l_pid must be 0
        // F_OFD_SETLK takes an open-file-description lock. Unlike a classic record lock, it is not
        // dropped when some other descriptor of the file is closed in this process, and it
        // conflicts with other descriptions even within one process.
        while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (err == 0) return FileLock::Taken;
    }
    // EAGAIN and EACCES are both documented answers for a conflicting lock.
    if (err == EAGAIN || err == EACCES) return FileLock::Held;
    // Filesystems or kernels without OFD locks answer with one of these. They are reported as
    // Unsupported instead of as an I/O error.
    if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS)
        return FileLock::Unsupported;
    return std::unexpected(IoError::from_errno(err));
}

// O_DIRECTORY makes a path that is not a directory fail with ENOTDIR.
IoResult<Fd> open_dir(std::string_view path) { return open_file(path, O_RDONLY | O_DIRECTORY); }

IoResult<Fd> open_file_at(int dir_fd, std::string_view name, int flags, unsigned mode) {
    auto n = c_path(name);
    if (!n) return std::unexpected(n.error());
    for (;;) {
        // An absolute name ignores dir_fd; a relative one is resolved from it.
        int fd = ::openat(dir_fd, n->c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

namespace {

const char* file_kind(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return "a directory";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFLNK: return "a symbolic link";
        // Null for regular files and unknown types, so the caller falls back to the generic text.
        default: return nullptr;
    }
}

IoError not_regular_error(std::string_view name, unsigned mode, int err) {
    std::string text(name);
    if (const char* kind = file_kind(mode)) {
        text += " is ";
        text += kind;
        text += ", not a regular file";
    } else {
        text += " is not a regular file";
    }
    return IoError{IoErrorKind::Other, std::move(text), err};
}

}  // namespace

IoResult<Fd> open_regular_file_at(int dir_fd, std::string_view name, int flags, unsigned mode) {
    // O_NONBLOCK keeps the open itself from hanging on a FIFO with no peer or on a device, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    auto fd = open_file_at(dir_fd, name, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (!fd) {
        const int err = fd.error().os_errno;
        // EISDIR arrives when a directory is opened for writing. A read-only open of a directory
        // succeeds and is caught by the fstat check below.
        if (err == EISDIR) return std::unexpected(not_regular_error(name, S_IFDIR, err));
        if (err == ENXIO || err == ENODEV) {
            // Only special files refuse an open so (a FIFO without a reader, a socket, a device
            // without its driver). The open decided; the entry is looked at again only to say what
            // it is, and a regular file found there by then keeps the OS's text.
            struct stat st;
            const int at_flags = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
            const std::string n(name);  // open_file_at has refused a NUL byte
            // found stays 0 if the entry cannot be stat'ed, which gives the generic "is not a
            // regular file" text.
            const unsigned found = ::fstatat(dir_fd, n.c_str(), &st, at_flags) == 0 ? st.st_mode : 0;
            if (!S_ISREG(found)) return std::unexpected(not_regular_error(name, found, err));
        }
        return fd;
    }
    struct stat st;
    // The type check runs on the opened descriptor, so it judges exactly the file that will be
    // used, whatever has happened to the name since.
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(name, st.st_mode, 0));
    if ((flags & O_NONBLOCK) == 0) {
        // Reads and writes of a regular file do not heed the flag today, but the descriptor is kept
        // (the active segment for its appends) and must mean what the caller asked for.
        const int fl = ::fcntl(fd->get(), F_GETFL);
        // Reading the flags first keeps the other status flags, such as O_APPEND, while clearing
        // only O_NONBLOCK.
        if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
            return std::unexpected(IoError::from_errno(errno));
    }
    return fd;
}

IoResult<Fd> open_stored_file_at(int dir_fd, std::string_view name) {
    // O_NOFOLLOW makes a link as the last component fail with ELOOP, whose text is replaced by one
    // that names the file.
    auto fd = open_regular_file_at(dir_fd, name, O_RDONLY | O_NOFOLLOW);
    if (!fd && fd.error().os_errno == ELOOP)
        fd.error().message = std::string(name) + " is a symbolic link, which the store does not read through" +
                             " (os error " + std::to_string(ELOOP) + ")";
    return fd;
}

IoResult<Fd> open_own_file_at(int dir_fd, std::string_view name, int flags, unsigned mode) {
    // Refuses links the same way, but with the caller's flags. EEXIST, which arises here from
    // O_CREAT with O_EXCL, gets its own text.
    auto fd = open_regular_file_at(dir_fd, name, flags | O_NOFOLLOW, mode);
    if (fd) return fd;
    IoError& e = fd.error();
    if (e.os_errno == ELOOP) {
        e.message = std::string(name) + " is a symbolic link, which the store does not write through (os error " +
                    std::to_string(ELOOP) + ")";
    } else if (e.os_errno == EEXIST) {
        e.message = std::string(name) + " already exists (os error " + std::to_string(EEXIST) + ")";
    }
    return fd;
}

IoResult<Fd> create_own_file_at(int dir_fd, std::string_view name, int flags, unsigned mode) {
    // O_CREAT with O_EXCL fails on any existing entry, a dangling link included, so a link cannot
    // make this create a file elsewhere.
    auto created = open_own_file_at(dir_fd, name, flags | O_CREAT | O_EXCL, mode);
    if (created || created.error().os_errno != EEXIST) return created;
    // Taken: the file is opened as it is (never created, truncated or followed) and judged on that
    // descriptor, so nothing can be swapped in between the judgement and the use. An empty file of
    // ours with no other name is what an earlier try left (created, then its caller failed); reusing
    // it writes nowhere else. Another user's file, or one with a second name (a hard link, made to any
    // file its maker owns), would let records reach a file someone else reads.
    auto found = open_own_file_at(dir_fd, name, flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
    if (!found) return found;
    struct stat st;
    if (::fstat(found->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    std::string why = why_not_own(file_id_of(st));
    if (why.empty()) {
        if (st.st_size == 0) return found;
        why = "is not empty";
    }
    // The result is AlreadyExists carrying EEXIST, and the message joins the name with the reason,
    // as in "x already exists and has 2 names".
    return std::unexpected(
        IoError{IoErrorKind::AlreadyExists, std::string(name) + " already exists and " + why, EEXIST});
}

IoResult<void> remove_own_file_at(int dir_fd, std::string_view name) {
    auto r = remove_file_at(dir_fd, name);
    // Unlinking a directory fails with EISDIR on Linux. That becomes the same "is a directory, not
    // a regular file" text the opens give.
    if (!r && r.error().os_errno == EISDIR) return std::unexpected(not_regular_error(name, S_IFDIR, EISDIR));
    return r;
}

IoResult<void> remove_file_at(int dir_fd, std::string_view name) {
    auto n = c_path(name);
    if (!n) return std::unexpected(n.error());
    if (::unlinkat(dir_fd, n->c_str(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

// True only when dir_fd has the sticky bit, the directory is not owned by the effective user, and
// the entry (not followed) belongs to someone else: the case where the sticky bit decides whether
// this user may remove or rename the entry. Any stat failure, or a NUL in the name, gives false.
bool kept_by_sticky_bit(int dir_fd, std::string_view name) {
    struct stat dir;
    if (::fstat(dir_fd, &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == ::geteuid()) return false;
    auto n = c_path(name);
    if (!n) return false;
    struct stat entry;
    return ::fstatat(dir_fd, n->c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_uid != ::geteuid();
}

IoResult<void> rename_file_at(int dir_fd, std::string_view from, std::string_view to) {
    auto f = c_path(from);
    if (!f) return std::unexpected(f.error());
    auto t = c_path(to);
    if (!t) return std::unexpected(t.error());
    // Both names are resolved from the same directory, and an existing target is replaced in one
    // step.
    if (::renameat(dir_fd, f->c_str(), dir_fd, t->c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

IoResult<std::vector<std::string>> list_dir_at(int dir_fd) {
    // fdopendir takes the descriptor over and reads from its offset: it gets a fresh one of its own.
    auto own = open_file_at(dir_fd, ".", O_RDONLY | O_DIRECTORY);
    if (!own) return std::unexpected(own.error());
    DIR* d = ::fdopendir(own->get());
    if (d == nullptr) return std::unexpected(IoError::from_errno(errno));
    (void)own->release();  // closedir closes it now
    return read_names(d);
}

IoResult<uint64_t> file_size_at(int dir_fd, std::string_view name) {
    auto n = c_path(name);
    if (!n) return std::unexpected(n.error());
    if (int err = fault_for(FaultOp::Stat)) return std::unexpected(IoError::from_errno(err));
    struct stat st;
    // The final link is not followed, so a link reports its own size.
    if (::fstatat(dir_fd, n->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(IoError::from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

IoResult<FileId> file_id_at(int dir_fd, std::string_view name, bool follow_links) {
    auto n = c_path(name);
    if (!n) return std::unexpected(n.error());
    struct stat st;
    if (::fstatat(dir_fd, n->c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(IoError::from_errno(errno));
    return file_id_of(st);
}

}  // namespace tolvex::os
