#include "core/src/link/bulk/bulk_line.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/bulk/handshake_race.hpp"
#include "core/src/link/bulk/link_local_scope.hpp"
#include "core/src/link/bulk/port_listeners.hpp"
#include "core/src/link/noise_tcp/socket_deadline.hpp"
#include "core/src/link/session/failure_report.hpp"

namespace velorn::core::link::bulk {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr log::Target k_log{"velorn_core::link::bulk"};
constexpr std::string_view k_protocol = "vlink-bulk/1";

struct HostSlot {
    std::mutex mutex;
    std::shared_ptr<BulkLineHost> host;
};
HostSlot& host_slot() {
    static HostSlot slot;
    return slot;
}

chan::ChanError too_weak() { return chan::ChanError::cap("transport_too_weak"); }

std::string endpoint_text(const tcp::endpoint& e) {
    return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                               : e.address().to_string() + ":" + std::to_string(e.port());
}

void report(std::string_view side, std::int64_t device_id, const chan::ChanError& error) {
    k_log.warn("link bulk ({}): {}", side, error.to_text());
    if (auto host = bulk_host()) host->line_closed(device_id, error);
}

class BulkChanHandler final : public session::ChanHandler {
  public:
    BulkChanHandler(std::int64_t device_id, BulkRole role) : m_device(device_id), m_role(role) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Bulk); }
    void on_open(const session::ChanContext& context) override {
        m_sink = context.sink;
        m_channel = context.channel;
        if (m_role != BulkRole::Acceptor) return;
        auto strand = asio::make_strand(ctx::spawn_runtime().io());
        asio::co_spawn(strand, bulk_listen_task(m_sink, m_channel, m_device, m_stop), asio::detached);
    }
    chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        if (m_role == BulkRole::Acceptor || m_offer_taken) return {};
        if (codec != 2 || body.size() != k_offer_len) return chan::chan_fail(chan::ChanError::proto("bulk_offer"));
        m_offer_taken = true;
        const auto port = static_cast<std::uint16_t>(body[0] << 8 | body[1]);
        Token token{};
        std::copy(body.begin() + 2, body.end(), token.begin());
        auto strand = asio::make_strand(ctx::spawn_runtime().io());
        asio::co_spawn(strand, bulk_connect_task(token, m_device, port, m_stop), asio::detached);
        return {};
    }
    void on_close(const session::CloseCause&) override {
        m_stop->stop();
        if (auto host = bulk_host()) host->drop_line(m_device);
    }

  private:
    const std::int64_t m_device;
    const BulkRole m_role;
    std::shared_ptr<session::ChannelSink> m_sink;
    std::uint8_t m_channel = 0;
    bool m_offer_taken = false;
    const std::shared_ptr<LineStop> m_stop = std::make_shared<LineStop>();
};

class BulkChannelService final : public session::ChannelService {
  public:
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Bulk); }
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept(const session::PeerRecord& peer,
                                                                                   std::string_view) override {
        auto host = bulk_host();
        if (!host || !host->bulk_info(peer.device_id)) return std::unexpected(session::cap_unsupported("transport_too_weak"));
        return bulk_chan_handler(peer.device_id, BulkRole::Acceptor);
    }
};

std::vector<std::uint8_t> make_offer(std::uint16_t port, const Token& token) {
    std::vector<std::uint8_t> offer(k_offer_len);
    offer[0] = static_cast<std::uint8_t>(port >> 8);
    offer[1] = static_cast<std::uint8_t>(port & 0xff);
    std::copy(token.begin(), token.end(), offer.begin() + 2);
    return offer;
}

// One listening window, shared by its handshakes (all on the listener's strand).
struct ListenWindow {
    explicit ListenWindow(const asio::any_io_executor& ex) : settled(ex) {}
    BulkLineDetails details;
    std::vector<std::uint8_t> prologue;
    std::int64_t device_id = 0;
    std::shared_ptr<BulkLineHost> host;
    std::shared_ptr<LineStop> stop;
    std::function<void()> close_listeners;
    HandshakeRace race;
    std::optional<chan::ChanResult<void>> outcome;  // set by the handshake that passed
    asio::steady_timer settled;                     // cancelled whenever a handshake ends
};

