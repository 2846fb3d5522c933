#include "app/src/webproxy/web_proxy.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <mutex>
#include <set>

#include "app/src/ext/netproxy/address_filter.hpp"
#include "app/src/webproxy/proxy_head.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/log_burst.hpp"
#include "core/src/ctx/spawn.hpp"
#include "platform/include/socket_owner.hpp"

namespace velorn::app::webproxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

constexpr log::Target k_log{"app::webproxy"};
constexpr std::string_view k_refused =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k_unreachable =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k_tunnel_open = "HTTP/1.1 200 Connection established\r\n\r\n";
// The engine sends its head at once; a connection that does not is given up.
constexpr auto k_head_limit = std::chrono::seconds(10);
constexpr auto k_connect_limit = std::chrono::seconds(30);

enum class Road { Closed, Public };

std::string_view road_name(Road road) { return road == Road::Closed ? "kapalı" : "açık"; }

}  // namespace

struct WebProxy::Shared {
    core::ctx::RuntimeHandle runtime;
    ProxyResolve resolve;
    std::mutex mutex;  // guards the four below
    bool stopped = false;
    std::vector<std::shared_ptr<tcp::acceptor>> listeners;
    std::set<Socket> sockets;  // every socket a connection holds, closed by stop()
    // A page may ask for refused hosts at will: the log keeps the first few of each minute.
    log::LogBurst refusals{32, std::chrono::minutes(1)};

    // False once stopped: the caller closes the socket itself.
    bool track(const Socket& socket) {
        std::lock_guard lock(mutex);
        if (stopped) return false;
        sockets.insert(socket);
        return true;
    }
    void untrack(const Socket& socket) {
        std::lock_guard lock(mutex);
        sockets.erase(socket);
    }
    void log_refusal(Road road, std::string_view target, std::string_view why) {
        log::LogBurst::Take take;
        {
            std::lock_guard lock(mutex);
            take = refusals.take(std::chrono::steady_clock::now());
        }
        if (take.unlogged > 0) k_log.info("web vekili: {} ret daha yazılmadı", take.unlogged);
        if (take.log)
            k_log.info("web vekili: reddedildi ({} yol): {}: {}", road_name(road),
                       dialog_text_cut(target, 200), why);
    }
};

namespace {

using Shared = WebProxy::Shared;

// Holds a socket in the proxy's set while a connection uses it.
class Tracked {
  public:
    Tracked(std::shared_ptr<Shared> shared, Socket socket) : m_shared(std::move(shared)), m_socket(std::move(socket)) {
        m_held = m_shared->track(m_socket);
    }
    ~Tracked() {
        boost::system::error_code ignored;
        m_socket->close(ignored);
        m_shared->untrack(m_socket);
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    bool held() const { return m_held; }

  private:
    std::shared_ptr<Shared> m_shared;
    Socket m_socket;
    bool m_held = false;
};

bool own_user(tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return false;
    const auto self = socket.local_endpoint(ec);
    if (ec) return false;
    return platform::tcp_peer_is_own_user({peer.address().to_string(), peer.port()},
                                          {self.address().to_string(), self.port()});
}

asio::awaitable<void> write_text(tcp::socket& socket, std::string_view text) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(text.data(), text.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
}

// Bytes one way until either side ends; then the other side hears the end of what this way sends: an
// orderly end as an orderly end, a connection broken off (reset, failed) as a reset of its own, so that
// what a page had of a stream cut short never ends as a stream that ended in order.
asio::awaitable<void> pump(Socket from, Socket to) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) break;
        if (ec) {
            boost::system::error_code ignored;
            to->set_option(asio::socket_base::linger(true, 0), ignored);
            to->close(ignored);
            co_return;
        }
        co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            boost::system::error_code ignored;
            from->close(ignored);
            break;
        }
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

// The request head, up to its blank line; none when it is too long, malformed or late. What came after
// it is left in `rest`.
asio::awaitable<std::optional<std::string>> read_head(Socket client, std::string& rest) {
    std::string buffer;
    asio::steady_timer limit(client->get_executor());
    limit.expires_after(k_head_limit);
    limit.async_wait([client](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) client->close(ignored);
    });
    boost::system::error_code ec;
    const std::size_t n = co_await asio::async_read_until(*client, asio::dynamic_buffer(buffer, k_max_head),
                                                          "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    if (ec) co_return std::nullopt;
    rest = buffer.substr(n);
    buffer.resize(n);
    co_return buffer;
}

// A connection to one of `addresses`, within the connect limit; none when every one failed.
asio::awaitable<bool> connect_any(Socket upstream, const std::vector<std::string>& addresses, std::uint16_t port) {
    asio::steady_timer limit(upstream->get_executor());
    limit.expires_after(k_connect_limit);
    auto late = std::make_shared<bool>(false);  // on the connection's strand
    limit.async_wait([upstream, late](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (ec) return;
        *late = true;
        upstream->close(ignored);
    });
    bool connected = false;
    for (const auto& text : addresses) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) continue;
        if (upstream->is_open()) upstream->close(ec);
        co_await upstream->async_connect(tcp::endpoint(address, port), asio::redirect_error(asio::use_awaitable, ec));
        if (*late) break;
        if (!ec) {
            connected = true;
            break;
        }
    }
    limit.cancel();
    co_return connected && !*late;
}

