#pragma once
// Who owns the other end of a loopback TCP connection this process accepted, or the sender of a
// loopback datagram it received.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Whether the service end of a connection this process made (`service` its remote end as this process
// sees it, `self` its local end) belongs to this process's user or to root; false when the owner
// cannot be read.
bool tcp_service_is_own_or_system(const TcpEnd& service, const TcpEnd& self);

// The user id owning the UDP socket bound at `local` that sends to `remote` (a sender of datagrams
// this process received: its address, then the receiving socket's). None as above.
std::optional<std::uint32_t> udp_socket_owner(const TcpEnd& local, const TcpEnd& remote);

// Whether the sender of a datagram (`peer`) to this process's socket (`self`) is this user's.
bool udp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self);

// The lookups above through one socket-diagnostics socket, opened once and kept (opened again at the
// next lookup after it failed), for a caller that asks for every datagram. Each lookup still asks the
// kernel. One caller at a time.
class SocketOwners {
  public:
    SocketOwners();
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    std::optional<std::uint32_t> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote);
    std::optional<std::uint32_t> udp_socket_owner(const TcpEnd& local, const TcpEnd& remote);
    bool tcp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self);
    bool udp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self);

  private:
    std::optional<std::uint32_t> owner(std::uint8_t protocol, const TcpEnd& local, const TcpEnd& remote,
                                       std::uint16_t found_port);
    void reset();

    int m_fd = -1;
    std::uint32_t m_sequence = 0;
};

// A TCP socket listening on a port of the loopback or wildcard address (IPv4 or IPv6).
struct TcpListener {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
};
// Every listener on `port` that accepts connections to 127.0.0.1. Empty when none or when the kernel
// does not answer.
std::vector<TcpListener> tcp_loopback_listeners(std::uint16_t port);

// The processes holding the socket `inode` open, looked for among this user's processes (their
// descriptors are the only ones this user may read); `first` is looked at before the others.
std::vector<std::uint32_t> socket_inode_holders(std::uint64_t inode, std::uint32_t first = 0);

}  // namespace velorn::platform
