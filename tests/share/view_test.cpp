// The viewing side against the real sharing side in one process (signalling relayed between the two
// services as the front ends would): an http site served by python's http.server through the local
// gateway with its key cookie, socat TCP and UDP echoes through the view ports, and the channel
// reader fed malformed and out-of-order messages from a sharer.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/src/ctx/runtime.hpp"
#include "core/src/share/live/host_service_live.hpp"
#include "core/src/share/live/view/parts.hpp"
#include "core/src/share/live/view/service_live.hpp"
#include "platform/include/socket_owner.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/share/share_pair.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::share {
namespace view_test {

namespace tr = velorn::test::rtc;
namespace lr = velorn::core::link::rtc;
namespace asio = boost::asio;
using nlohmann::json;

using velorn::test::free_port;
using velorn::test::HeldTcpPort;

void finish(ctx::RuntimeHandle rt, asio::awaitable<void> task) {
    auto joined = ctx::spawn_on(rt, std::move(task)).join();
    if (!joined) throw std::runtime_error("task failed: " + joined.error().what);
}

// Output of a shell command.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Waits until something accepts TCP connections on the port.
bool tcp_ready(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));  // polling a port a child opens
    }
    return false;
}

// The "name=value" of the view cookie curl keeps in `jar`.
std::string jar_cookie(const std::string& jar) {
    std::ifstream in(jar);
    std::string line;
    while (std::getline(in, line)) {
        const auto value_at = line.rfind('\t');
        if (value_at == std::string::npos) continue;
        const auto name_at = line.rfind('\t', value_at - 1);
        const std::string name = line.substr(name_at + 1, value_at - name_at - 1);
        if (name.starts_with("vlk_p2p_")) return name + "=" + line.substr(value_at + 1);
    }
    return {};
}

using Pair = velorn::test::share::SharePair;

std::uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// What a client read of an answer: its head, how many body bytes followed it, and how the
// connection ended ("" while it has not: `body_bytes` were read; "end" or "reset").
struct Answer {
    std::string head;
    std::uint64_t body = 0;
    std::string ended;
};

// Reads `fd` until its head is complete and `body_bytes` of body came, or until the connection ends.
Answer read_answer(int fd, std::uint64_t body_bytes = ~0ull) {
    Answer out;
    std::vector<char> piece(64 * 1024);
    bool in_head = true;
    for (;;) {
        if (!in_head && out.body >= body_bytes) return out;
        const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
        if (n <= 0) {
            out.ended = n == 0 ? "end" : errno == ECONNRESET ? "reset" : std::strerror(errno);
            return out;
        }
        std::size_t used = 0;
        if (in_head) {
            out.head.append(piece.data(), static_cast<std::size_t>(n));
            const auto end = out.head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_head = false;
            used = static_cast<std::size_t>(n) - (out.head.size() - end - 4);
            out.head.resize(end + 4);
        }
        out.body += static_cast<std::uint64_t>(n) - used;
    }
}

// Whether the socket of this process that serves the connection from `client_port` to `server_port`
// has Nagle's delay off; nullopt when no such socket is open.
std::optional<bool> served_without_delay(std::uint16_t server_port, std::uint16_t client_port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in self{};
        sockaddr_in peer{};
        socklen_t len = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) continue;
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (ntohs(self.sin_port) != server_port || ntohs(peer.sin_port) != client_port) continue;
        int on = 0;
        len = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) continue;
        return on != 0;
    }
    return std::nullopt;
}

