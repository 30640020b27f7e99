// libFuzzer target: arbitrary bytes sent to serve_connection over a socket pair, on a fresh small
// store for each input.
//
// The first input byte picks the setup: bit 0 a password ("pw"), bit 1 a memory limit of 64 KiB
// with allkeys-lru (bit 2: noeviction instead). The rest is what the client sends, all of it at
// once, before it closes its writing side; it reads replies meanwhile so that neither side blocks.
//
// Checked besides crashes, sanitizer reports and hangs (libFuzzer's -timeout): the connection
// thread always ends, and what it sent is a sequence of whole, well-formed RESP2 replies (simple
// strings and errors on one line) whenever the stream ended cleanly.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/store.hpp"
#include "server/connection.hpp"

namespace {

using namespace tolvex;
using namespace tolvex::server;

// Advances one millisecond per reading, so expiry paths are reached and every run is the same.
class StepClock final : public Clock {
public:
    uint64_t now_ms() const override { return 1'000'000 + ms_.fetch_add(1, std::memory_order_relaxed); }

private:
    mutable std::atomic<uint64_t> ms_{0};
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "conn_fuzz: %s\n", what);
    std::abort();
}

// Checks that `s` is whole replies back to back. Returns false on any malformed byte.
class ReplyChecker {
public:
    bool check(std::string_view s) {
        pos_ = 0;
        s_ = s;
        while (pos_ < s_.size()) {
            if (!reply(0)) return false;
        }
        return true;
    }

private:
    // One line's content up to CR LF, which must not hold a bare CR or LF.
    bool line(std::string_view& out) {
        size_t lf = s_.find('\n', pos_);
        if (lf == std::string_view::npos || lf == pos_ || s_[lf - 1] != '\r') return false;
        out = s_.substr(pos_, lf - 1 - pos_);
        if (out.find('\r') != std::string_view::npos) return false;
        pos_ = lf + 1;
        return true;
    }
    static bool number(std::string_view t, int64_t& v) {
        if (t.empty() || t.size() > 20) return false;
        size_t i = t[0] == '-' ? 1 : 0;
        if (i == t.size()) return false;
        uint64_t acc = 0;
        for (; i < t.size(); ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            acc = acc * 10 + static_cast<uint64_t>(t[i] - '0');
        }
        v = static_cast<int64_t>(t[0] == '-' ? 0 - acc : acc);
        return true;
    }
    bool reply(int depth) {
        if (depth > 4 || pos_ >= s_.size()) return false;
        const char marker = s_[pos_++];
        std::string_view rest;
        if (!line(rest)) return false;
        int64_t n = 0;
        switch (marker) {
            case '+':
            case '-': return true;
            case ':': return number(rest, n);
            case '$':
                if (!number(rest, n) || n < -1) return false;
                if (n == -1) return true;
                if (s_.size() - pos_ < static_cast<uint64_t>(n) + 2) return false;
                pos_ += static_cast<size_t>(n);
                if (s_[pos_] != '\r' || s_[pos_ + 1] != '\n') return false;
                pos_ += 2;
                return true;
            case '*':
                if (!number(rest, n) || n < 0) return false;
                for (int64_t i = 0; i < n; ++i) {
                    if (!reply(depth + 1)) return false;
                }
                return true;
            default: return false;
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t setup = data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    StoreConfig cfg;
    cfg.shards = 2;
    cfg.sweep_interval_ms = 0;
    if (setup & 2) {
        cfg.max_memory = 64 * 1024;
        cfg.policy = (setup & 4) ? EvictionPolicy::NoEviction : EvictionPolicy::AllKeysLru;
    }
    auto ctx = std::make_shared<ConnContext>();
    if (setup & 1) ctx->password = "pw";
    ctx->started_ns = 0;
    ctx->store = Store::build(cfg, std::make_shared<StepClock>());
    ctx->bgsave_running = std::make_shared<std::atomic<bool>>(false);

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
    std::thread server([job = ConnJob{ctx, os::Fd(sv[1])}]() mutable { serve_connection(std::move(job)); });

    os::Fd client(sv[0]);
    if (::fcntl(client.get(), F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
    std::string replies;
    size_t sent = 0;
    bool writing = true, clean_end = false;
    if (input.empty()) {
        ::shutdown(client.get(), SHUT_WR);
        writing = false;
    }
    for (;;) {
        pollfd p{client.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
            if (n == 0) {
                clean_end = true;
                break;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // reset: the server closed with bytes unread
            if (n > 0) replies.append(buf, static_cast<size_t>(n));
        }
        if (writing && (p.revents & POLLOUT)) {
            ssize_t n = ::send(client.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server has closed
            if (sent == input.size()) {
                ::shutdown(client.get(), SHUT_WR);
                writing = false;
            }
        }
    }
    client.reset();
    server.join();

    if (clean_end && !ReplyChecker().check(replies)) fail("malformed reply stream");
    if (ctx.use_count() != 1) fail("the connection thread kept its context");
    return 0;
}
