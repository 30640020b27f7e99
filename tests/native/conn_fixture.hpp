// A connection thread over one end of a socket pair, and the client's end, for the command and
// connection tests. No listener is involved: the test plays the accept loop.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/os.hpp"
#include "core/store.hpp"
#include "server/connection.hpp"

namespace tolvex::server::testing {

// Long enough for a loaded machine; only reached when a reply never comes.
constexpr int kReplyTimeoutMs = 20'000;

inline StoreHandle small_store(ClockHandle clock = nullptr) {
    StoreConfig cfg;
    cfg.shards = 4;
    cfg.sweep_interval_ms = 0;
    if (!clock) clock = std::make_shared<SystemClock>();
    return Store::build(cfg, std::move(clock));
}

inline std::shared_ptr<ConnContext> make_context(StoreHandle store, std::optional<std::string> password = {}) {
    auto ctx = std::make_shared<ConnContext>();
    ctx->password = std::move(password);
    ctx->started_ns = os::monotonic_ns();
    ctx->store = std::move(store);
    ctx->bgsave_running = std::make_shared<std::atomic<bool>>(false);
    return ctx;
}

// One request in the multibulk form.
inline std::string cmd(std::initializer_list<std::string_view> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (std::string_view a : args) {
        out += "$" + std::to_string(a.size()) + "\r\n";
        out += a;
        out += "\r\n";
    }
    return out;
}
inline std::string cmd(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}
inline std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

// The client's end of a connection served by serve_connection on its own thread. With
// SOCK_SEQPACKET every send of either side is one message, so the test can count the server's
// sends and decide exactly which bytes the server receives at once.
class Conn {
public:
    explicit Conn(std::shared_ptr<const ConnContext> ctx, int type = SOCK_STREAM) {
        int sv[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) {
            ADD_FAILURE() << "socketpair: " << errno;
            return;
        }
        fd_ = os::Fd(sv[0]);
        // The registry's duplicate, through which a stop shuts the connection down.
        server_dup_ = os::Fd(::fcntl(sv[1], F_DUPFD_CLOEXEC, 3));
        thread_ = std::thread([job = ConnJob{std::move(ctx), os::Fd(sv[1])}]() mutable {
            serve_connection(std::move(job));
        });
    }
    ~Conn() { finish(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "send failed: " << errno;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Sends what the peer still takes; false once it has gone.
    bool send_lenient(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Reads until n bytes have arrived, the stream ends or the timeout passes.
    std::string recv_bytes(size_t n) {
        std::string out;
        while (out.size() < n) {
            std::string m = recv_message();
            if (m.empty()) break;
            out += m;
        }
        return out;
    }

    // One receive (one message on SOCK_SEQPACKET); empty at the end of the stream or on timeout.
    std::string recv_message() {
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, kReplyTimeoutMs);
        if (r <= 0) {
            ADD_FAILURE() << "no reply within the timeout";
            return {};
        }
        std::string buf(1 << 18, '\0');
        ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n <= 0) return {};
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    // Sends `request` and returns exactly as many bytes as `expected` has (fewer if the stream ends).
    std::string roundtrip(std::string_view request, size_t expected_len) {
        send(request);
        return recv_bytes(expected_len);
    }

    // True when the server has closed its end: a receive finds the end of the stream.
    bool closed_by_server() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, kReplyTimeoutMs) <= 0) return false;
        char c;
        return ::recv(fd_.get(), &c, 1, 0) == 0;
    }

    // Everything the server sends until it closes.
    std::string drain() {
        std::string out;
        for (;;) {
            std::string m = recv_message();
            if (m.empty()) return out;
            out += m;
        }
    }

    void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
    // What the server's stop does: shut the connection down through the registry's duplicate.
    void shutdown_from_server() { ::shutdown(server_dup_.get(), SHUT_RDWR); }

    // Closes the client's end and waits for the connection thread to end.
    void finish() {
        fd_.reset();
        if (thread_.joinable()) thread_.join();
        server_dup_.reset();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    os::Fd fd_;
    os::Fd server_dup_;
    std::thread thread_;
};

}  // namespace tolvex::server::testing
