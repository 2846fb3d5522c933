// The serving side of port tunnels: the tunnel channels a peer opens, the streams it opens on them,
// each joined to this device's loopback service at the channel's port.

#include "core/src/link/tunnel/port_tunnel.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/ctx/tunnel_runtime.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/tunnel/pumps.hpp"

namespace velorn::core::link::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr log::Target k_log{"velorn_core::link::tunnel"};
constexpr auto k_connect_wait = 5s;

class TunnelChanHandler final : public session::ChanHandler {
  public:
    explicit TunnelChanHandler(std::shared_ptr<StreamMux> mux) : m_mux(std::move(mux)) {}
    // A handler dropped without a close (an open that failed after the accept) ends its mux, so the
    // accept loop waiting on it ends too.
    ~TunnelChanHandler() override { stream_mux_close_all(*m_mux, k_reset_refused); }
    TunnelChanHandler(const TunnelChanHandler&) = delete;
    TunnelChanHandler& operator=(const TunnelChanHandler&) = delete;
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Tunnel); }
    void on_open(const session::ChanContext& context) override {
        stream_mux_attach(*m_mux, context.sink, context.channel, context.link);
    }
    chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        if (codec != k_mux_codec) return {};
        return stream_mux_deliver(*m_mux, body);
    }
    chan::ChanResult<void> on_frame(Bytes framed) override {
        if (framed[1] != k_mux_codec) return {};
        return stream_mux_deliver_frame(*m_mux, std::move(framed), 2);
    }
    void on_close(const session::CloseCause& cause) override {
        stream_mux_close_all(*m_mux, cause.kind == session::CloseCause::Kind::Peer ? cause.code : k_reset_refused);
    }

  private:
    std::shared_ptr<StreamMux> m_mux;
};

// The local service's connection within 5 s, or the failure's text ("timeout" when none came).
asio::awaitable<std::string> connect_local(std::shared_ptr<PumpSocket> socket, std::uint16_t port) {
    auto timer = std::make_shared<asio::steady_timer>(socket->socket.get_executor(), k_connect_wait);
    auto fired = std::make_shared<bool>(false);
    timer->async_wait([socket, fired](const boost::system::error_code& ec) {
        if (ec) return;
        *fired = true;
        boost::system::error_code ignored;
        socket->socket.cancel(ignored);
    });
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    co_await socket->socket.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
    timer->cancel();
    if (*fired) co_return "timeout";
    if (ec) co_return ec.message();
    co_return std::string{};
}

// Whether the service the socket reached may have the peer's bytes (the state's service check).
bool service_trusted(const TunnelState& state, const tcp::socket& socket) {
    auto check = state.service_check();
    boost::system::error_code ec;
    const auto service = socket.remote_endpoint(ec);
    if (ec || !check) return false;
    const auto self = socket.local_endpoint(ec);
    if (ec) return false;
    return check(platform::TcpEnd{service.address().to_string(), service.port()},
                 platform::TcpEnd{self.address().to_string(), self.port()});
}

asio::awaitable<void> tunnel_serve_stream(std::shared_ptr<TunnelState> state, std::shared_ptr<MuxStream> stream,
                                          std::string peer_name, std::shared_ptr<TunnelCounters> counters,
                                          std::int64_t device_id, std::uint16_t port) {
    // The slot was taken at admission; it goes back however this stream ends.
    struct SlotBack {
        TunnelCounters& counters;
        ~SlotBack() { counters.conns.fetch_sub(1); }
    } slot{*counters};
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<PumpSocket>(tcp::socket(ex));
    const std::string failed = co_await connect_local(socket, port);
    if (!failed.empty()) {
        k_log.info("link tünel {} ({}): 127.0.0.1:{} bağlanamadı: {}", device_id, peer_name, port, failed);
        tunnel_stream_reset(*stream, k_reset_connect);
        co_return;
    }
    // Another local user may listen on the granted port while this user's service is down.
    if (!service_trusted(*state, socket->socket)) {
        k_log.info("link tünel {} ({}): 127.0.0.1:{} başka bir kullanıcının hizmeti, bağlanılmadı", device_id,
                   peer_name, port);
        boost::system::error_code ignored;
        socket->socket.close(ignored);
        tunnel_stream_reset(*stream, k_reset_connect);
        co_return;
    }
    co_await tunnel_pump_connection(socket, stream, counters, 0);
}