asio::awaitable<void> serve(std::shared_ptr<Shared> m, Road road, Socket client) {
    const Tracked held_client(m, client);
    if (!held_client.held()) co_return;
    if (!own_user(*client)) {
        m->log_refusal(road, "-", "başka bir kullanıcının bağlantısı");
        co_return;
    }
    std::string rest;
    const auto head = co_await read_head(client, rest);
    if (!head) co_return;
    const auto ask = read_proxy_head(*head);
    if (!ask) {
        m->log_refusal(road, "-", "geçersiz istek");
        co_return co_await write_text(*client, k_refused);
    }
    if (road == Road::Closed || !ask->connect) {
        m->log_refusal(road, ask->target, road == Road::Closed ? "bu yol hiçbir yere bağlanmaz" : "yalnız tünel");
        co_return co_await write_text(*client, k_refused);
    }
    auto job = [resolve = m->resolve, host = ask->host] { return resolve(host); };
    auto resolved = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(job)));
    if (!resolved || !*resolved) {
        m->log_refusal(road, ask->target, resolved ? resolved->error() : resolved.error().what);
        co_return co_await write_text(*client, k_refused);
    }
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    const Tracked held_upstream(m, upstream);
    if (!held_upstream.held()) co_return;
    if (!co_await connect_any(upstream, **resolved, ask->port)) {
        k_log.info("web vekili: bağlanılamadı: {}", dialog_text_cut(ask->target, 200));
        co_return co_await write_text(*client, k_unreachable);
    }
    co_await write_text(*client, k_tunnel_open);
    if (!rest.empty()) co_await write_text(*upstream, rest);
    asio::co_spawn(client->get_executor(), pump(upstream, client), asio::detached);
    co_await pump(client, upstream);
    // The other way may still run: it holds both sockets until it ends too.
    boost::system::error_code ignored;
    upstream->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> m, Road road, std::shared_ptr<tcp::acceptor> listener) {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(asio::make_strand(m->runtime.io()));
        boost::system::error_code ec;
        co_await listener->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
        if (!listener->is_open()) co_return;
        if (ec) continue;  // one failed accept does not end the loop
        asio::co_spawn(socket->get_executor(), serve(m, road, socket), asio::detached);
    }
}

Result<std::shared_ptr<tcp::acceptor>> listen(Shared& m) {
    auto listener = std::make_shared<tcp::acceptor>(asio::make_strand(m.runtime.io()));
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    listener->open(at.protocol(), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::message("web vekili: dinlenemedi: " + ec.message()));
    return listener;
}

}  // namespace

Result<std::unique_ptr<WebProxy>> WebProxy::start(WebProxyOptions options) {
    auto m = std::make_shared<Shared>();
    m->runtime = options.runtime;
    m->resolve = options.resolve ? std::move(options.resolve) : ProxyResolve(&ext::guarded_resolve);
    auto closed = VL_TRY(listen(*m));
    auto open = VL_TRY(listen(*m));
    WebRoads roads;
    roads.closed = fmt::format("http://127.0.0.1:{}", closed->local_endpoint().port());
    roads.open = fmt::format("http://127.0.0.1:{}", open->local_endpoint().port());
    m->listeners = {closed, open};
    asio::co_spawn(closed->get_executor(), accept_loop(m, Road::Closed, closed), asio::detached);
    asio::co_spawn(open->get_executor(), accept_loop(m, Road::Public, open), asio::detached);
    k_log.info("web vekili: kapalı yol {}, açık yol {}", roads.closed, roads.open);
    return std::unique_ptr<WebProxy>(new WebProxy(std::move(m), std::move(roads)));
}

WebProxy::WebProxy(std::shared_ptr<Shared> shared, WebRoads roads) : m(std::move(shared)), m_roads(std::move(roads)) {}

WebProxy::~WebProxy() { stop(); }

void WebProxy::stop() {
    std::vector<std::shared_ptr<tcp::acceptor>> listeners;
    std::set<Socket> sockets;
    {
        std::lock_guard lock(m->mutex);
        if (m->stopped) return;
        m->stopped = true;
        listeners = std::move(m->listeners);
        sockets = m->sockets;
    }
    // Each is closed on its own strand, where its connection's work runs.
    for (auto& listener : listeners)
        asio::post(listener->get_executor(), [listener] {
            boost::system::error_code ignored;
            listener->close(ignored);
        });
    for (const auto& socket : sockets)
        asio::post(socket->get_executor(), [socket] {
            boost::system::error_code ignored;
            socket->close(ignored);
        });
}

}  // namespace velorn::app::webproxy
