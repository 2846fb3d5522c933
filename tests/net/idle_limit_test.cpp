// A request's idle limit counts what the server takes, not what left the application: the socket takes
// megabytes at once, and a server still reading them slowly is busy long after the last byte was handed
// over. Only a server that takes nothing for the whole limit is idle.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/src/net/curl_transfer.hpp"
#include "core/src/net/http.hpp"

namespace velorn::core::net {
namespace idle_limit_test {

using namespace std::chrono_literals;

// A loopback HTTP server for one request: a small receive buffer, so what it has not read stays queued
// on the client's side; it waits `first_pause`, then reads up to `piece` bytes of the body every `pause`,
// and answers 200 "ok".
//
// The client sees a read only once its end acknowledges more, which the server's end offers only when
// at least half its buffer is free: a read that empties the buffer shows at once, smaller ones only every
// few reads. The reads keep to a timetable, so one that came late on a busy machine is not followed by a
// full pause: the delays of a thread woken late do not add up to a gap of seconds.
class SlowReader {
public:
    SlowReader(std::size_t piece, std::chrono::milliseconds pause, std::chrono::milliseconds first_pause)
        : m_piece(piece), m_pause(pause), m_first_pause(first_pause) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 65'536;
        ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 1);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~SlowReader() {
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_conn >= 0) ::shutdown(m_conn, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
        if (m_conn >= 0) ::close(m_conn);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    std::uint64_t body_read() const { return m_body_read.load(); }

private:
    void serve() {
        m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_conn < 0) return;
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(m_conn, &c, 1, 0) == 1) head.push_back(c);
        const auto at = head.find("Content-Length: ");
        if (at == std::string::npos) return;
        const std::uint64_t length = std::stoull(head.substr(at + 16));
        auto next = std::chrono::steady_clock::now() + m_first_pause;
        std::string buf(m_piece, '\0');
        while (m_body_read < length) {
            std::this_thread::sleep_until(next);
            next += m_pause;
            const ssize_t n = ::recv(m_conn, buf.data(), std::min<std::uint64_t>(m_piece, length - m_body_read), 0);
            if (n <= 0) return;
            m_body_read += static_cast<std::uint64_t>(n);
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(m_conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    std::size_t m_piece;
    std::chrono::milliseconds m_pause;
    std::chrono::milliseconds m_first_pause;
    int m_listen = -1;
    int m_conn = -1;
    std::uint16_t m_port = 0;
    std::atomic<std::uint64_t> m_body_read{0};
    std::thread m_thread;
};

TEST(HttpIdleLimit, CountsWhatTheServerTakesNotWhatLeftTheApplication) {
    struct Case {
        const char* what;
        std::size_t piece;
        std::chrono::milliseconds pause, first_pause;
        bool answered;
    };
    // 1 MiB fits in the client's socket at once; the slow server, taking what its buffer holds (about
    // 100 KiB) four times a second, needs more than two idle limits to read it.
    const std::vector<Case> cases = {
        {"a server emptying its buffer every 250 ms", 1 << 20, 250ms, 0ms, true},
        {"a server that reads nothing for 4 s", 1 << 20, 0ms, 4'000ms, false},
    };
    auto client = make_http_client({});
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlowReader server(c.piece, c.pause, c.first_pause);
        HttpRequest r;
        r.method = "POST";
        r.url = server.url();
        r.body = std::string(1 << 20, 'b');
        r.timeout = 0ms;
        r.low_speed_bytes = 0;
        r.idle_timeout = 1s;
        const auto began = std::chrono::steady_clock::now();
        auto answer = (*client)->send(std::move(r)).join();
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(answer);
        if (c.answered) {
            ASSERT_TRUE(*answer) << answer->error().text();
            EXPECT_EQ((*answer)->status, 200);
            EXPECT_EQ(server.body_read(), 1u << 20);
            EXPECT_GT(took, 1s) << "the server took the body within one idle limit: the case shows nothing";
        } else {
            ASSERT_FALSE(*answer);
            EXPECT_EQ(answer->error().code, "net:timeout");
        }
    }
}

// An answer that came in while our side was busy elsewhere waits in the socket: the exchange waits on
// us, whatever the time since the server last did something. Read out, the clock runs again from then.
TEST(HttpIdleLimit, AnAnswerWaitingUnreadInOurSocketIsOurSidesWait) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int theirs = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(theirs, 0);

    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    r.idle_timeout = 20ms;
    auto transfer = Transfer::create(std::move(r), ClientConfig{});
    ASSERT_TRUE(transfer) << transfer.error().text();
    (*transfer)->set_socket(ours);
    // Past the limit from the last look on, however late the thread gets there.
    const auto past_the_limit = [] {
        const auto until = std::chrono::steady_clock::now() + 25ms;
        while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
    };

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ASSERT_EQ(::send(theirs, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    EXPECT_FALSE((*transfer)->idle_expired());
    for (int look = 0; look < 3; ++look) {
        past_the_limit();
        EXPECT_FALSE((*transfer)->idle_expired()) << "look " << look << " with the answer unread";
    }
    std::array<char, 256> buf{};
    ASSERT_EQ(::recv(ours, buf.data(), buf.size(), 0), static_cast<ssize_t>(answer.size()));
    EXPECT_FALSE((*transfer)->idle_expired()) << "the read is a change";
    past_the_limit();
    EXPECT_TRUE((*transfer)->idle_expired()) << "nothing unread and nothing moved for the whole limit";

    (*transfer)->set_socket(CURL_SOCKET_BAD);
    ::close(theirs);
    ::close(ours);
    ::close(listener);
}

}  // namespace idle_limit_test
}  // namespace velorn::core::net
