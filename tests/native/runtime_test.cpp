// The server runtime on its own: addresses, binding, the accept loop's registry and the shutdown.
// Connections run a small echo body instead of the RESP connection loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/store.hpp"
#include "server/net.hpp"
#include "server/runtime.hpp"

namespace tolvex::server {
namespace {

std::atomic<int> g_echo_finished{0};

void echo_body(ConnJob job) noexcept {
    char buf[512];
    for (;;) {
        ssize_t n = ::recv(job.stream.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(job.stream.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    g_echo_finished.fetch_add(1);
}

StoreHandle small_store() {
    StoreConfig cfg;
    cfg.shards = 1;
    cfg.sweep_interval_ms = 0;
    return Store::new_store(cfg);
}

size_t count_entries(const char* dir) {
    size_t n = 0;
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The server threads of this process. Sanitizer runtimes start helper threads of their own, so
// only threads with the server's names are counted.
size_t count_server_threads() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tolvex-accept" || name == "tolvex-conn") ++n;
    }
    closedir(d);
    return n;
}

// Whether the count of server threads comes down to n. A joined thread can stay listed in
// /proc/self/task for a moment: join returns once the thread has left user space, a little before the
// kernel releases its task.
bool server_threads_settle_to(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (count_server_threads() != n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True while a thread named "tolvex-accept" is blocked in accept4(2).
bool accept_thread_waits() {
    bool waits = false;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "tolvex-accept") continue;
        std::ifstream syscall(task + "/syscall");
        long number = -1;
        syscall >> number;
        waits = waits || number == SYS_accept4;
    }
    closedir(d);
    return waits;
}

// Polls cond for up to `limit`.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// A blocking client socket with a generous receive timeout, so a fault fails the test, not CI.
os::Fd connect_to(const SocketAddr& addr) {
    os::Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), addr.raw(), addr.raw_len()) != 0) return os::Fd();
    return fd;
}

SocketAddr loopback(uint16_t port) {
    const uint8_t lo[4] = {127, 0, 0, 1};
    return SocketAddr::ipv4(lo, port);
}

std::string roundtrip(int fd, const std::string& text) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "<send failed>";
    std::string got;
    char buf[256];
    while (got.size() < text.size()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got + "<closed>";
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Lowers the soft descriptor limit to `limit` (never raises it) until restore() or destruction.
class LowerLimit {
public:
    explicit LowerLimit(rlim_t limit) {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        rlimit low = saved_;
        low.rlim_cur = std::min(saved_.rlim_cur, limit);
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    LowerLimit(const LowerLimit&) = delete;
    LowerLimit& operator=(const LowerLimit&) = delete;
    ~LowerLimit() { restore(); }

    bool ok() const { return ok_; }
    // Lowers the soft limit further, below descriptors already open.
    bool lower_to(rlim_t limit) {
        rlimit low = saved_;
        low.rlim_cur = limit;
        return ok_ && setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    void restore() {
        if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Lowers the soft descriptor limit to `limit` (never raises it) and takes every free descriptor
// below it with /dev/null; both are undone by release() and on destruction.
class FullTable {
public:
    explicit FullTable(rlim_t limit) : limit_(limit) {
        fillers_.reserve(limit);  // no allocation needs a descriptor, but keep growth out of the way
        for (;;) {
            os::Fd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!f.valid()) break;
            fillers_.push_back(std::move(f));
        }
        // Is the table really full?
        os::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        full_ = !probe.valid() && errno == EMFILE;
    }
    FullTable(const FullTable&) = delete;
    FullTable& operator=(const FullTable&) = delete;
    ~FullTable() { release(); }

    bool ok() const { return limit_.ok() && full_; }
    // Lowers the soft limit further, below descriptors already open.
    bool lower_to(rlim_t limit) { return full_ && limit_.lower_to(limit); }
    // Closes the lowest-numbered descriptor it took, so that one number is free again.
    bool give_back_lowest() {
        auto lowest = std::min_element(fillers_.begin(), fillers_.end(),
                                       [](const os::Fd& a, const os::Fd& b) { return a.get() < b.get(); });
        if (lowest == fillers_.end()) return false;
        fillers_.erase(lowest);
        return true;
    }
    void release() {
        fillers_.clear();
        limit_.restore();
    }

private:
    LowerLimit limit_;
    bool full_ = false;
    std::vector<os::Fd> fillers_;
};

// ---- address handling

TEST(ServerAddress, Ipv4LiteralsAreStrictDottedDecimal) {
    struct Case {
        const char* text;
        bool literal;
    } cases[] = {
        {"127.0.0.1", true},   {"0.0.0.0", true},    {"255.255.255.255", true}, {"10.0.0.01", false},
        {"256.0.0.1", false},  {"1.2.3", false},      {"1.2.3.4.5", false},      {"1.2.3.", false},
        {" 1.2.3.4", false},   {"1.2.3.4 ", false},   {"1.2.3.4444", false},     {"", false},
        {"localhost", false},  {"::1", false},
    };
    for (const Case& c : cases) {
        auto a = parse_ipv4_literal(c.text, 80);
        EXPECT_EQ(a.has_value(), c.literal) << c.text;
        if (a) {
            EXPECT_EQ(a->family(), AF_INET);
            EXPECT_EQ(a->to_string(), std::string(c.text) + ":80");
        }
    }
}

TEST(ServerAddress, Ipv6LiteralsTakeTheTextualFormOnly) {
    EXPECT_EQ(parse_ipv6_literal("::1", 7)->to_string(), "[::1]:7");
    EXPECT_EQ(parse_ipv6_literal("fe80::1:2", 7)->to_string(), "[fe80::1:2]:7");
    EXPECT_FALSE(parse_ipv6_literal("[::1]", 7));
    EXPECT_FALSE(parse_ipv6_literal("fe80::1%lo", 7));
    EXPECT_FALSE(parse_ipv6_literal(std::string_view("::1\0x", 5), 7));
}

TEST(ServerAddress, WakeAddressTurnsUnspecifiedIntoLoopback) {
    struct Case {
        const char* bound;
        const char* wake;
    } cases[] = {
        {"0.0.0.0", "127.0.0.1:6380"},
        {"10.1.2.3", "10.1.2.3:6380"},
        {"::", "[::1]:6380"},
        {"2001:db8::5", "[2001:db8::5]:6380"},
    };
    for (const Case& c : cases) {
        auto a = resolve_host(c.bound, 6380);
        ASSERT_TRUE(a && a->size() == 1) << c.bound;
        EXPECT_EQ((*a)[0].wake_address().to_string(), c.wake) << c.bound;
    }
}

TEST(ServerAddress, WakeAddressDropsFlowInfoAndKeepsOnlyALinkLocalScope) {
    sockaddr_in6 raw{};
    raw.sin6_family = AF_INET6;
    raw.sin6_port = htons(9);
    raw.sin6_flowinfo = htonl(0x12345);
    raw.sin6_scope_id = 3;
    inet_pton(AF_INET6, "fe80::1", &raw.sin6_addr);
    auto link_local = SocketAddr::from_raw(reinterpret_cast<sockaddr*>(&raw), sizeof raw)->wake_address();
    auto* w = reinterpret_cast<const sockaddr_in6*>(link_local.raw());
    EXPECT_EQ(w->sin6_scope_id, 3u);
    EXPECT_EQ(w->sin6_flowinfo, 0u);

    inet_pton(AF_INET6, "2001:db8::1", &raw.sin6_addr);
    auto global = SocketAddr::from_raw(reinterpret_cast<sockaddr*>(&raw), sizeof raw)->wake_address();
    w = reinterpret_cast<const sockaddr_in6*>(global.raw());
    EXPECT_EQ(w->sin6_scope_id, 0u);
    EXPECT_EQ(w->sin6_flowinfo, 0u);
    EXPECT_EQ(global.port(), 9);
}

TEST(ServerAddress, ResolverFailuresCarryTheirTexts) {
    auto nul = resolve_host(std::string_view("local\0host", 10), 1);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(nul.error().message, "file name contained an unexpected NUL byte");

    auto unknown = resolve_host("no-such-host.invalid", 1);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message.rfind("failed to lookup address information: ", 0), 0u)
        << unknown.error().message;

    auto local = resolve_host("localhost", 4242);
    ASSERT_TRUE(local) << local.error().message;
    ASSERT_FALSE(local->empty());
    for (const SocketAddr& a : *local) EXPECT_EQ(a.port(), 4242);
}

TEST(ServerBind, NoAddressesAndEveryAddressFailing) {
    auto none = bind_listener({}, 128);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(none.error().message, "could not resolve to any addresses");

    // 192.0.2.1 is a documentation address that no local interface holds.
    auto foreign = *parse_ipv4_literal("192.0.2.1", 0);
    auto taken = bind_listener({loopback(0)}, 128);
    ASSERT_TRUE(taken);
    auto taken_addr = *local_address(taken->get());
    auto both = bind_listener({foreign, taken_addr}, 128);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().os_errno, EADDRINUSE) << "the error is the last address's";
}

TEST(ServerBind, TheFirstAddressThatBindsWins) {
    auto foreign = *parse_ipv4_literal("192.0.2.1", 0);
    auto fd = bind_listener({foreign, loopback(0)}, 128);
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_EQ(local_address(fd->get())->to_string().rfind("127.0.0.1:", 0), 0u);
}

// ---- running

TEST(RunningServer, ServesStopsIdleClientsAndLeavesNothingBehind) {
    const size_t tasks_before = count_server_threads();
    const size_t fds_before = count_entries("/proc/self/fd");
    g_echo_finished = 0;
    {
        auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
        ASSERT_TRUE(server) << server.error().message;
        auto& s = **server;
        ASSERT_NE(s.port(), 0);
        EXPECT_EQ(s.wake_address().to_string(), "127.0.0.1:" + std::to_string(s.port()));

        std::vector<os::Fd> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(connect_to(loopback(s.port())));
            ASSERT_TRUE(clients.back().valid());
            EXPECT_EQ(roundtrip(clients.back().get(), "hello " + std::to_string(i)), "hello " + std::to_string(i));
        }
        EXPECT_TRUE(eventually([&] { return s.registered_connections() == 5; }));
        EXPECT_EQ(count_server_threads(), tasks_before + 6) << "the accept thread and one per client";
        s.shutdown();
        EXPECT_EQ(g_echo_finished.load(), 5) << "every connection thread has ended when shutdown returns";
        EXPECT_EQ(s.registered_connections(), 0u);
        for (os::Fd& c : clients) {
            char b;
            EXPECT_EQ(::recv(c.get(), &b, 1, 0), 0) << "the idle client sees its connection closed";
        }
        EXPECT_TRUE(server_threads_settle_to(tasks_before)) << count_server_threads();
        s.shutdown();  // a second stop does nothing
        EXPECT_EQ(count_server_threads(), tasks_before);
        EXPECT_FALSE(connect_to(loopback(s.port())).valid()) << "the listener is closed";
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
}

TEST(RunningServer, DestroyingARunningServerStopsIt) {
    const size_t tasks_before = count_server_threads();
    os::Fd client;
    {
        auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
        ASSERT_TRUE(server);
        client = connect_to(loopback((*server)->port()));
        EXPECT_EQ(roundtrip(client.get(), "x"), "x");
    }
    char b;
    EXPECT_EQ(::recv(client.get(), &b, 1, 0), 0);
    EXPECT_TRUE(server_threads_settle_to(tasks_before)) << count_server_threads();
}

TEST(RunningServer, UnspecifiedAddressesStopThroughLoopback) {
    for (const char* host : {"0.0.0.0", "::"}) {
        auto server = RunningServer::start(host, 0, std::nullopt, small_store(), echo_body);
        if (!server && std::string(host) == "::") GTEST_SKIP() << "no IPv6 here: " << server.error().message;
        ASSERT_TRUE(server) << host << ": " << server.error().message;
        (*server)->shutdown();
        EXPECT_EQ((*server)->registered_connections(), 0u);
    }
}

TEST(RunningServer, FinishedConnectionsAreReapedAtTheNextAccept) {
    g_echo_finished = 0;
    auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
    ASSERT_TRUE(server);
    auto& s = **server;
    for (int i = 0; i < 20; ++i) {
        os::Fd c = connect_to(loopback(s.port()));
        EXPECT_EQ(roundtrip(c.get(), "a"), "a");
    }
    ASSERT_TRUE(eventually([] { return g_echo_finished.load() == 20; }));
    os::Fd live = connect_to(loopback(s.port()));
    EXPECT_EQ(roundtrip(live.get(), "b"), "b");
    EXPECT_EQ(s.registered_connections(), 1u) << "only the live connection stays registered";
}

TEST(RunningServer, StopTakesThePortDownWhileAForkedChildStillHoldsTheListener) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "forks while another thread runs";
#else
    // A child forked from a process with a running server (a worker pool, say) inherits the listener
    // and may never stop the server itself. Once the parent stops, the port must refuse clients
    // rather than queue them behind a listener that nobody accepts on.
    auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
    ASSERT_TRUE(server);
    const uint16_t port = (*server)->port();
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(release[1]);
        char c;
        (void)!::read(release[0], &c, 1);  // keeps every inherited descriptor until the parent is done
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(release[0]);
    (*server)->shutdown();
    EXPECT_FALSE(connect_to(loopback(port)).valid()) << "the stopped server's port still takes connections";
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

TEST(RunningServer, StopsWithoutAFreeDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour checker probes memory through a pipe, which a full descriptor table refuses";
#endif
    // With every descriptor taken, the wake-up connection cannot be made: the stop must end the
    // accept thread without it, for either family, and while a forked child holds the listener.
    struct Case {
        const char* host;
        bool fork_child;
    } cases[] = {{"127.0.0.1", false}, {"::1", false}, {"127.0.0.1", true}};
    for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
        if (c.fork_child) continue;  // forks while another thread runs
#endif
        SCOPED_TRACE(std::string(c.host) + (c.fork_child ? " with a forked child" : ""));
        g_echo_finished = 0;
        auto server = RunningServer::start(c.host, 0, std::nullopt, small_store(), echo_body);
        if (!server && std::string(c.host) == "::1") continue;  // no IPv6 here
        ASSERT_TRUE(server) << server.error().message;
        auto& s = **server;
        os::Fd client = connect_to(s.wake_address());
        ASSERT_EQ(roundtrip(client.get(), "idle"), "idle");
        ASSERT_TRUE(eventually([&] { return s.registered_connections() == 1; }));

        int release[2] = {-1, -1};
        pid_t child = -1;
        if (c.fork_child) {
            ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
            child = fork();
            if (child == 0) {
                ::close(release[1]);
                char b;
                (void)!::read(release[0], &b, 1);  // holds every inherited descriptor until released
                _exit(0);
            }
            ASSERT_GT(child, 0);
            ::close(release[0]);
        }

        std::atomic<bool> stopped{false};
        uint64_t stop_ns = 0;
        bool in_time = false;
        {
            FullTable full(256);
            ASSERT_TRUE(full.ok()) << "could not fill the descriptor table";
            std::thread stopper([&] {
                const uint64_t t0 = os::monotonic_ns();
                s.shutdown();
                stop_ns = os::monotonic_ns() - t0;
                stopped = true;
            });
            in_time = eventually([&] { return stopped.load(); }, std::chrono::seconds(5));
            full.release();  // lets a stop that waits for a descriptor end, so the test can report it
            stopper.join();
        }
        EXPECT_TRUE(in_time) << "the stop waited for a free descriptor";
        EXPECT_LT(stop_ns, 1'000'000'000u);
        EXPECT_EQ(g_echo_finished.load(), 1);
        char b;
        EXPECT_EQ(::recv(client.get(), &b, 1, 0), 0) << "the idle client sees its connection closed";
        if (c.fork_child) {
            ::close(release[1]);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
}

// ---- descriptors kept for the host

TEST(HostReserve, CeilingIsTheLimitLessATenthOrSixtyFour) {
    struct Case {
        uint64_t limit, ceiling;
    } cases[] = {
        {1024, 960}, {640, 576}, {639, 576}, {256, 231}, {64, 58}, {10, 9}, {9, 9}, {0, 0},
        {1048576, 1048512}, {UINT64_MAX, UINT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(connection_fd_ceiling(c.limit), c.ceiling) << c.limit;
}

// Lists this process's open descriptors through a directory stream opened beforehand, so that a
// listing needs no descriptor even when the table is full.
class FdLister {
public:
    FdLister() : dir_(opendir("/proc/self/fd")) {}
    FdLister(const FdLister&) = delete;
    FdLister& operator=(const FdLister&) = delete;
    ~FdLister() {
        if (dir_ != nullptr) closedir(dir_);
    }
    bool ok() const { return dir_ != nullptr; }
    int own() const { return dirfd(dir_); }
    // What descriptor fd refers to ("/dev/null", "socket:[123]"); empty when it is not open.
    std::string target(int fd) const {
        char buf[256];
        const ssize_t n = ::readlinkat(dirfd(dir_), std::to_string(fd).c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // The open descriptors that refer to `path`; the accept thread's spare is one on /dev/null.
    size_t count_on(const std::string& path) {
        size_t n = 0;
        for (int fd : from(0)) n += target(fd) == path;
        return n;
    }
    // The open descriptors numbered at or above `from`, the stream's own left out.
    std::set<int> from(int from) {
        std::set<int> fds;
        rewinddir(dir_);
        while (dirent* e = readdir(dir_)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd >= from && fd != dirfd(dir_)) fds.insert(fd);
        }
        return fds;
    }

private:
    DIR* dir_;
};

// 0: served, 1: closed by the server, 2: no answer.
int probe(int fd) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return 1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return 2;
    char b;
    return ::recv(fd, &b, 1, 0) == 1 ? 0 : 1;
}

TEST(RunningServer, ConnectionsNeverKeepTheHostsDescriptors) {
    // 2,000 connection attempts under a soft limit of 256. The server serves while its descriptors
    // stay below the ceiling and closes every later client at once (which then goes away, as if it
    // came from another process); no descriptor at or above the ceiling is the server's, and the
    // host can open files there.
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    const rlim_t limit = std::min<rlim_t>(now.rlim_cur, 256);
    const int ceiling = static_cast<int>(connection_fd_ceiling(limit));
    ASSERT_LT(static_cast<int>(count_entries("/proc/self/fd")) + 40, ceiling) << "too much open already";
    FdLister fds;
    ASSERT_TRUE(fds.ok());
    const std::set<int> inherited = fds.from(ceiling);  // descriptors this process came with
    auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
    ASSERT_TRUE(server);
    auto& s = **server;
    LowerLimit lowered(limit);
    ASSERT_TRUE(lowered.ok());

    std::vector<os::Fd> served;
    int refused = 0, unanswered = 0;
    std::set<int> foreign;  // descriptors at or above the ceiling that are not the test's
    for (int attempt = 0; attempt < 2000; ++attempt) {
        os::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(c.valid()) << "this process ran out of descriptors after " << attempt << " attempts";
        const SocketAddr to = loopback(s.port());
        ASSERT_EQ(::connect(c.get(), to.raw(), to.raw_len()), 0) << errno;
        const int got = probe(c.get());
        if (got == 0) {
            served.push_back(std::move(c));
            continue;
        }
        refused += got == 1;
        unanswered += got == 2;
        if (got == 1 && refused % 100 == 1) {  // the server's descriptors, now and then during the storm
            std::set<int> mine = inherited;
            mine.insert(c.get());
            for (const os::Fd& k : served) mine.insert(k.get());
            for (int fd : fds.from(ceiling))
                if (!mine.count(fd)) foreign.insert(fd);
        }
    }
    EXPECT_EQ(unanswered, 0) << "clients left waiting in the backlog";
    EXPECT_GT(served.size(), 20u);
    EXPECT_GT(refused, 0) << "the server never reached its ceiling";
    EXPECT_TRUE(foreign.empty()) << foreign.size() << " descriptors at or above " << ceiling
                                 << " are not the test's, the first " << *foreign.begin();
    for (const os::Fd& c : served) EXPECT_EQ(probe(c.get()), 0) << "an existing client is no longer served";

    size_t served_high = 0;  // the test's own clients may sit above the ceiling too
    for (const os::Fd& c : served) served_high += c.get() >= ceiling;
    std::vector<os::Fd> files;
    for (;;) {
        os::Fd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!f.valid()) break;
        files.push_back(std::move(f));
    }
    // The accept thread's waiting accept holds one number of its own, possibly one of these.
    EXPECT_GE(files.size(), static_cast<size_t>(limit) - ceiling - served_high - inherited.size() - 1)
        << "the host could not open what is left of its reserve";
    files.clear();
    s.shutdown();
}

TEST(RunningServer, WithNoDescriptorLeftAClientIsClosedAtOnceAndLaterOnesServed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour checker probes memory through a pipe, which a full descriptor table refuses";
#endif
    FdLister fds;
    ASSERT_TRUE(fds.ok());
    auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
    ASSERT_TRUE(server);
    auto& s = **server;
    const SocketAddr to = loopback(s.port());
    os::Fd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    os::Fd waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(eventually(accept_thread_waits));
    {
        FullTable full(256);
        ASSERT_TRUE(full.ok());
        // A waiting accept holds the number it will give the next client: the one number below
        // the limit that is not open now. With the limit lowered to it, the first client gets it,
        // above the limit, and is closed at once; from then on no number is free for an accept.
        const std::set<int> open = fds.from(0);
        int held = 0;
        while (open.count(held) || held == fds.own()) ++held;
        ASSERT_LT(held, 256);
        ASSERT_TRUE(full.lower_to(static_cast<rlim_t>(held)));
        ASSERT_EQ(::connect(first.get(), to.raw(), to.raw_len()), 0) << errno;
        EXPECT_EQ(probe(first.get()), 1);
        ASSERT_EQ(::connect(waiting.get(), to.raw(), to.raw_len()), 0) << errno;  // needs no descriptor
        EXPECT_EQ(probe(waiting.get()), 1) << "the client was left waiting in the backlog";
    }
    os::Fd later = connect_to(to);
    ASSERT_TRUE(later.valid());
    EXPECT_EQ(roundtrip(later.get(), "after"), "after");
}

TEST(RunningServer, TheSpareIsBackForEveryFullTable) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour checker probes memory through a pipe, which a full descriptor table refuses";
#endif
    // The table runs full again and again, with ordinary clients served in between. Each time a
    // client served at the last free numbers leaves the accept thread none, and the spare must let
    // each waiting client in and close it. The ordinary clients of a round stay connected through
    // the later rounds or leave again.
    struct Round {
        int served_after;  // ordinary clients once the table has room again
        bool leave;        // they disconnect before the next round
    } rounds[] = {{3, true}, {3, false}, {3, true}};
    FdLister fds;
    ASSERT_TRUE(fds.ok());
    const size_t on_null_before = fds.count_on("/dev/null");
    auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
    ASSERT_TRUE(server);
    auto& s = **server;
    ASSERT_EQ(fds.count_on("/dev/null"), on_null_before + 1) << "the accept thread holds one spare";
    const SocketAddr to = loopback(s.port());
    std::vector<os::Fd> kept;
    int round_no = 0;
    for (const Round& r : rounds) {
        SCOPED_TRACE("round " + std::to_string(++round_no));
        // The test's sockets are made while there is room; connecting needs no descriptor.
        os::Fd last(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        os::Fd waiting[2] = {os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                             os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
        ASSERT_TRUE(eventually(accept_thread_waits));
        {
            FullTable full(256);
            ASSERT_TRUE(full.ok());
            // Free now: the number the waiting accept holds and the one given back. The client
            // takes both, its socket and the registry's duplicate.
            ASSERT_TRUE(full.give_back_lowest());
            ASSERT_EQ(::connect(last.get(), to.raw(), to.raw_len()), 0) << errno;
            ASSERT_EQ(probe(last.get()), 0) << "the client at the last free numbers was not served";
            for (os::Fd& w : waiting) {
                ASSERT_EQ(::connect(w.get(), to.raw(), to.raw_len()), 0) << errno;
                EXPECT_EQ(probe(w.get()), 1) << "0: served with the table full, 2: left waiting in the backlog";
            }
        }
        std::vector<os::Fd> served;
        served.push_back(std::move(last));
        for (int i = 0; i < r.served_after; ++i) {
            served.push_back(connect_to(to));
            ASSERT_TRUE(served.back().valid());
            EXPECT_EQ(roundtrip(served.back().get(), "after"), "after");
        }
        if (r.leave) {
            // A leaver's registry entry and its duplicate go at the first accept after its thread
            // has ended; were that the accept of the next round's waiting client, the reap would
            // make room to serve it. Clients that stay come until one of them has reaped them all
            // (its entry is in once the accept thread waits again).
            served.clear();
            for (int tries = 0; served.empty() || s.registered_connections() != kept.size() + served.size(); ++tries) {
                ASSERT_LT(tries, 100) << "the leavers' entries were never reaped";
                if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                served.push_back(connect_to(to));
                ASSERT_EQ(roundtrip(served.back().get(), "reap"), "reap");
                ASSERT_TRUE(eventually(accept_thread_waits));
            }
        }
        for (os::Fd& c : served) kept.push_back(std::move(c));
        EXPECT_TRUE(eventually([&] { return s.registered_connections() == kept.size(); }))
            << s.registered_connections() << " registered for " << kept.size() << " clients";
        EXPECT_TRUE(eventually([&] { return fds.count_on("/dev/null") == on_null_before + 1; },
                               std::chrono::seconds(5)))
            << "the spare descriptor is not back";
    }
    for (const os::Fd& c : kept) EXPECT_EQ(probe(c.get()), 0) << "a kept client is no longer served";
}

// What a forked child holds of a server it inherited once it has stopped it: nothing of the
// server's, and every file of its own.
TEST(RunningServer, AForkedChildClosesTheListenerAndTheSpareAndNothingElse) {
    struct Case {
        const char* name;
        bool stopped_before_fork;  // the parent's accept thread had closed both already
    } cases[] = {{"running", false}, {"stopped before the fork", true}};
    for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
        if (!c.stopped_before_fork) continue;  // forks while another thread runs
#endif
        SCOPED_TRACE(c.name);
        FdLister fds;
        ASSERT_TRUE(fds.ok());
        int own[2];  // the child's own files, opened ahead so that they hold other numbers
        ASSERT_EQ(::pipe2(own, O_CLOEXEC), 0);
        const std::set<int> before = fds.from(0);
        auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
        ASSERT_TRUE(server);
        int listener = -1, spare = -1;
        for (int fd : fds.from(0)) {
            if (before.count(fd)) continue;
            const std::string t = fds.target(fd);
            if (t == "/dev/null")
                spare = fd;
            else if (t.rfind("socket:", 0) == 0)
                listener = fd;
            else
                ADD_FAILURE() << "a start opened " << fd << " -> " << t;
        }
        ASSERT_GE(listener, 0);
        ASSERT_GE(spare, 0);
        ASSERT_EQ(fds.from(0).size(), before.size() + 2) << "a start opens the listener and the spare only";
        if (c.stopped_before_fork) (*server)->shutdown();

        const pid_t pid = fork();
        if (pid == 0) {
            int code = 0;
            if (c.stopped_before_fork) {
                // The child's own files under the numbers the server gave up.
                if (::dup3(own[0], listener, O_CLOEXEC) != listener || ::dup3(own[1], spare, O_CLOEXEC) != spare)
                    _exit(10);
            }
            (*server)->shutdown();
            const bool listener_open = ::fcntl(listener, F_GETFD) != -1;
            const bool spare_open = ::fcntl(spare, F_GETFD) != -1;
            if (c.stopped_before_fork) {
                struct stat mine{}, at{};
                if (!listener_open || ::fstat(own[0], &mine) != 0 || ::fstat(listener, &at) != 0 ||
                    mine.st_ino != at.st_ino)
                    code |= 1;
                if (!spare_open || ::fstat(own[1], &mine) != 0 || ::fstat(spare, &at) != 0 ||
                    mine.st_ino != at.st_ino)
                    code |= 2;
            } else {
                code |= listener_open ? 1 : 0;
                code |= spare_open ? 2 : 0;
            }
            _exit(code);
        }
        ASSERT_GT(pid, 0);
        ::close(own[0]);
        ::close(own[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        const int code = WEXITSTATUS(status);
        ASSERT_NE(code, 10) << "the child could not set its own files up";
        if (c.stopped_before_fork) {
            EXPECT_FALSE(code & 1) << "the child's file under the listener's old number was closed";
            EXPECT_FALSE(code & 2) << "the child's file under the spare's old number was closed";
        } else {
            EXPECT_FALSE(code & 1) << "the child kept the listener open";
            EXPECT_FALSE(code & 2) << "the child kept the spare open";
        }
        // The parent's server is untouched by the child's stop.
        if (!c.stopped_before_fork) {
            os::Fd client = connect_to(loopback((*server)->port()));
            ASSERT_TRUE(client.valid());
            EXPECT_EQ(roundtrip(client.get(), "still"), "still");
        }
    }
}

// A child that closes everything it inherited (as daemons and the children of a process spawner do)
// and opens files of its own may get the listener's and the spare's numbers; stopping or dropping its
// copy of the server afterwards must leave those files alone.
TEST(RunningServer, AForkedChildKeepsItsOwnFilesUnderTheServersNumbers) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "forks while another thread runs";
#else
    char dir[] = "/tmp/tolvex-fork-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string paths[2] = {std::string(dir) + "/listener", std::string(dir) + "/spare"};
    FdLister fds;
    ASSERT_TRUE(fds.ok());
    const std::set<int> before = fds.from(0);
    auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
    ASSERT_TRUE(server);
    int numbers[2] = {-1, -1};  // the listener's, the spare's
    for (int fd : fds.from(0)) {
        if (before.count(fd)) continue;
        const std::string t = fds.target(fd);
        numbers[t == "/dev/null" ? 1 : 0] = fd;
    }
    ASSERT_GE(numbers[0], 0);
    ASSERT_GE(numbers[1], 0);

    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "dropped" : "stopped");
        const pid_t pid = fork();
        if (pid == 0) {
            if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
                for (int fd = 3; fd < 65536; ++fd) ::close(fd);
            }
            for (int i = 0; i < 2; ++i) {
                const int fd = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0) _exit(10);
                if (fd != numbers[i]) {
                    if (::dup3(fd, numbers[i], O_CLOEXEC) != numbers[i]) _exit(10);
                    ::close(fd);
                }
            }
            if (destroy)
                server->reset();
            else
                (*server)->shutdown();
            int code = 0;
            for (int i = 0; i < 2; ++i)
                if (::write(numbers[i], "mine", 4) != 4) code |= 1 << i;
            _exit(code);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        const int code = WEXITSTATUS(status);
        ASSERT_NE(code, 10) << "the child could not set its own files up";
        EXPECT_FALSE(code & 1) << "the child's file under the listener's number was closed";
        EXPECT_FALSE(code & 2) << "the child's file under the spare's number was closed";
        for (const std::string& path : paths) {
            std::ifstream in(path);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, "mine") << path;
        }
    }
    // The parent's server is untouched by either.
    os::Fd client = connect_to(loopback((*server)->port()));
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(roundtrip(client.get(), "still"), "still");
    for (const std::string& path : paths) ::unlink(path.c_str());
    ::rmdir(dir);
#endif
}

TEST(RunningServer, APortInUseFailsWithTheBindError) {
    auto first = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store(), echo_body);
    ASSERT_TRUE(first);
    auto second = RunningServer::start("127.0.0.1", (*first)->port(), std::nullopt, small_store(), echo_body);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_errno, EADDRINUSE);
}

}  // namespace
}  // namespace tolvex::server
