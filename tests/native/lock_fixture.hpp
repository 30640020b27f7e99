// Test support for the directory lock: the content a lock of ours holds, a live foreign process, a
// foreign process holding a file's advisory lock, a directory's flock, a count of the attempts to take
// one, and a file system without such locks.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "core/os.hpp"
#include "file_fixture.hpp"

namespace tolvex::testing {

// What a "LOCK" taken by this process holds.
inline std::string own_pid_line() { return std::to_string(getpid()) + "\n"; }

// A child process that sleeps until killed: a live foreign process id.
class LiveChild {
public:
    LiveChild() {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;) pause();
        }
    }
    ~LiveChild() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// A child process that opens an existing file and holds an open file description write lock on it
// until killed, as the owner of a live directory does; it never writes the file.
class AdvisoryHolder {
public:
    explicit AdvisoryHolder(const fs::path& file) {
        int ready[2];
        if (pipe(ready) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            char ok = '0';
            const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0) ok = '1';
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = '0';
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        locked_ = ok == '1';
    }
    ~AdvisoryHolder() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    AdvisoryHolder(const AdvisoryHolder&) = delete;
    AdvisoryHolder& operator=(const AdvisoryHolder&) = delete;
    pid_t pid() const { return pid_; }
    bool locked() const { return locked_; }

private:
    pid_t pid_;
    bool locked_ = false;
};

// Whether another open file description holds a lock on the file: true when a write lock on a fresh
// description of it is refused.
inline bool advisory_lock_held(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_SETLK, &fl) != 0 && (errno == EAGAIN || errno == EACCES);
    close(fd);
    return held;
}

// A description of its own of the directory, holding the directory's flock as any user who may open
// it can, until it is closed; -1 when the open or the flock failed.
inline int hold_directory_flock(const fs::path& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// While alive (or until stop), counts the directory flock attempts of the process without failing any,
// so that a test can wait until an acquisition polls for a flock held elsewhere instead of sleeping for
// a while and hoping it does: from its second attempt on, it polls with the registry of locked
// directories free. Disarms every fault when it stops, and must stop before a fork while another
// thread may still poll: the count's mutex could be copied held into the child.
class FlockAttempts {
public:
    FlockAttempts() { os::arm_fault(os::Fault{.op = os::FaultOp::Flock, .times = 0}); }
    ~FlockAttempts() { stop(); }
    FlockAttempts(const FlockAttempts&) = delete;
    FlockAttempts& operator=(const FlockAttempts&) = delete;
    // Waits until the process has made at least n attempts; false after 30 s without them.
    bool wait_for(uint64_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (os::fault_calls(os::FaultOp::Flock) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void stop() {
        if (std::exchange(armed_, false)) os::disarm_faults();
    }

private:
    bool armed_ = true;
};

// While alive, every advisory file lock is refused as by a file system without them (EINVAL), so the
// directory lock falls back to judging the process id a "LOCK" names. Inherited by forked children.
class NoFileLocks {
public:
    NoFileLocks() { os::arm_fault(os::Fault{.op = os::FaultOp::FileLock, .err = EINVAL}); }
    ~NoFileLocks() { os::disarm_faults(); }
    NoFileLocks(const NoFileLocks&) = delete;
    NoFileLocks& operator=(const NoFileLocks&) = delete;
};

}  // namespace tolvex::testing