// Takes one of the device's served-connection slots, or answers false when all are in use. The slot
// is taken before the local connect, so a burst while connects are slow cannot pass the cap.
bool take_served_slot(TunnelCounters& counters) {
    auto in_use = counters.conns.load();
    do {
        if (in_use >= k_max_served_conns) return false;
    } while (!counters.conns.compare_exchange_weak(in_use, in_use + 1));
    return true;
}

asio::awaitable<void> tunnel_serve_loop(std::shared_ptr<TunnelState> state, std::shared_ptr<StreamMux> mux,
                                        session::PeerRecord peer, session::PeerKey key,
                                        std::shared_ptr<TunnelCounters> counters, std::uint16_t port) {
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    for (;;) {
        auto next = co_await mux->accept_queue.pop();
        if (!next || mux->closed.load()) break;
        auto stream = std::move(*next);
        auto access = state->access();
        if (!access || !access->port_allowed(peer, key, port)) {
            tunnel_stream_reset(*stream, k_reset_refused);
            continue;
        }
        if (!take_served_slot(*counters)) {
            tunnel_stream_reset(*stream, k_reset_busy);
            continue;
        }
        asio::co_spawn(asio::make_strand(io), tunnel_serve_stream(state, stream, peer.name, counters, peer.device_id, port),
                       asio::detached);
    }
    state->served_prune(peer.device_id, port);
}

}  // namespace

std::unique_ptr<session::ChanHandler> tunnel_chan_handler(std::shared_ptr<StreamMux> mux) {
    return std::make_unique<TunnelChanHandler>(std::move(mux));
}

chan::ChanResult<std::unique_ptr<session::ChanHandler>> tunnel_serve_channel(std::shared_ptr<TunnelState> state,
                                                                             std::string_view label,
                                                                             const session::PeerRecord& peer,
                                                                             const session::PeerKey& key) {
    if (label.size() != 2) return chan::chan_fail(chan::ChanError::text("bad_port"));
    const auto port = static_cast<std::uint16_t>(static_cast<unsigned char>(label[0]) << 8 |
                                                 static_cast<unsigned char>(label[1]));
    if (port == 0) return chan::chan_fail(chan::ChanError::text("bad_port"));
    auto access = state->access();
    if (!access || !access->port_allowed(peer, key, port)) return chan::chan_fail(chan::ChanError::text("not_granted"));
    auto mux = state->served_open(peer, key, port);
    // The served streams' local sockets and pumps run on the tunnel runtime, beside the link's own.
    ctx::spawn_on(ctx::tunnel_runtime_handle(),
                  tunnel_serve_loop(state, mux, peer, key, tunnel_device_counters(peer.device_id), port));
    return tunnel_chan_handler(mux);
}

std::uint8_t TunnelChannelService::kind() const { return static_cast<std::uint8_t>(session::ChanKind::Tunnel); }

std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> TunnelChannelService::accept(
    const session::PeerRecord&, std::string_view) {
    return std::unexpected(session::cap_unsupported("not_granted"));
}

std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> TunnelChannelService::accept_keyed(
    const session::PeerRecord& peer, const session::PeerKey& key, std::string_view label) {
    auto handler = tunnel_serve_channel(m_state, label, peer, key);
    if (!handler) return std::unexpected(session::cap_unsupported(handler.error().to_text()));
    return std::move(*handler);
}

namespace {

// On the channel's own session: a newer session of the device numbers its channels alike.
void tunnel_close_served(TunnelState& state, const ServedEntry& entry) {
    if (auto sender = entry.mux->sender()) {
        if (auto link = sender->link.lock()) link->close_channel(sender->channel, k_reset_refused);
    }
    stream_mux_close_all(*entry.mux, k_reset_refused);
    state.served_prune(entry.peer.device_id, entry.port);
}

}  // namespace

void tunnel_revoke_ungranted(TunnelState& state, std::int64_t device_id) {
    auto access = state.access();
    for (const auto& entry : state.served()) {
        if (device_id != 0 && entry.peer.device_id != device_id) continue;
        if (entry.mux->closed.load()) continue;
        if (access && access->port_allowed(entry.peer, entry.key, entry.port)) continue;
        k_log.info("link tünel: {} için {} izni kalktı, kanal kapatıldı", entry.peer.device_id, entry.port);
        tunnel_close_served(state, entry);
    }
}

void tunnel_end_served(TunnelState& state, std::int64_t device_id) {
    for (const auto& entry : state.served()) {
        if (entry.peer.device_id != device_id || entry.mux->closed.load()) continue;
        k_log.info("link tünel: {} unutuldu, {} kanalı kapatıldı", device_id, entry.port);
        tunnel_close_served(state, entry);
    }
}

}  // namespace velorn::core::link::tunnel
