// A web context's own connections take the road the application gives it: to its proxy, except the
// hosts named direct; the engine opens nothing ahead of a page's loads (a preconnect, a DNS prefetch or
// a prefetch would reach hosts no content policy lets the page load from); an isolated window's pages
// get the policy its spec names.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/gtk_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::shell {
namespace network_road_window_test {

using test::GtkHarness;

// An HTTP listener on 127.0.0.1 that records the request line of every connection it accepts and
// answers each with `page` for "/" (and 403 for anything else when `refusing`, else an empty 200).
class Listener {
  public:
    explicit Listener(std::string page = {}, bool refusing = false) : m_page(std::move(page)), m_refusing(refusing) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0) return;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Listener() {
        ::shutdown(m_fd, SHUT_RDWR);  // wakes the accept
        if (m_thread.joinable()) m_thread.join();
        for (auto& t : m_served) t.join();
        ::close(m_fd);
    }
    std::uint16_t port() const { return m_port; }
    std::string at() const { return fmt::format("127.0.0.1:{}", m_port); }
    int accepted() const { return m_accepted.load(); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool saw(const std::string& line) const {
        std::lock_guard lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }

  private:
    // Each connection on a thread of its own: one that never sends a request (a preconnect) holds up
    // no other. A silent one ends when its reader's wait runs out.
    void serve() {
        for (;;) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ++m_accepted;
            timeval limit{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            m_served.emplace_back([this, c] { answer(c); });
        }
    }
    void answer(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        }
        const bool root = line.starts_with("GET / ");
        const std::string body = root ? m_page : "";
        const std::string status = root || !m_refusing ? "200 OK" : "403 Forbidden";
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nConnection: close\r\n" +
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
    }

    std::string m_page;
    bool m_refusing;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;  // guards m_lines
    std::vector<std::string> m_lines;
    std::thread m_thread;
    std::vector<std::thread> m_served;  // the accept thread's own
};

// What a page of `site` opens: a preconnect, a DNS prefetch and a prefetch of `ahead` (a host its road
// reaches direct, so nothing but the engine's settings keeps it away), then a picture of `target`.
std::string hostile_page(const Listener& ahead, const Listener& target) {
    return fmt::format(
        "<!doctype html><html><head><link rel=preconnect href=\"http://{0}/\"><link rel=dns-prefetch "
        "href=\"http://{0}/\"><link rel=prefetch href=\"http://{0}/later\"></head><body><img "
        "src=\"http://{1}/picture\"><script>setTimeout(() => fetch('/done'), 0)</script></body></html>",
        ahead.at(), target.at());
}

enum class Kind { Isolated, Child };

TEST(GtkNetworkRoad, ConnectionsGoToTheRoadsProxyAndNothingIsOpenedAhead) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    ASSERT_TRUE(h->open(test::app_window("road-parent")));
    test::TempDir folder;
    for (const Kind kind : {Kind::Isolated, Kind::Child}) {
        SCOPED_TRACE(kind == Kind::Isolated ? "isolated window" : "child view");
        Listener ahead;
        Listener target;
        Listener proxy({}, true);
        Listener site(hostile_page(ahead, target));
        const NetworkRoad road{fmt::format("http://{}", proxy.at()), {site.at(), ahead.at()}};
        const std::string label = kind == Kind::Isolated ? "road-window" : "road-kid";
        const std::string url = fmt::format("http://{}/", site.at());
        if (kind == Kind::Isolated) {
            WindowSpec spec;
            spec.label = label;
            spec.url = url;
            spec.isolated = true;
            spec.network = road;
            h->free_navigation(label);
            ASSERT_TRUE(h->shell().open_window(spec));
        } else {
            ChildViewSpec spec;
            spec.label = label;
            spec.parent = "road-parent";
            spec.url = url;
            spec.data_dir = (folder / "view").string();
            spec.network = road;
            spec.navigation = [](const std::string&) { return true; };
            ASSERT_TRUE(h->shell().add_child_webview(spec));
        }
        // The picture went to the proxy, never to its host; the page then reached its own site direct.
        const std::string picture = fmt::format("GET http://{}/picture HTTP/1.1", target.at());
        ASSERT_TRUE(h->shell().run_until([&] { return proxy.saw(picture) && site.saw("GET /done HTTP/1.1"); },
                                         std::chrono::seconds(30)))
            << fmt::format("proxy {}, site {}", fmt::join(proxy.lines(), " | "), fmt::join(site.lines(), " | "));
        EXPECT_EQ(target.accepted(), 0);
        EXPECT_EQ(ahead.accepted(), 0) << fmt::format("{}", fmt::join(ahead.lines(), " | "));
        EXPECT_EQ(proxy.lines(), std::vector<std::string>{picture});
        if (kind == Kind::Isolated) {
            ASSERT_TRUE(h->shell().destroy_window(label));
        } else {
            ASSERT_TRUE(h->shell().close_webview(label));
        }
    }
    ASSERT_TRUE(h->shell().destroy_window("road-parent"));
}

// An isolated window's policy holds for its pages as if their answers carried it: a picture of another
// host is not even asked for.
TEST(GtkNetworkRoad, AnIsolatedWindowsPolicyHoldsForItsPages) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    Listener ahead;
    Listener target;
    Listener proxy({}, true);
    Listener site(hostile_page(ahead, target));
    WindowSpec spec;
    spec.label = "road-policy";
    spec.url = fmt::format("http://{}/", site.at());
    spec.isolated = true;
    spec.content_security_policy = "default-src 'self'; script-src 'self' 'unsafe-inline'";
    spec.network = {fmt::format("http://{}", proxy.at()), {site.at()}};
    h->free_navigation(spec.label);
    ASSERT_TRUE(h->shell().open_window(spec));
    ASSERT_TRUE(h->shell().run_until([&] { return site.saw("GET /done HTTP/1.1"); }, std::chrono::seconds(30)));
    EXPECT_EQ(target.accepted(), 0);
    EXPECT_EQ(proxy.accepted(), 0);
    EXPECT_EQ(ahead.accepted(), 0);
    ASSERT_TRUE(h->shell().destroy_window(spec.label));
}

}  // namespace network_road_window_test
}  // namespace velorn::shell
