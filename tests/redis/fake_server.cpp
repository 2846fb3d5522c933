#include "tests/redis/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace redis_test_env {

FakeServer::FakeServer(std::string answer, After after, const char* address)
    : m_answer(std::move(answer)), m_after(after) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("fake server: cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

FakeServer::~FakeServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

void FakeServer::run() {
    std::vector<int> clients;
    while (!m_stop) {
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        std::vector<int> open;
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ++m_accepted;
                if (!m_answer.empty()) (void)::send(c, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
                if (m_after == After::Close) {
                    ::close(c);
                } else {
                    open.push_back(c);  // read from the next round on
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {  // read and never answer
                    ::close(fds[i].fd);
                    continue;
                }
                std::lock_guard lock(m_mutex);
                m_received.append(buf, static_cast<std::size_t>(n));
            }
            open.push_back(fds[i].fd);
        }
        clients = std::move(open);
    }
    for (int c : clients) ::close(c);
}

}  // namespace redis_test_env
