// Socket transfers of the RESP server, and the socket-backed byte source and sink that the
// connection reader and writer run over.
//
// Each helper makes exactly one system call: an interruption by a signal comes back as an error of
// kind Interrupted (os_errno EINTR), so the caller decides whether to repeat it. The connection
// reader repeats it inside a request, the connection loop's wait for a request does not.
#pragma once

#include <cstddef>

#include "core/error.hpp"
#include "core/os.hpp"
#include "server/resp.hpp"

namespace tolvex::server {

// One recv(2) with no flags; 0 at the end of the stream.
IoResult<size_t> recv_some(int fd, void* data, size_t len);
// One send(2) with MSG_NOSIGNAL: a peer that has gone makes it fail with EPIPE instead of raising
// the broken-pipe signal.
IoResult<size_t> send_some(int fd, const void* data, size_t len);

// setsockopt(TCP_NODELAY, 1): replies leave at once instead of waiting for the peer's
// acknowledgement. The caller ignores a failure (a non-TCP socket, for one).
IoResult<void> set_nodelay(int fd);

// Receives from a socket it owns; the descriptor is closed when the source is destroyed.
class SocketSource final : public ByteSource {
public:
    explicit SocketSource(os::Fd fd) : fd_(std::move(fd)) {}
    IoResult<size_t> receive_some(char* data, size_t len) override { return recv_some(fd_.get(), data, len); }
    int fd() const { return fd_.get(); }

private:
    os::Fd fd_;
};

// Sends to a socket it owns; the descriptor is closed when the sink is destroyed. A ConnWriter over
// it must be destroyed first (declare the sink before the writer).
class SocketSink final : public ByteSink {
public:
    explicit SocketSink(os::Fd fd) : fd_(std::move(fd)) {}
    IoResult<size_t> send_some(const char* data, size_t len) override {
        return server::send_some(fd_.get(), data, len);
    }
    int fd() const { return fd_.get(); }

private:
    os::Fd fd_;
};

}  // namespace tolvex::server
