// The TCP runtime of one started RESP server: the listener, the accept thread "tolvex-accept" with
// its registry of connection threads "tolvex-conn", and the shutdown that stops all of them.
//
// Ownership: a RunningServer owns the accept thread's handle and one handle to the ServerShared;
// the accept thread owns its AcceptJob (the listener, a second ServerShared handle and a ConnContext
// handle); each connection thread owns its ConnJob (the accepted socket and a context handle), and
// the registry owns, per connection thread, its join handle and a duplicate of its socket through
// which a stop shuts the connection down from outside.
//
// In the child of a fork, the accept and connection threads do not exist and every socket is shared
// with the parent. The fork child handler closes the child's copies of the listener and of the accept
// thread's spare descriptor at once, while the numbers ServerShared holds are still those of the
// descriptors the child inherited, and leaves -1 behind; later the child may close what it inherited
// and reuse those numbers for files of its own, which nothing of the server touches again. A shutdown
// there lets go of the rest (no wake-up connection, no shutdown of the parent's sockets, no join, no
// registry lock, which a thread of the parent may have held at the fork).
//
// Fork handlers: the prepare handler takes the mutex of the process's list of live ServerShared
// objects, then every listener lock in it; the parent's handler releases them, the child's closes the
// two copies of each server and resets the locks. Each listener and spare descriptor is opened and
// closed only under its listener lock, together with the change of its number, so a child always
// finds exactly the numbers of the copies it holds.
//
// Stopping needs no descriptor: the stopping thread shuts the listener down, which makes a blocked
// accept return at once and every later one fail, for every copy of the socket. The wake-up
// connection to the listener's address is still made while the accept thread runs, but it is only
// a second way to wake it; a process without a free descriptor stops all the same.
//
// Lock order: the Python Server's state lock, then the accept-handle lock; the state lock, then the
// registry lock. The accept-handle lock and the registry lock are never held together. The listener
// lock is a leaf: no other lock of the system is taken while it is held (a start holds it across the
// bind and the start of the accept thread, which waits for it if it wants it at once, and a fork waits
// for it in the prepare handler before the C library takes any lock of its own). The accept thread
// takes the registry lock and, never with it, the listener lock whenever its spare changes and at its
// end; connection threads take no server lock at all. The list of live servers' mutex is taken only on
// its own (a ServerShared's construction and destruction) and by the fork prepare handler before the
// listener locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/os.hpp"
#include "core/store.hpp"
#include "core/sync.hpp"
#include "server/connection.hpp"
#include "server/net.hpp"
#include "core/thread.hpp"

namespace tolvex::server {

// What a connection thread runs; serve_connection in the server, something smaller in tests of the
// runtime alone.
using ConnectionBody = void (*)(ConnJob) noexcept;

struct ConnEntry {
    Thread handle;
    os::Fd socket;  // duplicate of the connection's socket; closed by whoever removes the entry
};

struct ServerShared {
    // Enters the process's list of live servers, which the fork handlers walk; the destructor leaves it.
    ServerShared();
    ~ServerShared();
    ServerShared(const ServerShared&) = delete;
    ServerShared& operator=(const ServerShared&) = delete;

    Mutex conns_lock;
    std::vector<ConnEntry> conns;  // guarded by conns_lock: connection threads not yet reaped
    // Written by an atomic exchange in shutdown; read after every accept.
    std::atomic<bool> stopping{false};
    // The listener's number while the server holds it open, -1 before and after. The listener is
    // opened and closed only with listener_lock held, so a stop that shuts it down under the lock
    // never reaches a number that has been closed and given to someone else.
    Mutex listener_lock;
    int listener = -1;  // guarded by listener_lock
    // The number of the accept thread's spare while it holds one, -1 otherwise; read only by the
    // fork child handler. Opened and closed under listener_lock, as the listener.
    int spare = -1;  // guarded by listener_lock
};

struct AcceptJob {
    std::shared_ptr<const ConnContext> ctx;
    std::shared_ptr<ServerShared> shared;
    os::Fd listener;  // closed when the accept thread ends
    // Held so that a client can still be accepted, and turned away, when no descriptor is left.
    // Invalid from the accept it made room for until a number is free again before a later accept,
    // and while none can be had. Its number is kept in shared->spare. Closed when the thread ends.
    os::Fd spare;
    ConnectionBody body = nullptr;
};

class RunningServer {
public:
    static constexpr int kBacklog = 128;
    static constexpr uint64_t kAcceptRetryNs = 10'000'000;  // after a failed accept
    static constexpr uint64_t kStopPollNs = 20'000'000;     // between wake-up connections
    static constexpr int kWakeConnectTimeoutMs = 1000;

    // Resolves host, binds and listens on the first address that works, and starts the accept
    // thread. The caller holds the Server's state lock and not the interpreter lock. On failure
    // nothing is left behind: no thread, no descriptor.
    static IoResult<std::unique_ptr<RunningServer>> start(std::string_view host, uint16_t port,
                                                          std::optional<std::string> password, StoreHandle store,
                                                          ConnectionBody body = serve_connection);

    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;
    // Shuts down first.
    ~RunningServer();

    // Stops accepting, closes every connection and waits until the accept thread and every
    // connection thread have ended. Idempotent; never fails (a failing join is a violated invariant).
    void shutdown();

    uint16_t port() const { return port_; }
    const SocketAddr& wake_address() const { return addr_; }
    // The number of registered connection threads (finished or not); for tests and diagnostics.
    size_t registered_connections() const;

private:
    RunningServer() = default;

    // Lets go of what a forked child inherited (the descriptors are closed already); see the header
    // comment.
    void abandon_inherited();

    // Constant after start.
    SocketAddr addr_;
    std::shared_ptr<ServerShared> shared_;
    uint16_t port_ = 0;
    int owner_pid_ = 0;  // the process that started the server
    bool abandoned_ = false;
    // The accept thread's handle, present until a shutdown takes it.
    Mutex accept_lock_;
    std::optional<Thread> accept_;  // guarded by accept_lock_
};

// The body of the accept thread.
void accept_loop(AcceptJob job) noexcept;

}  // namespace tolvex::server
