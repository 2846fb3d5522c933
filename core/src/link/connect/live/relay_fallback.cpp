// The relay fall-back: the session goes on over the service's WebSocket relay when its WebRTC
// connection did not come up. The ticket is renewed first (the old one is kept when that fails, unless
// the service no longer knows the session: then nothing goes to the relay), the address is checked
// against the API's own host, and the peer must prove its key with Noise KK bound to
// "vlink/1|<session>|<ids>|ws|ws" before any frame travels.
// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <boost/asio/steady_timer.hpp>

#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/api/sessions.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/connect/binding.hpp"
#include "core/src/link/connect/live/noise_stage.hpp"
#include "core/src/link/connect/live/rtc_setup.hpp"
#include "core/src/link/connect/session_inputs.hpp"
#include "core/src/link/frame/frame_sealer.hpp"
#include "core/src/link/session/channel_table.hpp"

namespace velorn::core::link::connect {

namespace {

inline constexpr log::Target k_log{"core::link::session"};
using session::k_record_keepalive;

CloseCause key_mismatch() {
    return CloseCause::failed(caps_registry::Cap(caps_registry::CapUnsupported{{"key_mismatch", {}}, std::nullopt}));
}

// The relay connection as the transport of the session's relay line.
class RelayLine final : public session::LineTransport {
  public:
    explicit RelayLine(std::shared_ptr<signal::WsRelay> relay) : m_relay(std::move(relay)) {}
    boost::asio::awaitable<chan::ChanResult<void>> write(session::Bytes message) override {
        co_return co_await m_relay->send(std::move(message));
    }
    boost::asio::awaitable<chan::ChanResult<session::Bytes>> read() override { co_return co_await m_relay->recv(); }
    // The line's reader holds the relay while it waits: shutting the line must end the connection.
    void close() override { m_relay->close(); }

  private:
    std::shared_ptr<signal::WsRelay> m_relay;
};

boost::asio::awaitable<chan::ChanResult<void>> relay_send(std::shared_ptr<signal::WsRelay> relay, Bytes m) {
    co_return co_await relay->send(std::move(m));
}
boost::asio::awaitable<chan::ChanResult<Bytes>> relay_recv(std::shared_ptr<signal::WsRelay> relay) {
    co_return co_await relay->recv();
}

}  // namespace

boost::asio::awaitable<SetupOutcome> link_relay_fallback(std::shared_ptr<RtcSession> s) {
    const auto& link = s->link;
    // A session being closed or stopped does not go on to the relay.
    if (link->closing.load()) co_return CloseCause::transport();
    if (auto pc = s->pc.take()) pc->close("relay");
    link->peer_conn.take();
    for (auto& [id, line] : link->lines.take()) line->shut();

    auto details = s->relay.get();
    if (!details) co_return CloseCause::transport();
    if (s->client) {
        auto fresh = co_await api::link_api_ticket(*s->client, link->session_id);
        if (fresh) {
            details->ticket = fresh->ticket;
            if (fresh->relay_url) details->url = *fresh->relay_url;
        } else if (fresh.error().status == 404) {
            // The service ended the session: its ticket is dead.
            k_log.emit(log::Level::info, "link {}: oturum hizmette bitmiş, aktarıcıya gidilmiyor", link->peer_id);
            co_return CloseCause::transport();
        }
    }
    if (link->closing.load()) co_return CloseCause::transport();
    if (!s->client || !relay_url_allowed(s->client->base_url, details->url)) {
        k_log.emit(log::Level::warn, "link: aktarıcı adresi reddedildi");
        co_return CloseCause::transport();
    }
    link->set_state(SessionState::WsFallback);

    auto options = s->relay_options;
    options.connect_deadline = s->timings.relay_connect;
    auto connected = co_await signal::signal_ws_connect(s->timings.relay_peer, details->url, details->ticket, options);
    if (!connected) {
        k_log.emit(log::Level::info, "link WS aktarıcı: {}", connected.error().to_text());
        co_return CloseCause::transport();
    }
    auto relay = *connected;
    if (link->closing.load()) co_return CloseCause::transport();  // dropping the relay closes it

    static constexpr std::string_view k_ws = "ws|ws";
    auto prologue = link_binding_string("vlink/1", link->session_id, link->local_id, link->peer_id,
                                        std::span(reinterpret_cast<const std::uint8_t*>(k_ws.data()), k_ws.size()));
    HandshakePipe pipe{[relay](Bytes m) { return relay_send(relay, std::move(m)); },
                       [relay]() { return relay_recv(relay); }};
    auto shook = co_await link_noise_exchange(s, pipe, std::move(prologue), s->timings.handshake_msg);
    if (!shook) {
        // A receive still waiting for the peer's message holds the relay: dropping it would not end
        // the connection, which the relay may keep up for as long as it likes.
        relay->close();
        const auto kind = shook.error().kind;
        if (kind == chan::ChanError::Kind::Proto) co_return key_mismatch();
        co_return CloseCause::transport();
    }
    if (link->closing.load()) co_return CloseCause::transport();  // closed during the handshake
    install_shaken(*link, std::move(*shook));
    link->set_path(static_cast<std::uint8_t>(rtc::LinkPath::Ws));
    {
        // The line's reader and writer run beside the relay's socket, on the links' I/O runtime.
        auto on_link_runtime = ctx::link_runtime_handle().enter();
        auto line = session::link_chan_new(link, session::LineKind::Relay, 0, std::make_shared<RelayLine>(relay), true,
                                           frame::k_relay_nonce_channel);
        session::link_relay_install(*link, std::move(line));
    }
    if (link->closing.load()) {
        // A close that began meanwhile may have emptied the relay slot before this line came.
        if (auto late = link->relay_line.take()) late->shut();
        co_return CloseCause::transport();
    }
    if (link->initiator) {
        auto sent = link->send_records({frame::LinkRecord{k_record_keepalive, std::vector<std::uint8_t>(8, 0)}});
        (void)sent;
    }
    link->set_state(SessionState::WsFallback);
    co_return std::nullopt;
}

}  // namespace velorn::core::link::connect
