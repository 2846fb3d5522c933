#include "tests/support/holding_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velorn::test {
namespace {

sockaddr_in holding_proxy_loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

HoldingProxy::HoldingProxy(std::uint16_t server_port, int receive_buffer) : m_server_port(server_port) {
    ::pipe2(m_wake, O_CLOEXEC);
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listener, an accepted socket inherits it.
    if (receive_buffer > 0) ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a = holding_proxy_loopback(0);
    socklen_t len = sizeof a;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listen, 8) == 0 &&
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
}

HoldingProxy::~HoldingProxy() {
    m_stopping = true;
    wake();
    m_thread.join();
    for (int fd : {m_listen, m_wake[0], m_wake[1]}) ::close(fd);
}

void HoldingProxy::hold(bool on) {
    m_held = on;
    wake();
}

void HoldingProxy::wake() { [[maybe_unused]] auto n = ::write(m_wake[1], "x", 1); }

void HoldingProxy::run() {
    pollfd first[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    while (!m_stopping && ::poll(first, 2, -1) > 0 && !(first[0].revents & POLLIN)) {
        char drop[64];
        [[maybe_unused]] auto n = ::read(m_wake[0], drop, sizeof drop);
    }
    if (m_stopping) return;
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    m_accepted = client >= 0;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = holding_proxy_loopback(m_server_port);
    char buf[16384];
    if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        while (!m_stopping) {
            pollfd fds[3] = {{server, POLLIN, 0}, {m_wake[0], POLLIN, 0}, {client, POLLIN, 0}};
            if (::poll(fds, m_held ? 2 : 3, -1) <= 0) break;
            if (fds[1].revents) {
                [[maybe_unused]] auto n = ::read(m_wake[0], buf, sizeof buf);
                continue;
            }
            const int from = fds[0].revents ? server : client;
            const auto n = ::read(from, buf, sizeof buf);
            const int to = from == server ? client : server;
            if (n <= 0 || ::write(to, buf, static_cast<std::size_t>(n)) != n) break;
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace velorn::test