// The share's title and its owner's name come from elsewhere: in the window's title and its banner
// they show their hidden characters as codes and are cut after 60 characters as shown, so neither can
// reverse, hide or push out the window's mark and the banner's warning.
TEST(ShareView, ViewerTitleAndBannerShowNamesAsDialogsDo) {
    std::string zw60, zw7;
    for (int i = 0; i < 60; ++i) zw60 += "\u200B";
    for (int i = 0; i < 7; ++i) zw7 += "<U+200B>";
    const struct {
        std::string title, owner, window_title, banner_owner;
    } cases[] = {
        {"Site", "ayşe", "Site · ayşe (P2P)", "ayşe"},
        {"Site\u2028", "ay\u202eşe", "Site<U+2028> · ay<U+202E>şe (P2P)", "ay<U+202E>şe"},
        {std::string(61, 't'), std::string(70, 'o') + "\n", std::string(60, 't') + "\u2026 · " + std::string(60, 'o') +
             "\u2026 (P2P)", std::string(60, 'o') + "\u2026"},
        // Cut as shown: a hidden character counts as its code, and no code is split.
        {zw60 + "real", zw60 + "real", zw7 + "\u2026 · " + zw7 + "\u2026 (P2P)", zw7 + "\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p2p_viewer_title(c.title, c.owner), c.window_title) << c.owner;
        EXPECT_EQ(p2p_banner_text(c.owner),
                  "Bu sayfa " + c.banner_owner + " kullanıcısının ağından doğrudan geliyor. Şifre girme.");
    }
}

TEST(ShareView, HttpSiteThroughTheGatewayWithItsKeyCookie) {
    velorn::test::TempHome home;
    const auto site = home.root() / "site";
    std::filesystem::create_directories(site);
    std::ofstream(site / "index.html") << "merhaba";
    std::string big(300'000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    std::ofstream(site / "big.bin", std::ios::binary) << big;
    const HeldTcpPort site_port_held;
    const std::uint16_t site_port = site_port_held.port();
    auto server =
        velorn::test::ChildProcess::spawn({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                           "--directory", site.string(), std::to_string(site_port)});
    ASSERT_TRUE(server) << server.error().text();
    ASSERT_TRUE(tcp_ready(site_port));

    Pair pair;
    pair.share("oda-h", "http", site_port);
    const json started = pair.view("oda-h", ViewKind::Http);
    EXPECT_EQ(started, (json{{"port", nullptr}, {"proto", "http"}}));
    auto window = pair.windows->take(std::chrono::seconds(30));
    ASSERT_TRUE(window);
    auto open = pair.state("oda-h", "open");
    ASSERT_TRUE(open);
    const int port = (*open)["port"];
    EXPECT_EQ(window->label.substr(0, 9), "p2p-odah-") << window->label;
    EXPECT_EQ(window->label.size(), 9u + 16u) << window->label;  // the view's session
    EXPECT_EQ(window->origin, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(window->title, "Site · ayşe (P2P)");

    const std::string jar = (home.root() / "jar").string();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(run("curl -s -c " + jar + " -b " + jar + " -L '" + window->url + "'"), "merhaba");
    EXPECT_EQ(run("curl -s -b " + jar + " " + base + "/big.bin"), big);
    // Hostile requests: no cookie, a wrong key, a name that resolves here, another view's cookie name.
    EXPECT_EQ(run("curl -s -w ' %{http_code}' " + base + "/index.html"), "Yetkisiz 403");
    EXPECT_EQ(run("curl -s -w ' %{http_code}' '" + base + "/__velorn/auth?k=00'"), "Yetkisiz 403");
    EXPECT_EQ(run("curl -s -w ' %{http_code}' -b " + jar +
                  " -H 'Host: rebind.example:" + std::to_string(port) + "' " + base + "/index.html"),
              "Yetkisiz 403");
    EXPECT_EQ(run("curl -s -w ' %{http_code}' -b 'vlk_p2p_1=0000' " + base + "/index.html"), "Yetkisiz 403");

    // Two requests in one write are answered in order on the one connection.
    {
        asio::io_context io;
        asio::ip::tcp::socket raw(io);
        raw.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)});
        const std::string cookie = jar_cookie(jar);
        const std::string head =
            "Host: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie + "\r\n\r\n";
        const std::string both = "GET /index.html HTTP/1.1\r\n" + head + "GET /nope HTTP/1.1\r\n" + head;
        asio::write(raw, asio::buffer(both));
        std::string seen;
        std::array<char, 4096> chunk{};
        boost::system::error_code ec;
        while (seen.find("404") == std::string::npos && !ec) {
            const std::size_t n = raw.read_some(asio::buffer(chunk), ec);
            seen.append(chunk.data(), n);
        }
        const auto first = seen.find("HTTP/1.1 200");
        const auto second = seen.find("HTTP/1.1 404");
        EXPECT_NE(first, std::string::npos) << seen;
        EXPECT_NE(second, std::string::npos) << seen;
        EXPECT_LT(first, second);
        EXPECT_NE(seen.find("merhaba"), std::string::npos);
    }
    // A body one byte over 50 MiB is refused: announced, before anything goes to the sharer; sent in
    // chunks, once it passes the limit.
    {
        const std::string body_file = (home.root() / "body").string();
        {
            std::ofstream out(body_file, std::ios::binary);
            out << std::string(52'428'801, 'b');
        }
        const std::string post =
            "curl -s -w ' %{http_code}' -b " + jar + " --data-binary @" + body_file + " ";
        EXPECT_EQ(run(post + base + "/upload"), "Gövde 50 MB'yi aşıyor 413");
        // A small body reaches the site (whose server has no POST).
        EXPECT_NE(run("curl -s -w ' %{http_code}' -b " + jar + " --data-binary 'a=1' " + base + "/upload")
                      .find(" 501"),
                  std::string::npos);
        EXPECT_EQ(run(post + "-H 'Transfer-Encoding: chunked' " + base + "/upload"),
                  "Gövde 50 MB'yi aşıyor 413");
    }

    // The share goes away in the middle of an answer to a client that reads slowly: the answer came
    // with the site's length, served without Nagle's delay, and it ends with a reset, never a clean
    // end; the view ends and its port stops accepting.
    {
        std::ofstream huge(site / "huge.bin", std::ios::binary);
        huge << std::string(40'000'000, 'h');
    }
    {
        const int client = velorn::test::share::connect_loopback(static_cast<std::uint16_t>(port), 64 * 1024);
        ASSERT_GE(client, 0);
        const std::string request = "GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nCookie: " + jar_cookie(jar) + "\r\n\r\n";
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        const Answer head = read_answer(client, 1);
        ASSERT_NE(head.head.find("\r\n\r\n"), std::string::npos) << head.head;
        EXPECT_NE(head.head.find("Content-Length: 40000000\r\n"), std::string::npos) << head.head;
        EXPECT_EQ(head.head.find("chunked"), std::string::npos) << head.head;
        EXPECT_EQ(served_without_delay(static_cast<std::uint16_t>(port), local_port(client)), std::optional<bool>(true));
        finish(pair.runtime->handle(), pair.host->stop("oda-h"));
        auto closed = pair.state("oda-h", "closed");
        ASSERT_TRUE(closed);
        const Answer rest = read_answer(client);
        ::close(client);
        EXPECT_EQ(rest.ended, "reset");
        EXPECT_LT(head.body + rest.body, 40'000'000u);
    }
    EXPECT_EQ(run("curl -s -m 10 -w ' %{http_code}' -b " + jar + " " + base + "/index.html"), " 000");
}