// One connection's handshake beside the others: the first to pass closes the listeners, shuts the
// rest and attaches its line.
asio::awaitable<void> handshake_one(std::shared_ptr<ListenWindow> window, std::uint64_t slot, tcp::socket peer,
                                    tcp::endpoint from) {
    // The first bytes mark the connection as heard (the last a full race gives up); the handshake has
    // what is left of its wait.
    const auto started = std::chrono::steady_clock::now();
    {
        auto limit = noise_tcp::socket_deadline(peer, noise_tcp::k_handshake_wait);
        boost::system::error_code ec;
        co_await peer.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        limit.disarm();
        if (!ec) window->race.heard(slot);
    }
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 started + noise_tcp::k_handshake_wait -
                                                                 std::chrono::steady_clock::now()));
    noise::SecretKey secret = window->details.local_private;
    auto opened = co_await noise_tcp::noise_tcp_handshake(std::move(peer), std::move(secret), window->details.peer_public,
                                                          window->prologue, {}, false, noise_tcp::PathCode::Bulk, left);
    const bool held = window->race.finish(slot);
    window->settled.cancel();
    if (window->race.decided()) co_return;  // another passed first, or the window ended: this line is dropped
    if (!held) {
        k_log.warn("link bulk: {} yeni bağlantıya yer açmak için kapatıldı", endpoint_text(from));
        co_return;
    }
    if (!opened) {
        k_log.warn("link bulk: {} el sıkışamadı ({})", endpoint_text(from), opened.error().to_text());
        co_return;
    }
    window->race.decide();
    window->close_listeners();  // wakes the accepting loop, which answers the outcome
    // The channel closed during the handshake: the line it was for is gone.
    if (window->stop->stopped() || window->host->attach(window->device_id, opened->link) != 255) {
        window->outcome = chan::chan_fail(chan::ChanError::closed());
    } else {
        window->outcome = chan::ChanResult<void>{};
    }
}

