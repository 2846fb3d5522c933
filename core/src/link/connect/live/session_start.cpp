// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/connect/live/session_start.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/connect/live/renew_plan.hpp"
#include "core/src/link/connect/live/rtc_setup.hpp"
#include "core/src/link/connect/session_inputs.hpp"
#include "core/src/link/connect/session_registry.hpp"

namespace velorn::core::link::connect {

namespace {

// Whether a TCP listener can be opened on every interface (a LAN bulk line needs one).
bool can_listen() {
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind({boost::asio::ip::address_v4::any(), 0}, ec);
    if (!ec) acceptor.listen(1, ec);
    return !ec;
}

class DroppedEmitterSink final : public signal::SignalSink {
  public:
    chan::ChanResult<void> send(std::string_view, const signal::Sig&) override {
        return chan::chan_fail(chan::ChanError::closed());
    }
};

std::shared_ptr<signal::SignalSink> front_end_sink() {
    auto host = ctx::core_host();
    if (!host) return std::make_shared<DroppedEmitterSink>();
    return std::make_shared<signal::SignalOut>(host->env_emitter());
}

boost::asio::awaitable<Result<void>> start(StarterOptions options, std::shared_ptr<SessionRegistry> registry,
                                           StartRequest request) {
    auto loading = identity_off_runtime(registry->env(), request.local_device_id);
    auto identity = co_await std::move(loading);
    if (!identity) co_return fail(identity.error().code);
    auto& [local, local_public] = *identity;

    std::optional<RelayDetails> relay;
    if (relay_url_allowed(request.client.base_url, request.connection.relay_url))
        relay = RelayDetails{request.connection.relay_url, request.connection.ticket};

    auto client = std::make_shared<const api::LinkApiClient>(request.client);
    session::SessionInit init;
    init.session_id = request.info.session_id;
    init.local = session::PeerRecord{local.device_name, local.platform, local.code, local.device_id};
    init.peer = request.peer.record;
    init.peer_key = request.peer.key;
    init.initiator = request.initiator;
    init.lan_bulk = can_listen();
    init.expires_at = rfc3339_seconds(request.info.expires_at);
    std::weak_ptr<SessionRegistry> weak_registry = registry;
    init.on_closed = std::make_shared<session::OnClosed>(
        [weak_registry](const session::PeerRecord& peer, const std::string& session_id) {
            if (auto r = weak_registry.lock()) r->remove(peer.device_id, session_id);
        });
    init.api = session::session_api_over(client);
    init.timings = options.session_timings;
    auto link = session::LinkSession::create(std::move(init));

    RtcSessionInit rtc_init;
    rtc_init.link = link;
    rtc_init.engine = options.engine;
    rtc_init.ice_servers = ice_servers_from_json(request.connection.ice_servers, false);
    rtc_init.relay_only = options.relay_only;
    rtc_init.relay = std::move(relay);
    rtc_init.relay_options = options.relay_options;
    if (options.service_relay)
        if (auto service = signal::service_relay_options()) rtc_init.relay_options = std::move(*service);
    rtc_init.local_private = local.static_private;
    rtc_init.signals = options.signals ? options.signals(request.local_device_id) : front_end_sink();
    rtc_init.client = client;
    rtc_init.registry = registry;
    rtc_init.timings = options.timings;
    auto session = std::make_shared<RtcSession>(std::move(rtc_init));
    registry->insert(session);
    session->driven.set(ctx::core_spawn(link_session_drive(session)));
    co_return Result<void>{};
}

}  // namespace

std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<SessionRegistry>, StartRequest)> session_starter(
    StarterOptions options) {
    return [options](std::shared_ptr<SessionRegistry> registry, StartRequest request) {
        return start(options, std::move(registry), std::move(request));
    };
}

}  // namespace velorn::core::link::connect
