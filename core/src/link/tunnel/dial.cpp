// The dialing side of port tunnels: a stream per local connection, the listener's accept loop and
// the tunnel registry.

#include "core/src/link/tunnel/port_tunnel.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/base/log.hpp"
#include "core/src/base/log_burst_timer.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/ctx/tunnel_runtime.hpp"
#include "core/src/link/tunnel/entry.hpp"
#include "core/src/link/tunnel/pumps.hpp"

namespace velorn::core::link::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr log::Target k_log{"velorn_core::link::tunnel"};
constexpr std::chrono::milliseconds k_accept_retry{100};
// Another local user's refused connections: this many lines per interval, then a count at its end.
constexpr std::size_t k_refused_burst = 5;
constexpr std::chrono::seconds k_refused_interval{60};

// The refusals of one tunnel's listeners (both loopbacks), logged in bursts.
std::shared_ptr<log::TimedLogBurst> refusals_log(std::int64_t device_id, std::uint16_t remote_port) {
    return log::TimedLogBurst::make(k_refused_burst, k_refused_interval, [device_id, remote_port](std::uint64_t count) {
        k_log.info("link tünel {}:{}: başka bir kullanıcının {} bağlantısı daha reddedildi", device_id, remote_port,
                   count);
    });
}

bool loopback(const asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return (asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_uint() >> 24) == 127;
    return a.is_v6() && a.to_v6().is_loopback();
}

bool own_user(const TunnelState& state, const tcp::endpoint& peer, const tcp::endpoint& self) {
    auto check = state.owner_check();
    return check && check(platform::TcpEnd{peer.address().to_string(), peer.port()},
                          platform::TcpEnd{self.address().to_string(), self.port()});
}

// The other loopback address a client's "localhost" may reach first: 127.0.0.1 and ::1 pair up.
std::optional<asio::ip::address> loopback_twin(const asio::ip::address& a) {
    if (a == asio::ip::address(asio::ip::address_v4::loopback())) return asio::ip::address_v6::loopback();
    if (a == asio::ip::address(asio::ip::address_v6::loopback())) return asio::ip::address_v4::loopback();
    return std::nullopt;
}

std::shared_ptr<tcp::acceptor> listen_at(asio::io_context& io, const tcp::endpoint& at, boost::system::error_code& ec) {
    auto listener = std::make_shared<tcp::acceptor>(asio::make_strand(io));
    listener->open(at.protocol(), ec);
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && at.address().is_v6()) listener->set_option(asio::ip::v6_only(true), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    return listener;
}

// No IPv6 (or IPv4) loopback on this host: nobody can listen at the twin either.
bool no_such_loopback(const boost::system::error_code& ec) {
    return ec == boost::system::errc::address_not_available || ec == asio::error::address_family_not_supported;
}

// Times a port the system chose is given back because its twin is taken, before the add fails.
constexpr int k_twin_port_tries = 8;

