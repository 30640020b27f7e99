// Test support for the directory lock: the content a lock of ours holds, and a live foreign process.
#pragma once

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace tolvex::testing
