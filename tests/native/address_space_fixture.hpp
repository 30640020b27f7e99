// Test support for a forked child that must meet a failing allocation: a cap on its address space.
#pragma once

#include <cstdint>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace tolvex::testing {

// Caps the calling process's address space at what it maps now plus `headroom` bytes; false when the
// limit cannot be set.
inline bool cap_address_space(uint64_t headroom) {
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    cap.rlim_cur = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
    return setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace tolvex::testing
