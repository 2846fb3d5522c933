// TCP shares end to end in one process, through a tcp view's port to a target of the test's own:
// a client that stops reading holds the target back and loses nothing, and a share stopped (or its
// viewer dropped) in the middle of a stream ends it with a reset at both ends, never with a clean end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/share/share_pair.hpp"

namespace velorn::core::share {
namespace tcp_stream_test {

using velorn::test::share::SharePair;
using velorn::test::share::connect_loopback;

constexpr auto k_wait = std::chrono::seconds(60);

// Byte i of every stream here: a pattern that shows a lost, doubled or reordered piece.
std::uint8_t pattern_at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + i / 65'521) % 251); }

// How a socket's stream ended for its reader.
enum class Ended { Running, Clean, Reset, Other };

Ended ending_of(ssize_t n, int error) {
    if (n == 0) return Ended::Clean;
    return error == ECONNRESET || error == EPIPE ? Ended::Reset : Ended::Other;
}

std::string name_of(Ended e) {
    switch (e) {
        case Ended::Running: return "running";
        case Ended::Clean: return "a clean end";
        case Ended::Reset: return "a reset";
        case Ended::Other: return "another failure";
    }
    return "?";
}

// The target: one listener; each connection it accepts either sends `send_bytes` of the pattern (no
// end: until the connection fails) and then closes, or reads until its stream ends. What it did is
// kept per connection, in accepting order.
class Target {
  public:
    struct Connection {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        bool sender = false;
        bool waiting = false;  // its send found no room for k_stall
        Ended ended = Ended::Running;
    };
    static constexpr std::uint64_t k_endless = ~0ull;
    // A sender that could not send for this long counts as held back.
    static constexpr std::chrono::milliseconds k_stall{2000};

    Target() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(m_listener, 16);
        m_acceptor = std::thread([this] { accept_loop(); });
    }
    ~Target() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        for (auto& t : m_workers) t.join();
        ::close(m_listener);
    }

    // What the next connections do, in accepting order: send this many bytes, or read (nullopt).
    void plan(std::vector<std::optional<std::uint64_t>> roles) {
        std::lock_guard lock(m_mutex);
        m_roles = std::move(roles);
    }
    // Waits until `done(connections)` holds; false after k_wait.
    template <class F>
    bool wait(F done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_wait, [&] { return done(m_connections); });
    }
    Connection connection(std::size_t i) {
        std::lock_guard lock(m_mutex);
        return m_connections.at(i);
    }

    std::uint16_t port = 0;

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            std::optional<std::uint64_t> role;
            std::size_t index = 0;
            {
                std::lock_guard lock(m_mutex);
                index = m_connections.size();
                if (index < m_roles.size()) role = m_roles[index];
                m_connections.push_back({});
                m_connections.back().sender = role.has_value();
            }
            m_workers.emplace_back([this, fd, role, index] {
                if (role) send_stream(fd, *role, index); else read_stream(fd, index);
                ::close(fd);
            });
        }
    }
    void update(std::size_t index, const std::function<void(Connection&)>& change) {
        std::lock_guard lock(m_mutex);
        change(m_connections[index]);
        m_changed.notify_all();
    }
    void send_stream(int fd, std::uint64_t total, std::size_t index) {
        int small = 64 * 1024;  // little room of its own: what the share holds shows
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::vector<std::uint8_t> piece(32 * 1024);
        std::uint64_t sent = 0;
        while (sent < total) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
            for (std::size_t i = 0; i < n; ++i) piece[i] = pattern_at(sent + i);
            const ssize_t w = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
            if (w > 0) {
                sent += static_cast<std::uint64_t>(w);
                update(index, [&](Connection& c) { c.sent = sent; c.waiting = false; });
                continue;
            }
            if (w < 0 && errno != EAGAIN) {
                const int error = errno;
                return update(index, [&](Connection& c) { c.ended = ending_of(-1, error); });
            }
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(k_stall.count())) == 0)
                update(index, [](Connection& c) { c.waiting = true; });
        }
        update(index, [](Connection& c) { c.ended = Ended::Clean; });
    }
    void read_stream(int fd, std::size_t index) {
        std::vector<std::uint8_t> piece(64 * 1024);
        for (;;) {
            const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
            if (n <= 0) {
                const int error = errno;
                return update(index, [&](Connection& c) { c.ended = ending_of(n, error); });
            }
            update(index, [&](Connection& c) { c.received += static_cast<std::uint64_t>(n); });
        }
    }

    int m_listener = -1;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::optional<std::uint64_t>> m_roles;  // m_mutex
    std::vector<Connection> m_connections;              // m_mutex
};

struct Read {
    std::uint64_t bytes = 0;
    std::uint64_t first_wrong = ~0ull;  // the first byte off the pattern
    Ended ended = Ended::Running;
};

