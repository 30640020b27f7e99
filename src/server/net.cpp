/*
 * Turns host text into socket addresses, opens the listener, accepts connections, duplicates and
 * shuts down connection sockets, and makes the throwaway connection that wakes a blocked accept.
 * SocketAddr keeps either family in one sockaddr_storage with the length of the family actually
 * held, and every routine here reads the family before using the family-specific view. Resolution
 * tries the two literal parsers before the resolver, and bind_listener walks the resulting list in
 * order. duplicate_socket enforces the descriptor ceiling that connection_fd_ceiling computes from
 * the current soft limit.
 */
#include "server/net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tolvex::server {

namespace {

// These views reinterpret the storage by family; a caller must have checked family() first, since
// the storage is large and aligned enough for either layout.
sockaddr_in& as_v4(sockaddr_storage& s) { return *reinterpret_cast<sockaddr_in*>(&s); }
const sockaddr_in& as_v4(const sockaddr_storage& s) { return *reinterpret_cast<const sockaddr_in*>(&s); }
sockaddr_in6& as_v6(sockaddr_storage& s) { return *reinterpret_cast<sockaddr_in6*>(&s); }
const sockaddr_in6& as_v6(const sockaddr_storage& s) { return *reinterpret_cast<const sockaddr_in6*>(&s); }

// errno is read at the moment of the call, so this must run straight after the failing system
// call, before anything else can overwrite it.
IoError last_os_error() { return IoError::from_errno(errno); }

}  // namespace

std::optional<SocketAddr> SocketAddr::from_raw(const sockaddr* sa, socklen_t len) {
    SocketAddr out;
    // The length test ensures the bytes copied were really supplied; a too-short length for a
    // known family also gives nullopt, and len_ is always the family's own size, not the given
    // len.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
        out.len_ = sizeof(sockaddr_in);
        return out;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&out.storage_, sa, sizeof(sockaddr_in6));
        out.len_ = sizeof(sockaddr_in6);
        return out;
    }
    return std::nullopt;
}

// The storage starts zeroed, so every field not set here (IPv6 flow and scope, IPv4 padding) stays
// zero; the port is stored in network order.
SocketAddr SocketAddr::ipv4(const uint8_t (&octets)[4], uint16_t port) {
    SocketAddr out;
    sockaddr_in& a = as_v4(out.storage_);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, octets, 4);
    out.len_ = sizeof(sockaddr_in);
    return out;
}

SocketAddr SocketAddr::ipv6(const uint8_t (&bytes)[16], uint16_t port) {
    SocketAddr out;
    sockaddr_in6& a = as_v6(out.storage_);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, bytes, 16);
    out.len_ = sizeof(sockaddr_in6);
    return out;
}

uint16_t SocketAddr::port() const {
    return ntohs(family() == AF_INET ? as_v4(storage_).sin_port : as_v6(storage_).sin6_port);
}

void SocketAddr::set_port(uint16_t port) {
    if (family() == AF_INET) as_v4(storage_).sin_port = htons(port);
    else as_v6(storage_).sin6_port = htons(port);
}

std::string SocketAddr::to_string() const {
    char ip[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &as_v4(storage_).sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(port());
    }
    inet_ntop(AF_INET6, &as_v6(storage_).sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(port());
}

SocketAddr SocketAddr::wake_address() const {
    if (family() == AF_INET) {
        const sockaddr_in& a = as_v4(storage_);
        uint8_t octets[4];
        std::memcpy(octets, &a.sin_addr, 4);
        if (a.sin_addr.s_addr == htonl(INADDR_ANY)) {
            const uint8_t loopback[4] = {127, 0, 0, 1};
            return ipv4(loopback, port());
        }
        return ipv4(octets, port());
    }
    const sockaddr_in6& a = as_v6(storage_);
    uint8_t bytes[16];
    std::memcpy(bytes, &a.sin6_addr, 16);
    if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) {
        const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return ipv6(loopback, port());
    }
    SocketAddr out = ipv6(bytes, port());
    if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr)) as_v6(out.storage_).sin6_scope_id = a.sin6_scope_id;
    return out;
}

std::optional<SocketAddr> parse_ipv4_literal(std::string_view host, uint16_t port) {
    uint8_t octets[4];
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= host.size() || host[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        while (pos < host.size() && host[pos] >= '0' && host[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(host[pos] - '0');
            ++pos;
        }
        size_t digits = pos - start;
        if (digits == 0 || value > 255) return std::nullopt;
        if (digits > 1 && host[start] == '0') return std::nullopt;  // no leading zeros
        octets[part] = static_cast<uint8_t>(value);
    }
    // Trailing bytes after the fourth part, such as a port suffix or a space, reject the whole
    // text.
    if (pos != host.size()) return std::nullopt;
    return SocketAddr::ipv4(octets, port);
}

// Rejecting a size of INET6_ADDRSTRLEN or more leaves room for the terminating NUL in the 46-byte
// buffer.
std::optional<SocketAddr> parse_ipv6_literal(std::string_view host, uint16_t port) {
    // inet_pton wants a C string; a NUL inside the text or an overlong text is no literal.
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN || host.find('\0') != std::string_view::npos)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    uint8_t bytes[16];
    if (inet_pton(AF_INET6, text, bytes) != 1) return std::nullopt;
    return SocketAddr::ipv6(bytes, port);
}

