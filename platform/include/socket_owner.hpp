#pragma once
// Who owns the other end of a loopback TCP connection this process accepted.

#include <cstdint>
#include <optional>
#include <string>

namespace velorn::platform {

// One end of a TCP connection: an IPv4 or IPv6 address as text, and a port.
struct TcpEnd {
    std::string address;
    std::uint16_t port = 0;
};

// The user id owning the TCP socket whose local end is `local` and whose remote end is `remote` (for
// an accepted connection: the accepted socket's remote end, then its local end). None when the system
// knows no such socket or does not answer. Asks the kernel; returns at once.
std::optional<std::uint32_t> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote);

// Whether the connecting socket of an accepted connection (`peer` its remote end as this process sees
// it, `self` its local end) belongs to this process's user; false when the owner cannot be read.
bool tcp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self);

}  // namespace velorn::platform