// Reads `fd` until its stream ends, or until `limit` bytes when one is given; the stream's bytes
// before `from` were read already.
Read read_all(int fd, std::uint64_t limit = ~0ull, std::uint64_t from = 0) {
    Read out;
    std::vector<std::uint8_t> piece(256 * 1024);
    while (out.bytes < limit) {
        const ssize_t n = ::recv(fd, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - out.bytes)), 0);
        if (n <= 0) {
            out.ended = ending_of(n, errno);
            return out;
        }
        for (ssize_t i = 0; i < n && out.first_wrong == ~0ull; ++i)
            if (piece[static_cast<std::size_t>(i)] != pattern_at(from + out.bytes + static_cast<std::uint64_t>(i)))
                out.first_wrong = from + out.bytes + static_cast<std::uint64_t>(i);
        out.bytes += static_cast<std::uint64_t>(n);
    }
    return out;
}

// A client that reads nothing while the target sends four times what the view's channel could ever
// hold for it: the target is held back (or, were nothing holding it, sends everything), and once the
// client reads, every byte arrives in order and the stream ends cleanly.
TEST(ShareTcpStream, AClientThatStopsReadingHoldsTheTargetBackAndLosesNothing) {
    constexpr std::uint64_t total = 64ull << 20;
    Target target;
    target.plan({total});
    SharePair pair;
    pair.share("oda-yavas", "tcp", target.port);
    const auto started = pair.view("oda-yavas", ViewKind::Tcp);
    ASSERT_TRUE(pair.state("oda-yavas", "open"));

    const int client = connect_loopback(started["port"].get<std::uint16_t>(), 64 * 1024);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(target.wait([](const auto& c) { return !c.empty() && (c[0].waiting || c[0].ended != Ended::Running); }))
        << "the target neither finished nor was held back";
    const auto held = target.connection(0);
    EXPECT_TRUE(held.waiting) << "nothing held the target back: it " << name_of(held.ended) << " after "
                              << held.sent << " bytes";
    EXPECT_LT(held.sent, total);

    const Read got = read_all(client);
    ::close(client);
    EXPECT_EQ(got.bytes, total);
    EXPECT_EQ(got.first_wrong, ~0ull);
    EXPECT_EQ(name_of(got.ended), name_of(Ended::Clean));
    ASSERT_TRUE(target.wait([](const auto& c) { return c[0].ended != Ended::Running; }));
    EXPECT_EQ(name_of(target.connection(0).ended), name_of(Ended::Clean));
    EXPECT_EQ(target.connection(0).sent, total);
}

// The sharing user stops the share, or drops the viewer (its grant taken back), while one stream flows
// to the client and another from it to the target: the viewer is cut at once, and neither end sees its
// stream end cleanly, both see a reset.
TEST(ShareTcpStream, AShareStoppedOrItsViewerDroppedMidStreamResetsBothEnds) {
    const struct {
        const char* name;
        boost::asio::awaitable<void> (*end)(SharePair&, const std::string&);
    } ways[] = {
        {"share stopped", [](SharePair& pair, const std::string& code) { return pair.host->stop(code); }},
        {"viewer dropped",
         [](SharePair& pair, const std::string& code) { return pair.host->peer_gone(code, "viewer-1"); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Target target;
        target.plan({Target::k_endless, std::nullopt});
        SharePair pair;
        pair.share("oda-dur", "tcp", target.port);
        const auto started = pair.view("oda-dur", ViewKind::Tcp);
        ASSERT_TRUE(pair.state("oda-dur", "open"));
        const auto port = started["port"].get<std::uint16_t>();

        // The download: a first part arrives whole.
        const int download = connect_loopback(port);
        ASSERT_GE(download, 0);
        const Read first = read_all(download, 1 << 20);
        ASSERT_EQ(first.bytes, 1u << 20);
        ASSERT_EQ(first.first_wrong, ~0ull);
        // The upload: the target has taken some of it.
        const int upload = connect_loopback(port);
        ASSERT_GE(upload, 0);
        std::atomic<bool> uploading{true};
        std::thread uploader([&] {
            std::vector<std::uint8_t> piece(16 * 1024, 'u');
            while (uploading.load() && ::send(upload, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        ASSERT_TRUE(target.wait([](const auto& c) { return c.size() == 2 && c[1].received >= (1u << 20); }));

        pair.finish(way.end(pair, "oda-dur"));
        const Read rest = read_all(download, ~0ull, first.bytes);
        EXPECT_EQ(name_of(rest.ended), name_of(Ended::Reset)) << "after " << first.bytes + rest.bytes << " bytes";
        EXPECT_EQ(rest.first_wrong, ~0ull);
        const bool ended = target.wait([](const auto& c) { return c[1].ended != Ended::Running; });
        EXPECT_TRUE(ended);
        if (ended) {
            EXPECT_EQ(name_of(target.connection(1).ended), name_of(Ended::Reset));
        }
        uploading = false;
        ::shutdown(upload, SHUT_RDWR);
        uploader.join();
        ::close(upload);
        ::close(download);
    }
}

}  // namespace tcp_stream_test
}  // namespace velorn::core::share