// A site whose "/endless" answer never ends, whose "/short" one ends before its length, and whose
// other pages answer "merhaba".
constexpr const char* k_endless_site = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        endless = self.path == "/endless"
        self.send_response(200)
        if self.path == "/short":  # half of what it announces, then the connection ends
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"s" * 50000)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(1 << 40) if endless else "7")
        self.end_headers()
        if not endless:
            self.wfile.write(b"merhaba")
            return
        piece = b"e" * 65536
        try:
            while True:
                self.wfile.write(piece)
        except OSError:
            pass
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

// Whether something holds an established loopback connection to `port` (the kernel's table).
bool serving_on(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    const std::string local = fmt::format("0100007F:{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, here, there, state;
        fields >> slot >> here >> there >> state;
        if (here == local && state == "01") return true;
    }
    return false;
}

// A browser that stops reading, and an answer the site cuts short, each lose their answer, never
// the view.
TEST(ShareView, ABrowserThatStopsReadingLosesItsAnswerNotTheView) {
    velorn::test::TempHome home;
    const HeldTcpPort site_port_held;
    const std::uint16_t site_port = site_port_held.port();
    auto server = velorn::test::ChildProcess::spawn(
        {"/usr/bin/python3", "-c", k_endless_site, std::to_string(site_port)});
    ASSERT_TRUE(server) << server.error().text();
    ASSERT_TRUE(tcp_ready(site_port));

    Pair pair;
    pair.share("oda-s", "http", site_port);
    pair.view("oda-s", ViewKind::Http);
    auto window = pair.windows->take(std::chrono::seconds(30));
    ASSERT_TRUE(window);
    auto open = pair.state("oda-s", "open");
    ASSERT_TRUE(open);
    const std::string port = std::to_string((*open)["port"].get<int>());
    const std::string jar = (home.root() / "jar").string();
    ASSERT_EQ(run("curl -s -c " + jar + " -b " + jar + " -L '" + window->url + "'"), "merhaba");

    // Asks for the endless answer and reads none of it.
    asio::io_context io;
    asio::ip::tcp::socket stalled(io);
    stalled.open(asio::ip::tcp::v4());
    stalled.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    stalled.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(port))});
    asio::write(stalled, asio::buffer("GET /endless HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                      "\r\nCookie: " + jar_cookie(jar) + "\r\n\r\n"));
    // The sharer's download from the site starts, and ends once the stalled answer is given up
    // (the sharer is told to stop); had the view's channel overflowed instead, it would end too,
    // with the view dead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!serving_on(site_port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the kernel's table
    }
    ASSERT_TRUE(serving_on(site_port)) << "the download never started";
    while (serving_on(site_port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the kernel's table
    }
    ASSERT_FALSE(serving_on(site_port)) << "the stalled answer was never given up";

    // The view goes on: another request is answered; the stalled client's answer ends cut short.
    EXPECT_EQ(run("curl -s -m 30 -b " + jar + " http://127.0.0.1:" + port + "/index.html"), "merhaba");
    std::size_t got = 0;
    std::array<char, 65536> chunk{};
    boost::system::error_code ec;
    while (!ec) got += stalled.read_some(asio::buffer(chunk), ec);
    EXPECT_EQ(ec, asio::error::connection_reset);
    EXPECT_LT(got, 64u << 20);

    // The site ends an answer before the length it gave: the client gets that length and then a
    // reset, not an answer that merely stops.
    const int client = velorn::test::share::connect_loopback(static_cast<std::uint16_t>(std::stoi(port)), 64 * 1024);
    ASSERT_GE(client, 0);
    const std::string request = "GET /short HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + jar_cookie(jar) +
                                "\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const Answer answer = read_answer(client);
    ::close(client);
    EXPECT_NE(answer.head.find("Content-Length: 100000\r\n"), std::string::npos) << answer.head;
    EXPECT_EQ(answer.ended, "reset") << answer.body << " body bytes";
    EXPECT_LE(answer.body, 50'000u);

    EXPECT_EQ(run("curl -s -m 30 -b " + jar + " http://127.0.0.1:" + port + "/index.html"), "merhaba");
    EXPECT_FALSE(pair.states->take_if([](const json& e) { return e["state"] == "closed"; },
                                      std::chrono::milliseconds(0)));
}

TEST(ShareView, TcpAndUdpEchoesThroughTheViewPorts) {
    const HeldTcpPort tcp_port_held;
    const std::uint16_t tcp_port = tcp_port_held.port();
    const std::uint16_t udp_port = free_port(SOCK_DGRAM);
    auto tcp_echo = velorn::test::ChildProcess::spawn(
        {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(tcp_port) + ",bind=127.0.0.1,fork,reuseaddr",
         "EXEC:cat"});
    auto udp_echo = velorn::test::ChildProcess::spawn(
        {"/usr/bin/socat", "UDP-RECVFROM:" + std::to_string(udp_port) + ",bind=127.0.0.1,fork", "EXEC:cat"});
    ASSERT_TRUE(tcp_echo && udp_echo);
    ASSERT_TRUE(tcp_ready(tcp_port));

    Pair pair;
    pair.share("oda-t", "tcp", tcp_port);
    pair.share("oda-u", "udp", udp_port);
    const json tcp_view = pair.view("oda-t", ViewKind::Tcp);
    const json udp_view = pair.view("oda-u", ViewKind::Udp);
    ASSERT_TRUE(pair.state("oda-t", "open"));
    ASSERT_TRUE(pair.state("oda-u", "open"));

    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), tcp_view["port"].get<std::uint16_t>()});
    const std::string line = "bir iki üç\n";
    asio::write(client, asio::buffer(line));
    // Half-closing: the rest of the echo still comes back.
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string echoed(line.size(), '\0');
    asio::read(client, asio::buffer(echoed));
    EXPECT_EQ(echoed, line);

    asio::ip::udp::socket datagrams(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), udp_view["port"].get<std::uint16_t>());
    std::array<char, 2048> reply{};
    std::size_t got = 0;
    // UDP may drop the first datagram while the sharer's socket is made: send until one echo comes.
    for (int i = 0; i < 50 && got == 0; ++i) {
        datagrams.send_to(asio::buffer(std::string("ping")), to);
        datagrams.non_blocking(false);
        ::timeval wait{0, 200'000};
        ::setsockopt(datagrams.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        boost::system::error_code ec;
        got = datagrams.receive(asio::buffer(reply), 0, ec);
    }
    EXPECT_EQ(std::string(reply.data(), got), "ping");

    // Another user's programs get nothing through this user's view ports.
    if (::geteuid() == 0) {
        const std::string as_nobody = "timeout 10 setpriv --reuid=65534 --regid=65534 --clear-groups ";
        EXPECT_EQ(run("printf 'gizli' | " + as_nobody +
                      "socat -t 3 - TCP:127.0.0.1:" + std::to_string(tcp_view["port"].get<int>())),
                  "");
        EXPECT_EQ(run("printf 'gizli' | " + as_nobody +
                      "socat -T 3 - UDP:127.0.0.1:" + std::to_string(udp_view["port"].get<int>())),
                  "");
        // This user still is served.
        datagrams.send_to(asio::buffer(std::string("pong")), to);
        boost::system::error_code ec;
        got = datagrams.receive(asio::buffer(reply), 0, ec);
        EXPECT_EQ(std::string(reply.data(), got), "pong");
    } else {
        std::printf("another user's connections not tried: needs root for setpriv\n");
    }

    finish(pair.runtime->handle(), pair.views->close("oda-t", "bitti"));
    auto closed = pair.state("oda-t", "closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["reason"], "bitti");
}

// This user's program lets its port go and another user's program binds it at once: that program's
// datagrams do not reach the sharer, and the sharer's datagrams do not reach it.
TEST(ShareView, AUdpPortTakenOverByAnotherUserGetsNothingEitherWay) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to send as another user";
    asio::io_context io;
    using asio::ip::udp;
    const auto loopback = asio::ip::address_v4::loopback();
    udp::socket target(io, udp::endpoint(loopback, 0));
    ::timeval wait{0, 200'000};
    ::setsockopt(target.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // One datagram, or nothing after 200 ms (asio's own receive would wait on past the time-out).
    std::array<char, 2048> got{};
    sockaddr_in sharer{};
    const auto receive = [&] {
        socklen_t len = sizeof sharer;
        const auto n = ::recvfrom(target.native_handle(), got.data(), got.size(), 0,
                                  reinterpret_cast<sockaddr*>(&sharer), &len);
        return n < 0 ? std::string() : std::string(got.data(), static_cast<std::size_t>(n));
    };

    Pair pair;
    pair.share("oda-r", "udp", target.local_endpoint().port());
    const json view = pair.view("oda-r", ViewKind::Udp);
    ASSERT_TRUE(pair.state("oda-r", "open"));
    const udp::endpoint to(loopback, view["port"].get<std::uint16_t>());

    // The other user's program, started first so that it holds no descriptor of this process; it
    // binds the port it is given once this user's program has let it go.
    const std::string script =
        "import socket, sys\n"
        "print('ready', flush=True)\n"
        "port = int(sys.stdin.readline())\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('127.0.0.1', port))\n"
        "s.sendto(b'gizli', ('127.0.0.1', " + std::to_string(to.port()) + "))\n"
        "print('sent', flush=True)\n"
        "sys.stdin.readline()\n"
        "s.settimeout(3)\n"
        "try:\n"
        "    print('got', s.recv(100).decode(), flush=True)\n"
        "except socket.timeout:\n"
        "    print('got none', flush=True)\n";
    auto other = velorn::test::ChildProcess::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups", "/usr/bin/python3", "-c", script});
    ASSERT_TRUE(other);
    ASSERT_EQ((*other)->read_line(std::chrono::seconds(30)).value_or(""), "ready");

    // This user's program becomes the local peer (sent until one arrives: the sharer's socket may
    // not be ready for the first).
    udp::socket mine(io, udp::endpoint(loopback, 0));
    const auto port = mine.local_endpoint().port();
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        mine.send_to(asio::buffer(std::string("ping")), to);
        arrived = receive() == "ping";
    }
    ASSERT_TRUE(arrived);
    mine.close();
    ASSERT_TRUE((*other)->write_line(std::to_string(port)));
    ASSERT_EQ((*other)->read_line(std::chrono::seconds(30)).value_or(""), "sent");

    // Whatever still comes to the target within 2 s: no datagram of the other user.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) EXPECT_NE(receive(), "gizli");

    const std::string answer = "yanıt";
    ASSERT_EQ(::sendto(target.native_handle(), answer.data(), answer.size(), 0,
                       reinterpret_cast<const sockaddr*>(&sharer), sizeof sharer),
              static_cast<ssize_t>(answer.size()));
    ASSERT_TRUE((*other)->write_line(""));
    EXPECT_EQ((*other)->read_line(std::chrono::seconds(30)).value_or(""), "got none");
    (*other)->stop();
}

// A view whose sharer never answers reports "timeout" once, when its wait has passed on the view's
// clock, and stays until it is stopped.
TEST(ShareView, AViewWithoutAnswerReportsTimeoutOnce) {
    velorn::test::TestClock clock;
    Pair pair(clock);
    pair.view("oda-yok", ViewKind::Tcp);
    clock.advance(k_view_watchdog);
    // Well before the wait would pass on the real clock.
    auto timeout =
        pair.states->take_if([](const json& e) { return e["state"] == "timeout"; }, std::chrono::seconds(10));
    ASSERT_TRUE(timeout);
    EXPECT_EQ((*timeout)["error"], "Doğrudan bağlantı kurulamadı (ağ engelliyor).");
    EXPECT_TRUE(pair.views->has_view("oda-yok"));
    finish(pair.runtime->handle(), pair.views->close("oda-yok", ""));
    ASSERT_TRUE(pair.state("oda-yok", "closed"));
    EXPECT_FALSE(pair.states->take_if([](const json& e) { return e["state"] == "timeout"; },
                                      std::chrono::milliseconds(0)));
}

// Once the sharer's answer is taken, the view takes signalling only from the sender of that answer:
// another who knows the view's session can neither answer again nor end the view.
TEST(ShareView, OnceAnsweredOnlyTheAnsweringSenderIsHeard) {
    Pair pair;
    pair.share("oda-s", "tcp", 9);
    pair.view("oda-s", ViewKind::Tcp);
    auto offer = pair.offers->take(std::chrono::seconds(30));
    ASSERT_TRUE(offer);
    ASSERT_TRUE(pair.state("oda-s", "open"));
    const json session = (*offer)["session"];
    auto from = [&](const char* sender, json payload) {
        return tr::run(pair.runtime->handle(), pair.views->signal("oda-s", std::move(payload), std::string(sender)));
    };
    const json answer = {{"type", "answer"}, {"session", session}, {"sdp", (*offer)["sdp"]}};
    EXPECT_TRUE(from("mallory", answer));
    EXPECT_TRUE(from("mallory", json{{"type", "bye"}, {"session", session}}));
    EXPECT_TRUE(pair.views->has_view("oda-s"));
    EXPECT_TRUE(from("sharer-1", json{{"type", "bye"}, {"session", session}}));
    auto closed = pair.state("oda-s", "closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["reason"], "Paylaşım kapatıldı");
}

// A sharer that sends candidates before its answer gets at most 64 of them kept, each of at most 4 KiB:
// one more, or a longer one, ends the view as a protocol failure.
TEST(ShareView, CandidatesBeforeTheAnswerAreBounded) {
    struct Case {
        const char* code;
        int count;
        std::size_t length;
        bool ends;
    };
    const Case cases[] = {
        {"oda-c64", 64, 200, false},
        {"oda-c1000", 1000, 200, true},
        {"oda-cuzun", 1, 4097, true},
        {"oda-c4k", 1, 4096, false},
    };
    Pair pair;
    for (const auto& c : cases) {
        pair.view(c.code, ViewKind::Tcp);  // nobody shares it: no answer comes
        auto offer = pair.offers->take(std::chrono::seconds(30));
        ASSERT_TRUE(offer) << c.code;
        json ice = {{"type", "ice"},
                    {"session", (*offer)["session"]},
                    {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host " +
                                      std::string(c.length - 54, 'x')},
                    {"sdpMid", "0"},
                    {"sdpMLineIndex", 0}};
        ASSERT_EQ(ice["candidate"].get<std::string>().size(), c.length);
        for (int i = 0; i < c.count; ++i) ASSERT_TRUE(tr::run(pair.runtime->handle(), pair.views->signal(c.code, ice)));
        EXPECT_EQ(pair.views->has_view(c.code), !c.ends) << c.code;
        if (c.ends) {
            auto closed = pair.state(c.code, "closed");
            ASSERT_TRUE(closed) << c.code;
            EXPECT_EQ((*closed)["reason"], "Bağlantı kesildi");
        }
        finish(pair.runtime->handle(), pair.views->close(c.code, ""));
    }
}

// A request whose answer does not start within the answer time-out on the view's clock is answered
// 504; the site here takes the connection but never answers.
TEST(ShareView, ARequestWithoutAnswerTimesOutOnTheViewsClock) {
    velorn::test::TempHome home;
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});  // never accepts
    velorn::test::TestClock clock;
    Pair pair(clock);
    pair.share("oda-sessiz", "http", silent.local_endpoint().port());
    pair.view("oda-sessiz", ViewKind::Http);
    auto window = pair.windows->take(std::chrono::seconds(30));
    ASSERT_TRUE(window);
    auto open = pair.state("oda-sessiz", "open");
    ASSERT_TRUE(open);
    const std::string jar = (home.root() / "jar").string();
    run("curl -s -o /dev/null -c " + jar + " '" + window->url + "'");
    const std::string base = "http://127.0.0.1:" + std::to_string(static_cast<int>((*open)["port"]));
    auto answer = std::async(std::launch::async, [&] {
        return run("curl -s -m 20 -w ' %{http_code}' -b " + jar + " " + base + "/yavas");
    });
    // Moved again while no answer came: the request may start its wait after a move.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        clock.advance(k_view_answer_timeout);
    EXPECT_EQ(answer.get(), "Zaman aşımı 504");
}

// A site's WebSocket through the bridge, and one view's cookie at another view's gateway.
TEST(ShareView, WebSocketEchoAndAnotherViewsCookie) {
    velorn::test::TempHome home;
    const std::string script = std::string(VELORN_SOURCE_DIR) + "/tests/share/ws_echo.py";
    const HeldTcpPort ws_port_held;
    const std::uint16_t ws_port = ws_port_held.port();
    auto site =
        velorn::test::ChildProcess::spawn({"/usr/bin/python3", script, "serve", std::to_string(ws_port)});
    ASSERT_TRUE(site) << site.error().text();
    ASSERT_TRUE((*site)->read_line(std::chrono::seconds(30)));
    Pair pair;
    pair.share("oda-w", "http", ws_port);
    pair.share("oda-x", "http", ws_port);
    pair.view("oda-w", ViewKind::Http);
    pair.view("oda-x", ViewKind::Http);
    auto first = pair.windows->take_if([](const ViewerWindow& w) { return w.code == "oda-w"; },
                                       std::chrono::seconds(30));
    auto second = pair.windows->take_if([](const ViewerWindow& w) { return w.code == "oda-x"; },
                                        std::chrono::seconds(30));
    ASSERT_TRUE(first && second);
    const std::string jar = (home.root() / "jar").string();
    // The key address answers with the cookie; the echo site itself answers the redirected GET with 426.
    run("curl -s -o /dev/null -c " + jar + " '" + first->url + "'");
    const std::string cookie = jar_cookie(jar);
    ASSERT_FALSE(cookie.empty());
    const std::string ws_url = "ws" + first->origin.substr(4) + "/echo";
    EXPECT_EQ(run("/usr/bin/python3 " + script + " check " + ws_url + " '" + cookie + "'"), "ok\n");
    EXPECT_EQ(run("curl -s -w ' %{http_code}' -b '" + cookie + "' " + second->origin + "/"), "Yetkisiz 403");
}

// The reader against a sharer's malformed and out-of-order messages, on a view without a connection.
TEST(ShareView, ChannelReaderDropsWhatIsMalformedAndKeepsOrder) {
    std::string error;
    auto runtime = ctx::Runtime::start({"view-reader", 1, 1}, &error);
    ASSERT_TRUE(runtime) << error;
    auto view = std::make_shared<P2pView>();
    auto add = [&](std::uint32_t id) {
        ctx::Completer<HeadOrError> head;
        auto pending = head.pending();
        PendingAnswer entry;
        entry.head.emplace(std::move(head));
        auto body = entry.body;
        std::lock_guard lock(view->pending_mutex);
        view->pending.insert_or_assign(id, std::move(entry));
        return std::make_pair(pending, body);
    };
    auto text = [&](std::string s) {
        lr::DataChannel::Message m{std::vector<std::uint8_t>(s.begin(), s.end()), true};
        finish(runtime->handle(), p2p_view_channel_message(view, std::move(m)));
    };
    auto binary = [&](std::vector<std::uint8_t> b) {
        finish(runtime->handle(),
               p2p_view_channel_message(view, lr::DataChannel::Message{std::move(b), false}));
    };

    auto [head2, body2] = add(2);
    binary({0, 0, 0, 0});                     // too short
    binary({3, 0, 0, 0, 2, 'x'});             // unknown kind
    text("[1,2]");                            // not an object
    text(R"({"id":2})");                      // no "t"
    text(R"({"t":"res","id":"2","s":200})");  // an id that is no number addresses nothing
    binary({0, 0, 0, 0, 2, 'a', 'b'});        // a body piece before the head waits in the feed
    text(R"({"t":"res","id":4294967298,"s":201,"h":[["a","1"],["b",2],"c",["a","3"]]})");
    ASSERT_TRUE(head2.is_ready());
    auto got = head2.join();
    ASSERT_TRUE(got);
    const auto& answer = std::get<AnswerHead>(*got);
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.headers, (HeaderList{{"a", "1"}, {"a", "3"}}));
    text(R"({"t":"res","id":2,"s":500})");  // a second head is ignored
    text(R"({"t":"end","id":2})");
    binary({0, 0, 0, 0, 2, 'z'});  // after the end: dropped
    auto first = tr::run(runtime->handle(), body2->take());
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "ab");
    auto last = tr::run(runtime->handle(), body2->take());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, WsFeedMessage::Kind::Close);  // complete, not cut short
    EXPECT_FALSE(tr::run(runtime->handle(), body2->take()));

    // "end" before the head fails the request at once; "err" without "msg" gives "hata".
    auto [head3, body3] = add(3);
    text(R"({"t":"end","id":3})");
    ASSERT_TRUE(head3.is_ready());
    EXPECT_EQ(std::get<std::string>(*head3.join()), "end");
    auto [head5, body5] = add(5);
    text(R"({"t":"err","id":5})");
    EXPECT_EQ(std::get<std::string>(*head5.join()), "hata");
    {
        std::lock_guard lock(view->pending_mutex);
        EXPECT_TRUE(view->pending.empty());
    }

    // A bridged WebSocket: invalid UTF-8 of a text frame is replaced, a close code no close frame may
    // carry becomes 1000, and the close ends the socket's feed.
    auto out = std::make_shared<WsFeed>();
    {
        std::lock_guard lock(view->sockets_mutex);
        view->sockets[7] = out;
    }
    binary({2, 0, 0, 0, 7, 0xff, 'a'});
    text(R"({"t":"ws-close","id":7,"code":5000})");
    binary({1, 0, 0, 0, 7, 'z'});  // after the close: dropped
    auto message = tr::run(runtime->handle(), out->take());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, WsFeedMessage::Kind::Text);
    EXPECT_EQ(std::string(message->data.begin(), message->data.end()),
              "\xEF\xBF\xBD"
              "a");
    auto close = tr::run(runtime->handle(), out->take());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, WsFeedMessage::Kind::Close);
    EXPECT_EQ(close->data, (std::vector<std::uint8_t>{0x03, 0xE8}));
    EXPECT_FALSE(tr::run(runtime->handle(), out->take()));
}

}  // namespace view_test
}  // namespace velorn::core::share
