#pragma once
// Ports of 127.0.0.1 for servers a test starts itself.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace velorn::test {

// A port nobody listens on at the moment. `type` is SOCK_STREAM or SOCK_DGRAM. Any other program can
// take it before the test's server binds it: where the server reuses addresses, hold a TCP port with
// HeldTcpPort instead.
inline std::uint16_t free_port(int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A TCP port kept from every other program while this lives: a socket of the test's own, bound with
// address reuse and never listening, holds it. A server that reuses addresses too (Python's
// http.server and asyncio servers, socat's reuseaddr, sshd) binds beside it and listens; a program
// that asks the system for a port is never given one a socket is bound to. port() is 0 when no
// socket could be bound.
class HeldTcpPort {
public:
    HeldTcpPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return;
        const int on = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        m_port = ntohs(addr.sin_port);
    }
    ~HeldTcpPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    HeldTcpPort(const HeldTcpPort&) = delete;
    HeldTcpPort& operator=(const HeldTcpPort&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace velorn::test