std::string port_label(std::uint16_t port) {
    return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

asio::awaitable<void> tunnel_conn_task(std::shared_ptr<TunnelState> state, std::shared_ptr<PumpSocket> socket,
                                       std::shared_ptr<TunnelCounters> tunnel_counters, std::int64_t device_id,
                                       std::uint16_t remote_port) {
    auto stream = co_await link_tunnel_start(state, device_id, remote_port);
    if (!stream) {
        k_log.info("link tünel {}:{}: bağlantı açılamadı: {}", device_id, remote_port, stream.error().to_text());
        boost::system::error_code ignored;
        socket->socket.close(ignored);
        co_return;
    }
    tunnel_counters->conns.fetch_add(1);
    const std::uint32_t limit = tunnel_relay_kbps(*state, device_id);
    auto counters = tunnel_device_counters(device_id);
    co_await tunnel_pump_connection(socket, *stream, counters, limit);
    tunnel_counters->conns.fetch_sub(1);
}

asio::awaitable<void> tunnel_accept_loop(std::shared_ptr<TunnelState> state, std::shared_ptr<tcp::acceptor> listener,
                                         std::shared_ptr<TunnelCounters> counters, std::shared_ptr<log::TimedLogBurst> refused,
                                         std::int64_t device_id, std::uint16_t remote_port) {
    auto& io = static_cast<asio::io_context&>(listener->get_executor().context());
    bool failing = false;  // accepting failed last time: logged once per run of failures
    for (;;) {
        auto strand = asio::make_strand(io);
        tcp::socket client(strand);
        boost::system::error_code ec;
        co_await listener->async_accept(client, asio::redirect_error(asio::use_awaitable, ec));
        // Removal closes the listener; any other failure (out of descriptors, say) passes, and a
        // tunnel that stays listed keeps accepting.
        if (ec == asio::error::operation_aborted || !listener->is_open()) break;
        if (ec) {
            if (!std::exchange(failing, true))
                k_log.info("link tünel {}:{}: bağlantı kabul edilemedi: {}", device_id, remote_port, ec.message());
            asio::steady_timer pause(listener->get_executor(), k_accept_retry);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        failing = false;
        boost::system::error_code peer_ec;
        const auto peer = client.remote_endpoint(peer_ec);
        const auto self = peer_ec ? tcp::endpoint{} : client.local_endpoint(peer_ec);
        // Only this user's own programs on this device may use a tunnel: the peer's grant is ours.
        if (peer_ec || !loopback(peer.address()) || !own_user(*state, peer, self)) {
            if (!peer_ec && refused->take(listener->get_executor()))
                k_log.info("link tünel {}:{}: başka bir kullanıcının bağlantısı reddedildi", device_id, remote_port);
            client.close(peer_ec);
            continue;
        }
        auto socket = std::make_shared<PumpSocket>(std::move(client));
        asio::co_spawn(strand, tunnel_conn_task(state, socket, counters, device_id, remote_port), asio::detached);
    }
    boost::system::error_code ignored;
    listener->close(ignored);
    // The tunnel is gone: what its last interval did not log is said now.
    refused->report_unlogged();
}

}  // namespace

std::uint32_t tunnel_relay_kbps(TunnelState& state, std::int64_t device_id) {
    auto link = session::live_session_for_device(state.registry(), device_id);
    if (!link || link->path() != noise_tcp::PathCode::Relay) return 0;
    auto availability = state.availability(device_id);
    return availability ? availability->tunnel_relay_kbps : 0;
}

asio::awaitable<chan::ChanResult<std::shared_ptr<MuxStream>>> link_tunnel_start(std::shared_ptr<TunnelState> state,
                                                                                std::int64_t device_id,
                                                                                std::uint16_t remote_port) {
    // A sign-out while the channel opens: the channel is not kept for the next user.
    const auto epoch = state->sign_out_epoch();
    auto mux = state->dial_get(device_id, remote_port);
    if (!mux || mux->closed.load() || !stream_mux_has_sender(*mux)) {
        auto link = session::live_session_for_device(state->registry(), device_id);
        if (!link) co_return chan::chan_fail(chan::ChanError::text("peer_offline"));
        if (link->path() == noise_tcp::PathCode::Relay) {
            auto availability = state->availability(device_id);
            if (availability && availability->tunnel_turn != true)
                co_return chan::chan_fail(
                    chan::ChanError::text(availability->tunnel_turn_reason.value_or("turn_disabled")));
        }
        auto access = state->access();
        const auto granted = access ? access->granted_ports(device_id) : std::vector<std::uint16_t>{};
        if (!granted.empty() && std::find(granted.begin(), granted.end(), remote_port) == granted.end())
            co_return chan::chan_fail(chan::ChanError::text("not_granted"));

        auto fresh = stream_mux_new(1);
        std::string label = port_label(remote_port);
        auto handler = tunnel_chan_handler(fresh);
        auto opened = co_await link->open_channel(static_cast<std::uint8_t>(session::ChanKind::Tunnel),
                                                  std::move(label), std::move(handler));
        if (!opened) co_return chan::chan_fail(opened.error());
        // The handler may not have seen on_open when the link hands the sink over this way.
        if (!stream_mux_has_sender(*fresh)) stream_mux_attach(*fresh, opened->sink, opened->channel, link);
        // Connections that came at once each opened a channel: the first one kept serves them all,
        // the others close rather than stay open beside it until the session ends.
        mux = state->dial_keep(device_id, remote_port, fresh, epoch);
        if (mux != fresh) {
            link->close_channel(opened->channel, k_reset_done);
            stream_mux_close_all(*fresh, k_reset_done);
        }
        if (!mux) co_return chan::chan_fail(chan::ChanError::closed());
    }
    co_return stream_mux_open(*mux, {});
}

asio::awaitable<chan::ChanResult<TunnelStat>> link_tunnel_add(std::shared_ptr<TunnelState> state,
                                                              std::int64_t device_id, std::string bind,
                                                              std::uint16_t local_port, std::uint16_t remote_port) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(bind, ec);
    if (ec || !loopback(address)) co_return chan::chan_fail(chan::ChanError::text("bad_bind"));
    if (remote_port == 0) co_return chan::chan_fail(chan::ChanError::text("bad_port"));

    // Read before the wait: a sign-out during it ends this add.
    const auto epoch = state->sign_out_epoch();
    auto probe = co_await link_tunnel_start(state, device_id, remote_port);
    if (!probe) co_return chan::chan_fail(probe.error());
    tunnel_stream_reset(**probe, k_reset_done);

    // The listener, its connections and their pumps run on the tunnel runtime, beside the link's own.
    // A client that connects to "localhost" may try ::1 before 127.0.0.1 (or the other way round):
    // the same port is held at both, so that no other local user can listen at the one left free and
    // take this user's connections. Where the host has no such loopback nobody can listen there.
    auto& io = ctx::tunnel_runtime_handle().io();
    const auto twin_address = loopback_twin(address);
    std::shared_ptr<tcp::acceptor> listener, twin;
    std::uint16_t port = 0;
    for (int tries = 1;; ++tries) {
        listener = listen_at(io, tcp::endpoint(address, local_port), ec);
        if (!ec) port = listener->local_endpoint(ec).port();
        if (ec) co_return chan::chan_fail(chan::ChanError::text("listen_failed: " + ec.message()));
        if (!twin_address) break;
        twin = listen_at(io, tcp::endpoint(*twin_address, port), ec);
        if (!ec) break;
        twin.reset();
        if (no_such_loopback(ec)) break;
        boost::system::error_code ignored;
        listener->close(ignored);
        // A port the system chose whose twin someone holds: let it choose again. A port the user
        // chose fails as a taken port does.
        if (ec != asio::error::address_in_use || local_port != 0 || tries == k_twin_port_tries)
            co_return chan::chan_fail(chan::ChanError::text("listen_failed: " + ec.message()));
    }

    auto entry = std::make_shared<TunnelEntry>();
    entry->device_id = device_id;
    entry->bind = address.to_string();
    entry->local_port = port;
    entry->remote_port = remote_port;
    entry->listener = listener;
    entry->twin = twin;
    if (state->tunnel_insert(entry, epoch) == 0) {
        for (const auto& each : {listener, twin}) {
            if (!each) continue;
            boost::system::error_code ignored;
            each->close(ignored);
        }
        co_return chan::chan_fail(chan::ChanError::closed());
    }
    auto refused = refusals_log(device_id, remote_port);
    for (const auto& each : {listener, twin})
        if (each)
            asio::co_spawn(each->get_executor(),
                           tunnel_accept_loop(state, each, entry->counters, refused, device_id, remote_port),
                           asio::detached);

    auto device = tunnel_device_counters(device_id);
    co_return TunnelStat{entry->id,           entry->device_id,     entry->bind,
                         entry->local_port,   entry->remote_port,   entry->counters->conns.load(),
                         device->bytes_up.load(), device->bytes_down.load()};
}

