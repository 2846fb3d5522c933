#include "tests/redis/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace redis_test_env {
namespace {

// "<prefix><n>\r\n" at `at`: n, with `at` moved past the line; none while the line is incomplete.
std::optional<long> fake_number_line(const std::string& s, std::size_t& at, char prefix) {
    const auto end = s.find("\r\n", at);
    if (end == std::string::npos || s[at] != prefix) return std::nullopt;
    long n = 0;
    std::from_chars(s.data() + at + 1, s.data() + end, n);
    at = end + 2;
    return n;
}

// One whole request at the front of `s` (its words, `used` set to its length), or none yet.
std::optional<std::vector<std::string>> fake_request(const std::string& s, std::size_t& used) {
    std::size_t at = 0;
    const auto count = fake_number_line(s, at, '*');
    if (!count) return std::nullopt;
    std::vector<std::string> words;
    for (long i = 0; i < *count; ++i) {
        const auto len = fake_number_line(s, at, '$');
        if (!len || s.size() < at + static_cast<std::size_t>(*len) + 2) return std::nullopt;
        words.push_back(s.substr(at, static_cast<std::size_t>(*len)));
        at += static_cast<std::size_t>(*len) + 2;
    }
    used = at;
    return words;
}

}  // namespace

FakeServer::FakeServer(std::string answer, After after, const char* address)
    : m_answer(std::move(answer)), m_after(after) {
    listen_on(address);
}

FakeServer::FakeServer(Script script, const char* address) : m_script(std::move(script)) { listen_on(address); }

void FakeServer::listen_on(const char* address) {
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

std::string FakeServer::answer_requests(std::string& pending) {
    std::string out;
    std::size_t used = 0;
    while (auto words = fake_request(pending, used)) {
        pending.erase(0, used);
        ++m_requests;
        out += m_script(*words);
    }
    return out;
}

void FakeServer::run() {
    std::vector<int> clients;
    std::map<int, std::string> pending;  // a connection's bytes not yet a whole request
    std::set<int> answered;              // connections the fixed answer went to
    while (!m_stop) {
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        std::vector<int> open;
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ++m_accepted;
                const int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                open.push_back(c);  // read from the next round on
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {  // read and never answer
                    pending.erase(fds[i].fd);
                    answered.erase(fds[i].fd);
                    ::close(fds[i].fd);
                    continue;
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_received.append(buf, static_cast<std::size_t>(n));
                }
                auto& bytes = pending[fds[i].fd];
                if (!m_script) {
                    // The fixed answer follows the first whole request, as a server's answer would.
                    if (answered.count(fds[i].fd) == 0) {
                        bytes.append(buf, static_cast<std::size_t>(n));
                        std::size_t used = 0;
                        if (fake_request(bytes, used)) {
                            answered.insert(fds[i].fd);
                            if (!m_answer.empty())
                                (void)::send(fds[i].fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
                            if (m_after == After::Close) {
                                pending.erase(fds[i].fd);
                                answered.erase(fds[i].fd);
                                ::close(fds[i].fd);
                                continue;
                            }
                        }
                    }
                } else {
                    bytes.append(buf, static_cast<std::size_t>(n));
                    const auto out = answer_requests(bytes);
                    for (std::size_t sent = 0; sent < out.size();) {
                        const std::size_t piece =
                            m_bytewise ? 1 : std::min(out.size() - sent, m_piece ? m_piece.load() : out.size());
                        if (sent != 0 && m_gap_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_gap_ms));
                        const auto k = ::send(fds[i].fd, out.data() + sent, piece, MSG_NOSIGNAL);
                        if (k <= 0) break;
                        sent += static_cast<std::size_t>(k);
                    }
                }
            }
            open.push_back(fds[i].fd);
        }
        clients = std::move(open);
    }
    for (int c : clients) ::close(c);
}

}  // namespace redis_test_env
