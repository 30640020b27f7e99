/*
 * Thin wrappers over recv, send and setsockopt on a socket descriptor: each makes its one call,
 * turns a negative return into an IoError built from errno, and otherwise passes the count
 * through, so a recv_some result of 0 means the peer closed the stream.
 */
#include "server/socket_io.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace tolvex::server {

IoResult<size_t> recv_some(int fd, void* data, size_t len) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<size_t>(n);
}

IoResult<size_t> send_some(int fd, const void* data, size_t len) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<size_t>(n);
}

IoResult<void> set_nodelay(int fd) {
    int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

}  // namespace tolvex::server
