#include "tests/support/loopback_site.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace velorn::test {

LoopbackSite::LoopbackSite(Answer answer) : m_answer(std::move(answer)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackSite::~LoopbackSite() {
    ::shutdown(m_fd, SHUT_RDWR);  // wakes the accept
    if (m_thread.joinable()) m_thread.join();
    for (auto& t : m_served) t.join();
    ::close(m_fd);
}

std::string LoopbackSite::at() const { return "127.0.0.1:" + std::to_string(m_port); }

std::vector<std::string> LoopbackSite::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool LoopbackSite::saw(const std::string& line) const {
    std::lock_guard lock(m_mutex);
    return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
}

std::string LoopbackSite::reply(std::string_view status, std::string_view headers, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

void LoopbackSite::serve() {
    for (;;) {
        const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++m_accepted;
        timeval limit{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m_served.emplace_back([this, c] { answer(c); });
    }
}

void LoopbackSite::answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(head.substr(0, head.find("\r\n")));
    }
    const std::string out = m_answer(head);
    (void)!::write(c, out.data(), out.size());
    ::close(c);
}

}  // namespace velorn::test