// The listening side's work; its failure is what the task reports. Handshakes run side by side
// (HandshakeRace), each bounded by its own wait for the peer's message.
asio::awaitable<chan::ChanResult<void>> listen_and_attach(std::shared_ptr<session::ChannelSink> sink, std::uint8_t channel,
                                                          std::int64_t device_id, std::shared_ptr<LineStop> stop,
                                                          std::chrono::milliseconds window_length) {
    auto host = bulk_host();
    auto details = host ? host->bulk_info(device_id) : std::nullopt;
    if (!details || !details->local_address) co_return chan::chan_fail(chan::ChanError::closed());
    if (!lan_private(details->local_address->address(), details->test_host)) co_return chan::chan_fail(too_weak());

    // The peer dials the address its own selected pair names, which need not be the one ours does:
    // the same port at this device's other private host addresses of the session takes it too.
    // A link-local address is listened on at the interface that holds it.
    const auto interfaces = link_local_interface_addresses();
    const auto first = bulk_local_address(details->local_address->address(), interfaces);
    if (!first) co_return chan::chan_fail(chan::ChanError::text("tcp_listen: " + first.error()));
    std::vector<asio::ip::address> others(first->begin() + 1, first->end());
    for (const auto& a : details->local_host_addresses)
        if (lan_private(a, details->test_host))
            if (auto at = bulk_local_address(a, interfaces)) others.insert(others.end(), at->begin(), at->end());
    auto ex = co_await asio::this_coro::executor;
    auto listeners = PortListeners::open(ex, first->front(), others);
    if (!listeners) {
        const auto& failure = listeners.error();
        const auto text = failure.error.message();
        co_return chan::chan_fail(chan::ChanError::text(failure.reading_port ? text : "tcp_listen: " + text));
    }
    auto& listening = **listeners;
    Token token{};
    random_fill(token);
    auto window = std::make_shared<ListenWindow>(ex);
    window->details = std::move(*details);
    window->prologue = link_binding_string(k_protocol, window->details.session_id, window->details.local_id, device_id, token);
    window->device_id = device_id;
    window->host = std::move(host);
    window->stop = stop;
    window->close_listeners = listening.closer();
    // The channel's close ends the window at once in either phase: the listeners close (which wakes
    // the accepting loop), and the wait for the handshakes under way past the window's end wakes.
    const bool armed = stop->arm([close = listening.closer(), weak = std::weak_ptr<ListenWindow>(window), ex] {
        close();
        asio::post(ex, [weak] {
            if (auto w = weak.lock()) w->settled.cancel();
        });
    });
    if (!armed) co_return chan::chan_fail(chan::ChanError::closed());

    const auto offer = make_offer(listening.port(), token);
    if (auto sent = sink->send(channel, 2, offer); !sent) co_return chan::chan_fail(sent.error());

    const auto deadline = std::chrono::steady_clock::now() + window_length;
    // Every way out shuts the handshakes still running; a late one attaches nothing.
    const auto end = [&window](chan::ChanResult<void> result) {
        window->race.decide();
        return result;
    };
    for (;;) {
        auto [ec, peer] = co_await listening.accept_until(deadline);
        if (window->outcome) co_return end(*window->outcome);
        if (ec == asio::error::timed_out) {
            // No more connections; those under way may still pass within their own wait.
            listening.close();
            while (!window->outcome && window->race.running() > 0 && !stop->stopped()) {
                window->settled.expires_at(std::chrono::steady_clock::time_point::max());
                co_await window->settled.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (window->outcome) co_return end(*window->outcome);
            co_return end(chan::chan_fail(stop->stopped() ? chan::ChanError::closed() : chan::ChanError::timeout()));
        }
        if (stop->stopped()) co_return end(chan::chan_fail(chan::ChanError::closed()));
        if (ec) co_return end(chan::chan_fail(chan::ChanError::text(ec.message())));
        const auto from = peer.remote_endpoint(ec);
        if (ec || !lan_private(from.address(), window->details.test_host)) {
            k_log.warn("link bulk: özel ağ dışı adres {}", ec ? std::string("?") : endpoint_text(from));
            continue;
        }
        const auto slot = window->race.admit(from.address(), peer);
        if (!slot) {
            k_log.warn("link bulk: {} el sıkışma sınırında, kapatıldı", endpoint_text(from));
            continue;
        }
        asio::co_spawn(ex, handshake_one(window, *slot, std::move(peer), from), asio::detached);
    }
}

// The dialling side's socket, cut from its strand when the channel closes: cancelled while it connects,
// and shut through a duplicate while the handshake owns it.
struct Dial {
    std::shared_ptr<tcp::socket> socket;
    int shut_fd = -1;
    bool stopped = false;
    ~Dial() { release(); }
    void cut() {
        stopped = true;
        if (shut_fd >= 0) ::shutdown(shut_fd, SHUT_RDWR);
        boost::system::error_code ignored;
        socket->cancel(ignored);
    }
    void release() {
        if (shut_fd >= 0) ::close(shut_fd);
        shut_fd = -1;
    }
};

asio::awaitable<chan::ChanResult<void>> connect_and_attach(Token token, std::int64_t device_id, std::uint16_t port,
                                                           LineStop& stop) {
    auto host = bulk_host();
    auto details = host ? host->bulk_info(device_id) : std::nullopt;
    if (!details || !details->peer_address) co_return chan::chan_fail(chan::ChanError::closed());
    if (!lan_private(details->peer_address->address(), details->test_host) || port < k_lowest_port)
        co_return chan::chan_fail(too_weak());
    const auto prologue = link_binding_string(k_protocol, details->session_id, details->local_id, device_id, token);
    // A link-local peer is reached through the interface of this device's side of the pair.
    const auto local = details->local_address ? std::optional(details->local_address->address()) : std::nullopt;
    const auto interfaces = link_local_interface_addresses();
    const auto peer = bulk_peer_address(details->peer_address->address(), local ? &*local : nullptr, interfaces);
    if (!peer) co_return chan::chan_fail(chan::ChanError::text("tcp_connect: " + peer.error()));

    // A link-local address on several interfaces is tried at each in turn, all within the one wait.
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(ex);
    // The channel's close ends the dial and the handshake at once.
    auto dial = std::make_shared<Dial>();
    dial->socket = socket;
    const bool armed = stop.arm([ex, weak = std::weak_ptr<Dial>(dial)] {
        asio::post(ex, [weak] {
            if (auto d = weak.lock()) d->cut();
        });
    });
    if (!armed) co_return chan::chan_fail(chan::ChanError::closed());
    auto timer = std::make_shared<asio::steady_timer>(ex, k_connect_wait);
    auto expired = std::make_shared<bool>(false);
    timer->async_wait([socket, expired](const boost::system::error_code& e) {
        if (e) return;
        *expired = true;
        boost::system::error_code ignored;
        socket->cancel(ignored);
    });
    boost::system::error_code ec;
    for (const auto& at : *peer) {
        if (socket->is_open()) socket->close(ec);
        ec = {};
        co_await socket->async_connect(tcp::endpoint(at, port), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec || *expired || dial->stopped) break;
    }
    timer->cancel();
    if (dial->stopped) co_return chan::chan_fail(chan::ChanError::closed());
    if (*expired) co_return chan::chan_fail(chan::ChanError::timeout());
    if (ec) co_return chan::chan_fail(chan::ChanError::text("tcp_connect: " + ec.message()));

    dial->shut_fd = ::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0);
    noise::SecretKey secret = details->local_private;
    auto opened = co_await noise_tcp::noise_tcp_handshake(std::move(*socket), std::move(secret), details->peer_public,
                                                          prologue, {}, true, noise_tcp::PathCode::Bulk);
    dial->release();
    if (stop.stopped()) co_return chan::chan_fail(chan::ChanError::closed());
    if (!opened) co_return chan::chan_fail(opened.error());
    if (host->attach(device_id, opened->link) != 255) co_return chan::chan_fail(chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

}  // namespace

void bulk_set_host(std::shared_ptr<BulkLineHost> host) {
    auto& slot = host_slot();
    std::lock_guard lock(slot.mutex);
    slot.host = std::move(host);
}

std::shared_ptr<BulkLineHost> bulk_host() {
    auto& slot = host_slot();
    std::lock_guard lock(slot.mutex);
    return slot.host;
}

bool lan_private(const asio::ip::address& address, bool loopback) {
    if (address.is_v4()) {
        const auto v = address.to_v4().to_uint();
        const auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
        if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16)) return true;
        return loopback && in(0x7F000000, 8);
    }
    const auto v6 = address.to_v6();
    const auto b = v6.to_bytes();
    if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    return loopback && v6.is_loopback();
}