IoResult<std::vector<SocketAddr>> resolve_host(std::string_view host, uint16_t port) {
    // Literals never reach the resolver, so they cost no lookup and cannot fail on a NUL check.
    if (auto v4 = parse_ipv4_literal(host, port)) return std::vector<SocketAddr>{*v4};
    if (auto v6 = parse_ipv6_literal(host, port)) return std::vector<SocketAddr>{*v6};
    auto name = os::c_path(host);
    if (!name) return std::unexpected(name.error());

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // With no service the answers carry port 0, which set_port replaces below.
    int rc = getaddrinfo(name->c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        std::string desc;
        // EAI_SYSTEM means the cause is in errno rather than in the resolver's own code.
        if (rc == EAI_SYSTEM) {
            IoError e = last_os_error();
            desc = e.message;
        } else {
            desc = gai_strerror(rc);
        }
        return std::unexpected(IoError::own(IoErrorKind::Other, "failed to lookup address information: " + desc));
    }
    std::vector<SocketAddr> out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr) continue;
        // Answers of any family other than IPv4 or IPv6 are dropped by from_raw; the remaining
        // ones keep the resolver's order, duplicates included.
        if (auto a = SocketAddr::from_raw(ai->ai_addr, ai->ai_addrlen)) {
            a->set_port(port);
            out.push_back(*a);
        }
    }
    freeaddrinfo(list);
    return out;
}

// A descriptor that fails a step is closed by its Fd when the loop moves on, so at most one
// listener socket is open at a time.
IoResult<os::Fd> bind_listener(const std::vector<SocketAddr>& addrs, int backlog) {
    std::optional<IoError> last;
    for (const SocketAddr& addr : addrs) {
        os::Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            last = last_os_error();
            continue;
        }
        int one = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd.get(), addr.raw(), addr.raw_len()) != 0 || ::listen(fd.get(), backlog) != 0) {
            last = last_os_error();
            continue;  // the socket closes with fd
        }
        return fd;
    }
    if (last) return std::unexpected(*last);
    return std::unexpected(IoError::own(IoErrorKind::InvalidInput, "could not resolve to any addresses"));
}

IoResult<SocketAddr> local_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(last_os_error());
    auto addr = SocketAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), len);
    if (!addr) return std::unexpected(IoError::own(IoErrorKind::InvalidInput, "invalid socket address family"));
    return *addr;
}

IoResult<Accepted> accept_connection(int listener) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // accept4 sets close-on-exec atomically, so no exec on another thread can inherit the new
        // socket.
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        return Accepted{os::Fd(fd), SocketAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), len)};
    }
}

// Worked numbers: a limit of 1024 gives a reserve of min(102, 64) = 64 and a ceiling of 960; a
// limit of 300 gives 30 and 270; a limit of 5 gives a reserve of 0.
uint64_t connection_fd_ceiling(uint64_t limit) {
    if (limit == UINT64_MAX) return UINT64_MAX;
    const uint64_t reserve = limit / 10 < kHostReserveMax ? limit / 10 : kHostReserveMax;
    return limit - reserve;
}

uint64_t connection_fd_ceiling() { return connection_fd_ceiling(os::open_files_limit()); }

IoResult<os::Fd> duplicate_socket(int fd) {
    for (;;) {
        // Starting at 3 keeps the standard input, output and error numbers out of use; the kernel
        // returns the lowest free number from there.
        os::Fd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (dup.valid()) {
            // The ceiling is recomputed on every call, so a soft limit changed at run time applies
            // to the next connection.
            if (static_cast<uint64_t>(dup.get()) >= connection_fd_ceiling())
                return std::unexpected(IoError::from_errno(EMFILE));  // the duplicate closes here
            return dup;
        }
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

void shutdown_socket(int fd) noexcept { ::shutdown(fd, SHUT_RDWR); }

bool connect_and_close(const SocketAddr& addr, int timeout_ms) noexcept {
    os::Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    int on = 1;
    if (::ioctl(fd.get(), FIONBIO, &on) != 0) return false;
    if (::connect(fd.get(), addr.raw(), addr.raw_len()) == 0) return true;
    // For a non-blocking socket an interrupted connect keeps completing in the background, so it
    // is waited on like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    // Wait for completion, counting down the time left across interruptions.
    const uint64_t deadline = os::monotonic_ns() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
    for (;;) {
        const uint64_t now = os::monotonic_ns();
        if (now >= deadline) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        // Rounding up keeps a remaining fraction of a millisecond from becoming a zero wait:
        // 1,500,000 ns left waits 2 ms.
        int wait_ms = static_cast<int>((deadline - now + 999999) / 1000000);
        int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0 && errno == EINTR) continue;
        // Zero is the timeout and a negative value any other poll failure; both count as not
        // connected.
        if (rc <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        // POLLOUT is reported for a failed connect too, so SO_ERROR decides the outcome: zero only
        // when the connection was established.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        return err == 0;
    }
}

}  // namespace tolvex::server
