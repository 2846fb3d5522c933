// The web proxy the engine's connections go through: the closed road connects nowhere, the public
// road tunnels only to hosts whose every address is public, and nothing it refuses reaches the host
// the request named.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "app/src/webproxy/proxy_head.hpp"
#include "app/src/webproxy/web_proxy.hpp"
#include "core/src/ctx/runtime.hpp"

namespace velorn {
namespace {

using app::webproxy::ProxyAsk;
using app::webproxy::read_proxy_head;
using app::webproxy::WebProxy;

// A listener on a loopback address that counts what reached it; an echo of what each connection sends.
class Target {
  public:
    explicit Target(int family = AF_INET) {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage at{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&at);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&at);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return;
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    }
    ~Target() {
        if (m_echo.joinable()) m_echo.join();
        ::close(m_fd);
    }
    std::uint16_t port() const { return m_port; }
    // A connection waits to be accepted: asked after the proxy answered, when any connect it made is done.
    bool reached() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // Echoes one connection until its end.
    void echo_one() {
        m_echo = std::thread([this] {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[4096];
            for (;;) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                (void)::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            ::close(c);
        });
    }

    // Sends `text` on the next connection, then, once `go` is set, ends it: in order, or broken off
    // (a reset).
    void send_then_end(std::string text, std::shared_future<void> go, bool reset) {
        m_echo = std::thread([this, text = std::move(text), go, reset] {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL);
            go.wait();
            if (reset) {
                const linger at_once{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
            }
            ::close(c);
        });
    }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_echo;
};

std::uint16_t port_of(const std::string& road) { return static_cast<std::uint16_t>(std::stoi(road.substr(road.rfind(':') + 1))); }

// A client of the proxy: sends `head`, reads until the proxy's answer head has come (or the end).
class Client {
  public:
    explicit Client(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        timeval limit{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~Client() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    void send(const std::string& bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until `until` has arrived or the connection ended.
    std::string read_until(const std::string& until) {
        std::string got;
        char buf[4096];
        while (got.find(until) == std::string::npos) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    std::string read_to_end() { return read_until(std::string(1, '\0') + "never"); }
    // How the connection ends once nothing more comes: 0 for an orderly end, else the error.
    int end() {
        char byte = 0;
        const ssize_t n = ::recv(m_fd, &byte, 1, 0);
        if (n == 0) return 0;
        return n < 0 ? errno : -1;
    }

  private:
    int m_fd = -1;
    bool m_connected = false;
};

const std::string k_refused =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class WebProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        m_runtime = core::ctx::Runtime::start({.thread_name = "proxy-test", .workers = 2}, &error);
        ASSERT_TRUE(m_runtime) << error;
    }
    std::unique_ptr<WebProxy> start(app::webproxy::ProxyResolve resolve = {}) {
        auto proxy = WebProxy::start({.runtime = m_runtime->handle(), .resolve = std::move(resolve)});
        EXPECT_TRUE(proxy) << (proxy ? "" : proxy.error().text());
        return proxy ? std::move(*proxy) : nullptr;
    }
    std::unique_ptr<core::ctx::Runtime> m_runtime;
};

TEST_F(WebProxyTest, TheClosedRoadRefusesEveryRequestAndConnectsNowhere) {
    auto proxy = start([](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
    ASSERT_TRUE(proxy);
    Target target;
    const std::string at = "127.0.0.1:" + std::to_string(target.port());
    for (const std::string& head : {"CONNECT " + at + " HTTP/1.1\r\nHost: " + at + "\r\n\r\n",
                                   "GET http://" + at + "/x HTTP/1.1\r\nHost: " + at + "\r\n\r\n",
                                   "POST http://" + at + "/ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                                   "GET ws://" + at + "/ HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"}) {
        Client client(port_of(proxy->roads().closed));
        ASSERT_TRUE(client.connected());
        client.send(head);
        EXPECT_EQ(client.read_to_end(), k_refused) << head;
        EXPECT_FALSE(target.reached()) << head;
    }
}

TEST_F(WebProxyTest, ThePublicRoadRefusesWhatResolvesToThisComputerOrItsNetwork) {
    auto proxy = start();  // the extension fetch's address rule
    ASSERT_TRUE(proxy);
    Target v4;
    Target v6(AF_INET6);
    const std::vector<std::string> targets = {
        "127.0.0.1:" + std::to_string(v4.port()), "localhost:" + std::to_string(v4.port()),
        "[::1]:" + std::to_string(v6.port()),     "127.1.2.3:" + std::to_string(v4.port()),
        "10.0.0.1:443",                           "192.168.1.1:443",
        "169.254.169.254:80",                     "[::ffff:127.0.0.1]:" + std::to_string(v4.port()),
        "0.0.0.0:" + std::to_string(v4.port()),
    };
    for (const auto& at : targets) {
        Client client(port_of(proxy->roads().open));
        ASSERT_TRUE(client.connected());
        client.send("CONNECT " + at + " HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
        EXPECT_EQ(client.read_to_end(), k_refused) << at;
    }
    EXPECT_FALSE(v4.reached());
    EXPECT_FALSE(v6.reached());
    // A plain request on this road is refused as well: only tunnels go out.
    Client plain(port_of(proxy->roads().open));
    plain.send("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n");
    EXPECT_EQ(plain.read_to_end(), k_refused);
}

TEST_F(WebProxyTest, ThePublicRoadTunnelsToTheCheckedAddressBothWays) {
    Target target;
    target.echo_one();
    std::string asked;
    // The resolver stands for a public name: its answer is the only address the tunnel may take.
    auto proxy = start([&asked](const std::string& host) {
        asked = host;
        return std::vector<std::string>{"127.0.0.1"};
    });
    ASSERT_TRUE(proxy);
    Client client(port_of(proxy->roads().open));
    ASSERT_TRUE(client.connected());
    // Bytes sent with the head go through as well.
    client.send("CONNECT pictures.example.org:" + std::to_string(target.port()) +
                " HTTP/1.1\r\nHost: pictures.example.org\r\n\r\nhello");
    EXPECT_EQ(client.read_until("hello"), "HTTP/1.1 200 Connection established\r\n\r\nhello");
    client.send(" and more");
    EXPECT_EQ(client.read_until(" and more"), " and more");
    EXPECT_EQ(asked, "pictures.example.org");
    proxy->stop();
    // Stopping ends the tunnel: the client hears the end.
    EXPECT_EQ(client.read_to_end(), "");
}

// The proxy serves this user's engine alone: another user's program that reaches either road is hung
// up on without an answer, its host is never looked up or reached, and this user's next request is
// served as before.
TEST_F(WebProxyTest, AnotherUsersConnectionIsHungUpOnUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    Target target;  // never accepts: a connection made to it stays waiting, to be seen
    std::atomic<int> asked{0};
    auto proxy = start([&asked](const std::string&) {
        ++asked;
        return std::vector<std::string>{"127.0.0.1"};
    });
    ASSERT_TRUE(proxy);
    const std::string head = "CONNECT pictures.example.org:" + std::to_string(target.port()) +
                             " HTTP/1.1\r\nHost: pictures.example.org\r\n\r\n";
    for (const std::string& road : {proxy->roads().open, proxy->roads().closed}) {
        const std::uint16_t port = port_of(road);
        // The child makes no allocation: the runtime's threads may hold the allocator's lock at the fork.
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            at.sin_port = htons(port);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(3);
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            const timeval limit{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char got[512];
            const ssize_t n = ::recv(fd, got, sizeof got, 0);
            // A hang-up, orderly or a reset (the head it sent was never read): 0; answered: 4; held open: 5.
            ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 4 : 5);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << road << ": " << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal");
    }
    EXPECT_EQ(asked.load(), 0);
    EXPECT_FALSE(target.reached());

    Client own(port_of(proxy->roads().open));
    ASSERT_TRUE(own.connected());
    own.send(head);
    EXPECT_EQ(own.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(asked.load(), 1);
}

// A host's connection broken off mid-stream reaches the client as a reset, never as an orderly end: a
// page must not take what it had of a stream cut short for the whole of it.
TEST_F(WebProxyTest, ATunnelPassesOnHowTheHostEndedTheConnection) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly");
        Target target;
        std::promise<void> go;
        target.send_then_end("part of an answer", go.get_future().share(), reset);
        auto proxy = start([](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
        ASSERT_TRUE(proxy);
        Client client(port_of(proxy->roads().open));
        ASSERT_TRUE(client.connected());
        client.send("CONNECT files.example.org:" + std::to_string(target.port()) +
                    " HTTP/1.1\r\nHost: files.example.org\r\n\r\n");
        EXPECT_EQ(client.read_until("answer"), "HTTP/1.1 200 Connection established\r\n\r\npart of an answer");
        go.set_value();
        EXPECT_EQ(client.end(), reset ? ECONNRESET : 0);
        proxy->stop();
    }
}

TEST_F(WebProxyTest, AHostThatCannotBeResolvedOrReachedIsAnsweredNotLeftOpen) {
    // A port held bound but not listening: a connect to it is refused at once.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const std::string shut = std::to_string(ntohs(at.sin_port));
    auto proxy = start([](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        if (host == "nowhere.example.org") return std::unexpected("adres bulunamadı");
        return std::vector<std::string>{"127.0.0.1"};
    });
    ASSERT_TRUE(proxy);
    {
        Client client(port_of(proxy->roads().open));
        client.send("CONNECT nowhere.example.org:443 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.read_to_end(), k_refused);
    }
    {
        Client client(port_of(proxy->roads().open));
        client.send("CONNECT shut.example.org:" + shut + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.read_to_end(),
                  "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    {
        // A head that never ends within the size a head may take is given up without an answer.
        Client client(port_of(proxy->roads().open));
        client.send("CONNECT a.example.org:443 HTTP/1.1\r\nX: " + std::string(app::webproxy::k_max_head, 'x'));
        EXPECT_EQ(client.read_to_end(), "");
    }
    ::close(held);
}

TEST(ProxyHead, RequestLines) {
    struct Case {
        std::string head;
        std::optional<ProxyAsk> ask;
    };
    const std::vector<Case> cases = {
        {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org\r\n\r\n", ProxyAsk{true, "example.org", 443, "example.org:443"}},
        {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", ProxyAsk{true, "::1", 8443, "[::1]:8443"}},
        {"CONNECT 10.0.0.1:1 HTTP/1.0\r\n\r\n", ProxyAsk{true, "10.0.0.1", 1, "10.0.0.1:1"}},
        {"GET http://example.org/a HTTP/1.1\r\n\r\n", ProxyAsk{false, "", 0, "http://example.org/a"}},
        {"CONNECT example.org HTTP/1.1\r\n\r\n", std::nullopt},
        {"CONNECT example.org:0 HTTP/1.1\r\n\r\n", std::nullopt},
        {"CONNECT example.org:65536 HTTP/1.1\r\n\r\n", std::nullopt},
        {"CONNECT example.org:44x HTTP/1.1\r\n\r\n", std::nullopt},
        {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", std::nullopt},
        {"CONNECT [::1]443 HTTP/1.1\r\n\r\n", std::nullopt},
        {"CONNECT :443 HTTP/1.1\r\n\r\n", std::nullopt},
        {"CONNECT a\x01.org:443 HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /\r\n\r\n", std::nullopt},
        {"hello there\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = read_proxy_head(c.head);
        ASSERT_EQ(got.has_value(), c.ask.has_value()) << c.head;
        if (!got) continue;
        EXPECT_EQ(std::tie(got->connect, got->host, got->port, got->target),
                  std::tie(c.ask->connect, c.ask->host, c.ask->port, c.ask->target))
            << c.head;
    }
}

}  // namespace
}  // namespace velorn
