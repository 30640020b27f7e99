// What one started server hands to its connection threads, and the body of a connection thread.
//
// One ConnContext is created by each successful server start and shared (read-only, apart from the
// background-save flag) by the accept thread and every connection thread of that start; it is
// released when the last of them lets go. A ConnJob is the work of one connection thread: the
// context and the accepted socket, which the thread owns and closes.
//
// Connection threads never call into the Python interpreter and take no server lock; all locking of
// data is the store's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/os.hpp"
#include "core/store.hpp"

namespace tolvex::server {

struct ConnContext {
    // Absent: every connection starts authenticated.
    std::optional<std::string> password;
    // Monotonic nanoseconds at the start of the server; INFO's uptime counts from here.
    uint64_t started_ns = 0;
    // The store every command of every connection of this start works on.
    StoreHandle store;
    // True while a background save started by BGSAVE on this start runs. Shared with the
    // background-save thread, which may outlive the context.
    std::shared_ptr<std::atomic<bool>> bgsave_running;
};

struct ConnJob {
    std::shared_ptr<const ConnContext> ctx;
    os::Fd stream;  // the accepted socket; owned by the connection thread
};

// Serves one accepted client from its first byte to the close; the "tolvex-conn" thread's body.
// Never throws: a violated internal invariant ends the connection (its text already printed).
// Every large buffer the thread frees, its own (drop_buffer) and the store's (t_release_large_frees),
// gives its pages back to the system first: the thread's heap would keep them after the thread ends.
void serve_connection(ConnJob job) noexcept;

}  // namespace tolvex::server
