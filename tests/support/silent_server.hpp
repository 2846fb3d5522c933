#pragma once
// A server on 127.0.0.1 that takes connections and never says a word: for connects given up while
// they wait on it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace velorn::test {

class SilentServer {
  public:
    SilentServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return;
        m_port = ntohs(at.sin_port);
    }
    ~SilentServer() {
        for (const int fd : m_taken) ::close(fd);
        if (m_listener >= 0) ::close(m_listener);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // 0 when the listener could not be made.
    std::uint16_t port() const { return m_port; }

    // Takes the next connection within `within`, running `between` (a shell's queued work, say) about
    // every 100 ms while it waits; false when none came. What it takes stays open until the end.
    bool take(std::chrono::milliseconds within, const std::function<void()>& between = {}) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (between) between();
            pollfd incoming{m_listener, POLLIN, 0};
            if (::poll(&incoming, 1, between ? 100 : static_cast<int>(within.count())) != 1) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            m_taken.push_back(fd);
            return true;
        }
        return false;
    }

  private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_taken;
};

}  // namespace velorn::test