std::vector<std::uint8_t> link_binding_string(std::string_view protocol, std::string_view argument, std::int64_t a,
                                              std::int64_t b, std::span<const std::uint8_t> payload) {
    std::string text;
    text.append(protocol).append("|").append(argument).append("|");
    text.append(std::to_string(std::min(a, b))).append("|").append(std::to_string(std::max(a, b))).append("|");
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::unique_ptr<session::ChanHandler> bulk_chan_handler(std::int64_t device_id, BulkRole role) {
    return std::make_unique<BulkChanHandler>(device_id, role);
}

std::shared_ptr<session::ChannelService> bulk_channel_service() { return std::make_shared<BulkChannelService>(); }

void LineStop::stop() {
    std::function<void()> close;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        close = std::move(m_close);
    }
    if (close) close();
}

bool LineStop::arm(std::function<void()> close) {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return false;
    m_close = std::move(close);
    return true;
}

bool LineStop::stopped() const {
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

asio::awaitable<chan::ChanResult<void>> bulk_listen_task(std::shared_ptr<session::ChannelSink> sink, std::uint8_t channel,
                                                         std::int64_t device_id, std::shared_ptr<LineStop> stop,
                                                         std::chrono::milliseconds window) {
    if (!stop) stop = std::make_shared<LineStop>();
    auto result = co_await listen_and_attach(std::move(sink), channel, device_id, stop, window);
    // A channel closed on purpose is no failure of the line.
    if (!result && !stop->stopped()) report("dinleyen", device_id, result.error());
    co_return result;
}

asio::awaitable<chan::ChanResult<void>> bulk_connect_task(Token token, std::int64_t device_id, std::uint16_t port,
                                                          std::shared_ptr<LineStop> stop) {
    if (!stop) stop = std::make_shared<LineStop>();
    auto result = co_await connect_and_attach(token, device_id, port, *stop);
    if (!result && !stop->stopped()) report("bağlanan", device_id, result.error());
    co_return result;
}

}  // namespace velorn::core::link::bulk