bool link_tunnel_remove(TunnelState& state, std::uint64_t tunnel_id) {
    auto entry = state.tunnel_take(tunnel_id);
    if (!entry) return false;
    for (const auto& listener : {entry->listener, entry->twin}) {
        if (!listener) continue;
        asio::post(listener->get_executor(), [listener] {
            boost::system::error_code ignored;
            listener->close(ignored);
        });
    }
    return true;
}

std::vector<TunnelStat> link_tunnels_list(TunnelState& state) {
    std::vector<TunnelStat> out;
    for (const auto& e : state.tunnels()) {
        auto device = tunnel_device_counters(e->device_id);
        out.push_back(TunnelStat{e->id, e->device_id, e->bind, e->local_port, e->remote_port, e->counters->conns.load(),
                                 device->bytes_up.load(), device->bytes_down.load()});
    }
    return out;
}

void tunnel_drop_device(TunnelState& state, std::int64_t device_id) {
    for (auto& mux : state.dial_take_device(device_id)) stream_mux_close_all(*mux, k_reset_done);
}

void tunnel_sign_out(TunnelState& state) {
    state.sign_out_begin();
    for (const auto& entry : state.tunnels()) link_tunnel_remove(state, entry->id);
    for (auto& mux : state.dial_take_all()) stream_mux_close_all(*mux, k_reset_done);
}

void tunnel_forget_device(TunnelState& state, std::int64_t device_id) {
    for (const auto& entry : state.tunnels())
        if (entry->device_id == device_id) link_tunnel_remove(state, entry->id);
    tunnel_drop_device(state, device_id);
}

void tunnel_keep_listed(TunnelState& state, const std::set<std::int64_t>& listed, std::uint64_t mark) {
    std::set<std::int64_t> gone;
    std::set<std::int64_t> newer;
    for (const auto& entry : state.tunnels()) {
        if (entry->id >= mark) newer.insert(entry->device_id);
        if (!listed.contains(entry->device_id)) gone.insert(entry->device_id);
    }
    for (const auto id : gone)
        if (!newer.contains(id)) tunnel_forget_device(state, id);
}

void tunnel_on_session_change(TunnelState& state, const session::SessionStatus& status) {
    if (status.state != static_cast<std::uint8_t>(session::SessionState::Closed)) return;
    // A session that replaced the closed one may carry channels of the device already: they stay.
    const auto on_closed_session = [](const StreamMux& mux) {
        const auto sender = mux.sender();
        const auto link = sender ? sender->link.lock() : nullptr;
        return !link || link->state() == session::SessionState::Closed;
    };
    for (auto& mux : state.dial_take_device(status.device_id, on_closed_session)) stream_mux_close_all(*mux, k_reset_done);
}

}  // namespace velorn::core::link::tunnel
