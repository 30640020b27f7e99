#include "server/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <utility>

namespace tolvex::server {

namespace {

// The live servers of this process, for the fork handlers. Never freed: the handlers stay installed
// for the life of the process, and a ServerShared may go during static destruction.
struct LiveServers {
    Mutex mutex;
    std::vector<ServerShared*> all;  // guarded by mutex
};

LiveServers& live_servers() {
    static LiveServers* r = new LiveServers;
    return *r;
}

// Holding every listener lock across the fork means that no descriptor of a server is half opened
// or half closed at that instant: each number a child finds is that of a copy it holds.
void before_fork() {
    LiveServers& r = live_servers();
    r.mutex.lock();
    for (ServerShared* s : r.all) s->listener_lock.lock();
}

void after_fork_in_parent() {
    LiveServers& r = live_servers();
    for (ServerShared* s : r.all) s->listener_lock.unlock();
    r.mutex.unlock();
}

// Runs in the child, which has only the forking thread: close() and plain stores only. The
// listener's copy is closed, not shut down, which would take the parent's socket down too.
void after_fork_in_child() {
    LiveServers& r = live_servers();
    for (ServerShared* s : r.all) {
        if (s->listener >= 0) os::Fd(std::exchange(s->listener, -1)).reset();
        if (s->spare >= 0) os::Fd(std::exchange(s->spare, -1)).reset();
        s->listener_lock.reset_after_fork();
    }
    r.mutex.reset_after_fork();
}

// The accept thread's spare descriptor; none when it cannot be had below the connection ceiling,
// since the numbers above it are the host's.
os::Fd take_spare() {
    auto fd = os::open_file("/dev/null", O_RDONLY);
    if (!fd || static_cast<uint64_t>(fd->get()) >= connection_fd_ceiling()) return os::Fd();
    return std::move(*fd);
}

bool out_of_descriptors(const IoError& e) { return e.os_errno == EMFILE || e.os_errno == ENFILE; }

// The spare changes only on the accept thread, and only under the listener lock (see ServerShared).
void retake_spare(AcceptJob& job) {
    MutexGuard g(job.shared->listener_lock);
    os::Fd fd = take_spare();
    if (!fd.valid()) return;
    job.shared->spare = fd.get();
    job.spare = std::move(fd);
}

void give_up_spare(AcceptJob& job) {
    MutexGuard g(job.shared->listener_lock);
    job.shared->spare = -1;
    job.spare.reset();
}

}  // namespace

ServerShared::ServerShared() {
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
    LiveServers& r = live_servers();
    MutexGuard g(r.mutex);
    r.all.push_back(this);
}

ServerShared::~ServerShared() {
    LiveServers& r = live_servers();
    MutexGuard g(r.mutex);
    std::erase(r.all, this);
}

IoResult<std::unique_ptr<RunningServer>> RunningServer::start(std::string_view host, uint16_t port,
                                                              std::optional<std::string> password,
                                                              StoreHandle store, ConnectionBody body) {
    auto addrs = resolve_host(host, port);
    if (!addrs) return std::unexpected(addrs.error());
    auto shared = std::make_shared<ServerShared>();
    auto ctx = std::make_shared<ConnContext>();
    ctx->password = std::move(password);
    ctx->started_ns = os::monotonic_ns();
    ctx->store = std::move(store);
    ctx->bgsave_running = std::make_shared<std::atomic<bool>>(false);

    std::optional<SocketAddr> bound;
    std::optional<Thread> thread;
    {
        // Every descriptor made or closed from here to the thread's start is made or closed with the
        // lock held: a fork waits, and its child sees either no descriptor or both with their numbers.
        MutexGuard g(shared->listener_lock);
        auto listener = bind_listener(*addrs, kBacklog);
        if (!listener) return std::unexpected(listener.error());
        auto local = local_address(listener->get());
        if (!local) return std::unexpected(local.error());  // the listener closes here, under the lock
        bound = std::move(*local);
        os::Fd spare = take_spare();
        shared->listener = listener->get();
        shared->spare = spare.get();

        AcceptJob job{std::move(ctx), shared, std::move(*listener), std::move(spare), body};
        auto spawned =
            Thread::spawn("tolvex-accept", [job = std::move(job)]() mutable { accept_loop(std::move(job)); });
        if (!spawned) {
            // The job, and with it the listener and the spare, is gone already.
            shared->listener = -1;
            shared->spare = -1;
            return std::unexpected(spawned.error());
        }
        thread.emplace(std::move(*spawned));
    }

    std::unique_ptr<RunningServer> server(new RunningServer());
    server->addr_ = bound->wake_address();
    server->shared_ = std::move(shared);
    server->port_ = bound->port();
    server->owner_pid_ = os::process_id();
    server->accept_.emplace(std::move(*thread));
    return server;
}

RunningServer::~RunningServer() {
    try {
        shutdown();
    } catch (...) {
        // A failed join: its text is printed; the thread handles detach below.
    }
    if (abandoned_) return;
    MutexGuard g(accept_lock_);
    accept_.reset();  // detaches an accept thread that is still there (none after a shutdown)
}

void RunningServer::shutdown() {
    if (abandoned_) return;
    if (os::process_id() != owner_pid_) {
        abandon_inherited();
        return;
    }
    shared_->stopping.exchange(true, std::memory_order_acq_rel);
    {
        // The accept thread looks at the stop flag after every accept, and a shut-down listener
        // fails every accept at once: this alone ends the thread, without a descriptor of our own.
        MutexGuard g(shared_->listener_lock);
        if (shared_->listener >= 0) shutdown_socket(shared_->listener);
    }

    {
        MutexGuard g(accept_lock_);
        std::optional<Thread> accept = std::exchange(accept_, std::nullopt);
        if (accept) {
            // The wake-up connection as well, while the thread runs; one that cannot be made (no
            // free descriptor) or is refused (the listener is down) is simply tried again.
            while (!accept->finished()) {
                connect_and_close(addr_, kWakeConnectTimeoutMs);
                if (accept->finished()) break;
                os::sleep_for_ns(kStopPollNs);
            }
            accept->join();
        }
    }

    // The accept thread has ended, so nothing can be registered any more: the list taken here is
    // every connection thread of this start.
    std::vector<ConnEntry> conns;
    {
        MutexGuard g(shared_->conns_lock);
        conns.swap(shared_->conns);
    }
    for (ConnEntry& e : conns) shutdown_socket(e.socket.get());
    for (ConnEntry& e : conns) {
        e.handle.join();
        e.socket.reset();
    }
}

void RunningServer::abandon_inherited() {
    abandoned_ = true;
    // The child's copies of the listener and the spare were closed at the fork; the numbers may be
    // files of the child's own by now. The registry may be mid-change and its mutex held by a thread
    // that does not exist here: keep all of it, and the accept thread's handle, untouched for the life
    // of the process.
    if (accept_) accept_->forget();
    new std::shared_ptr<ServerShared>(std::move(shared_));
}

size_t RunningServer::registered_connections() const {
    MutexGuard g(shared_->conns_lock);
    return shared_->conns.size();
}

namespace {

// Joins and closes the registry entries of connection threads that have ended. Requires the
// registry lock. Entries move from the back into the gaps, so the order is not kept.
void reap_finished(std::vector<ConnEntry>& conns) {
    size_t i = 0;
    while (i < conns.size()) {
        if (!conns[i].handle.finished()) {
            ++i;
            continue;
        }
        ConnEntry done = std::move(conns[i]);
        if (i + 1 != conns.size()) conns[i] = std::move(conns.back());
        conns.pop_back();
        done.handle.join();
        // done.socket closes here; the same position is examined again.
    }
}

}  // namespace

void accept_loop(AcceptJob job) noexcept {
    ServerShared& shared = *job.shared;
    try {
        for (;;) {
            // A spare that made room for an accept is taken again before the next accept, and
            // before every later one until a number is free: by then its client has been closed,
            // which frees one, or served. Without this the spare would help only once, and a table
            // that runs full a second time would leave its clients waiting in the backlog.
            if (!job.spare.valid()) retake_spare(job);
            auto accepted = accept_connection(job.listener.get());
            if (!accepted && out_of_descriptors(accepted.error()) && job.spare.valid()) {
                // With no descriptor left every accept fails at once, and clients would wait in the
                // backlog, connected but never answered, until one is freed. The spare makes room
                // for one accept, which waits for the next client (a stop wakes it as any other);
                // that client is then served or, with the table still full, closed at once.
                give_up_spare(job);
                accepted = accept_connection(job.listener.get());
            }
            if (!accepted || !accepted->peer) {
                if (accepted) accepted->socket.reset();
                if (shared.stopping.load(std::memory_order_acquire)) break;
                os::sleep_for_ns(RunningServer::kAcceptRetryNs);
                continue;
            }
            if (static_cast<uint64_t>(accepted->socket.get()) >= connection_fd_ceiling()) {
                // The connection would keep one of the descriptors left to the host: it is closed at
                // once, and the next client accepted without a pause, so a storm drains the backlog.
                accepted->socket.reset();
                if (shared.stopping.load(std::memory_order_acquire)) break;
                continue;
            }

            MutexGuard g(shared.conns_lock);
            if (shared.stopping.load(std::memory_order_acquire)) break;  // the socket closes with accepted
            reap_finished(shared.conns);
            auto dup = duplicate_socket(accepted->socket.get());
            if (!dup) continue;  // the client sees its connection closed without a reply

            ConnJob conn{job.ctx, std::move(accepted->socket)};
            ConnectionBody body = job.body;
            auto thread =
                Thread::spawn("tolvex-conn", [body, conn = std::move(conn)]() mutable { body(std::move(conn)); });
            if (!thread) continue;  // the job closed the accepted socket; the duplicate closes with dup
            shared.conns.push_back(ConnEntry{std::move(*thread), std::move(*dup)});
        }
    } catch (const InvariantViolation&) {
        // Printed already; only this thread ends.
    }
    {
        // Another process may hold a copy of the listener (one made without the fork handlers, such
        // as a spawned child before its exec), and closing ours would leave the port listening
        // through it, queueing clients that nobody accepts. A shutdown takes the socket itself out
        // of the listening state, for every copy.
        MutexGuard g(shared.listener_lock);
        shutdown_socket(job.listener.get());
        shared.listener = -1;
        job.listener.reset();
    }
    give_up_spare(job);
    // The context handle and the shared handle go with job.
}

}  // namespace tolvex::server
