// The socket calls of the server runtime: host resolution, the listener, accept, descriptor
// duplication, shutdown and the short-lived wake-up connection of a stop.
//
// Every descriptor made here is close-on-exec, and every call interrupted by a signal is repeated,
// except where a comment says otherwise. Errors are IoErrors built from errno in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "core/error.hpp"
#include "core/os.hpp"

namespace tolvex::server {

// An IPv4 or IPv6 socket address.
class SocketAddr {
public:
    SocketAddr() = default;
    // Copies a sockaddr of family AF_INET or AF_INET6; nullopt for any other family.
    static std::optional<SocketAddr> from_raw(const sockaddr* sa, socklen_t len);
    static SocketAddr ipv4(const uint8_t (&octets)[4], uint16_t port);
    static SocketAddr ipv6(const uint8_t (&bytes)[16], uint16_t port);

    int family() const { return storage_.ss_family; }
    uint16_t port() const;
    void set_port(uint16_t port);
    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t raw_len() const { return len_; }
    // The address in its usual text form, IPv6 in brackets: "127.0.0.1:6380", "[::1]:6380".
    std::string to_string() const;

    // The address a stop connects to so that a blocked accept returns: this IP and port, with an
    // unspecified address turned into the loopback of its family, and no IPv6 flow information.
    // The scope identifier is kept for a link-local address, whose listener cannot be reached
    // without it (for every other address it is cleared).
    SocketAddr wake_address() const;

private:
    sockaddr_storage storage_{};
    socklen_t len_ = 0;
};

// "a.b.c.d" with four decimal parts of at most 255 and no leading zeros; nullopt otherwise.
std::optional<SocketAddr> parse_ipv4_literal(std::string_view host, uint16_t port);
// The textual form of an IPv6 address, without brackets or zone; nullopt otherwise.
std::optional<SocketAddr> parse_ipv6_literal(std::string_view host, uint16_t port);

// The host with the port as an ordered list: a literal gives its one address; any other host goes
// to the resolver (stream sockets, no service) and every IPv4 and IPv6 answer is kept, in order.
// A host that reaches the resolver with a NUL byte fails with invalid-input; a failed lookup with
// "failed to lookup address information: {}".
IoResult<std::vector<SocketAddr>> resolve_host(std::string_view host, uint16_t port);

// Socket, SO_REUSEADDR, bind and listen with the given backlog on the first address for which all
// four work. When every address fails, the error of the last one; an empty list fails with
// invalid-input "could not resolve to any addresses".
IoResult<os::Fd> bind_listener(const std::vector<SocketAddr>& addrs, int backlog);

// getsockname(2).
IoResult<SocketAddr> local_address(int fd);

// One accepted connection and its peer address; nullopt as the address when the peer is neither
// IPv4 nor IPv6.
struct Accepted {
    os::Fd socket;
    std::optional<SocketAddr> peer;
};
// accept4(2) with SOCK_CLOEXEC; repeated at once when a signal interrupts it.
IoResult<Accepted> accept_connection(int listener);

// Descriptors kept for the host process. Each connection holds three (its socket, the reader's
// duplicate and the registry's), and with nothing in the way clients could take every descriptor
// the process may open: the program hosting the server could then no longer open a file, save or
// rotate its WAL. The soft limit bounds descriptor numbers (a process can open a file while some
// number below it is free), so the rule is on numbers: a connection never keeps a descriptor at or
// above the ceiling, the soft limit less a reserve of 64 or a tenth of the limit, whichever is
// smaller. The numbers from the ceiling up are then free for the host whatever the clients do, but
// for two brief exceptions: a descriptor found above the ceiling is held until it is closed again,
// and a waiting accept holds the number it will hand out (one of the host's while every number
// below the ceiling is taken). As numbers are handed out lowest first, the server fills every free
// number below the ceiling before it turns a client away. Checking the number a new descriptor got
// costs one getrlimit, where counting the descriptors in use would mean walking the table.
constexpr uint64_t kHostReserveMax = 64;
// The ceiling under a soft limit of `limit` (UINT64_MAX: no limit, no ceiling).
uint64_t connection_fd_ceiling(uint64_t limit);
// The ceiling under the soft limit in force now.
uint64_t connection_fd_ceiling();

// fcntl(F_DUPFD_CLOEXEC) from 3 up, for a connection: a duplicate that lands at or above
// connection_fd_ceiling() is closed again and the call fails with EMFILE.
IoResult<os::Fd> duplicate_socket(int fd);

// shutdown(SHUT_RDWR); errors ignored.
void shutdown_socket(int fd) noexcept;

// Opens a TCP connection to addr in non-blocking mode, waits at most timeout_ms for it to complete,
// and closes it at once whatever the outcome. True when the connection was established.
bool connect_and_close(const SocketAddr& addr, int timeout_ms) noexcept;

}  // namespace tolvex::server
