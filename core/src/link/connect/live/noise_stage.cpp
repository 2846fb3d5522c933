// The Noise stages. The handshake messages travel as plain messages of the pipe (data-channel
// messages on channel 0, binary relay messages); once both sides hold the transport keys every frame
// is sealed by the session's FrameSealer.
// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/link/connect/live/noise_stage.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/caps_record.hpp"
#include "core/src/link/connect/binding.hpp"
#include "core/src/link/connect/live/bulk_host.hpp"
#include "core/src/link/lan/direct.hpp"
#include "core/src/link/noise/kk.hpp"
#include "core/src/link/rtc/host_addresses.hpp"
#include "core/src/link/rtc/session_peer_rtc.hpp"
#include "core/src/link/service/link_service.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/line_tasks.hpp"

namespace velorn::core::link::connect {

namespace {

inline constexpr log::Target k_log{"core::link::session"};
using session::k_record_keepalive;

chan::ChanError handshake_failed() { return chan::ChanError::proto("handshake_failed"); }

using Slot = std::shared_ptr<std::optional<chan::ChanResult<Bytes>>>;

boost::asio::awaitable<void> recv_into(std::function<boost::asio::awaitable<chan::ChanResult<Bytes>>()> recv, Slot out,
                                       std::shared_ptr<ctx::Completer<void>> done) {
    auto got = co_await recv();
    *out = std::move(got);
    done->set();
}

boost::asio::awaitable<chan::ChanResult<void>> dc_send(std::shared_ptr<rtc::DetachedChannel> channel, Bytes m) {
    auto sent = co_await rtc::rtc_dc_send(*channel, m);
    if (!sent)
        co_return chan::chan_fail(sent.error().code == "too_large" ? chan::ChanError::too_large() : chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

boost::asio::awaitable<chan::ChanResult<Bytes>> dc_recv(std::shared_ptr<rtc::DetachedChannel> channel) {
    auto got = co_await rtc::rtc_dc_recv(*channel);
    if (!got) co_return chan::chan_fail(chan::ChanError::closed());
    co_return std::move(*got);
}

// Receives one message or times out; the receive keeps running on its own when the wait ends first
// (it holds the pipe until the pipe closes).
boost::asio::awaitable<chan::ChanResult<Bytes>> recv_within(const HandshakePipe& pipe, std::chrono::milliseconds wait) {
    auto slot = std::make_shared<std::optional<chan::ChanResult<Bytes>>>();
    auto done = std::make_shared<ctx::Completer<void>>();
    auto arrived = done->pending();
    ctx::core_spawn(recv_into(pipe.recv, slot, done));
    const bool in_time = co_await ctx::wait_until(arrived, std::chrono::steady_clock::now() + wait);
    if (!in_time || !arrived.is_ready() || !*slot) co_return chan::chan_fail(chan::ChanError::timeout());
    co_return std::move(**slot);
}

}  // namespace

void install_shaken(session::LinkSession& link, Shaken shaken) {
    if (shaken.peer_flags) link.set_peer_flags(*shaken.peer_flags);
    link.sealer.set(std::move(shaken.sealer));
}

boost::asio::awaitable<chan::ChanResult<Shaken>> link_noise_exchange(std::shared_ptr<RtcSession> s, HandshakePipe pipe,
                                                                   std::vector<std::uint8_t> prologue,
                                                                   std::chrono::milliseconds wait) {
    auto builder = noise::noise_kk_build(s->local_private.bytes(), s->link->peer_key, prologue);
    if (!builder) {
        if (builder.error().code == "noise_params") co_return chan::chan_fail(chan::ChanError::text("noise_params"));
        co_return chan::chan_fail(chan::ChanError::text("noise: " + builder.error().detail));
    }
    const bool initiator = s->link->initiator;
    auto state = builder->build(initiator ? noise::Role::initiator : noise::Role::responder);
    if (!state) co_return chan::chan_fail(chan::ChanError::text("noise: " + state.error().detail));
    const auto hello = hello_bytes(s->link->lan_bulk, caps_registry::k_app_version);

    Bytes peer_hello;
    if (initiator) {
        auto first = state->write_message(hello);
        if (!first) co_return chan::chan_fail(handshake_failed());
        auto sent = co_await pipe.send(std::move(*first));
        if (!sent) co_return chan::chan_fail(sent.error());
        auto answer = co_await recv_within(pipe, wait);
        if (!answer) co_return chan::chan_fail(answer.error());
        auto read = state->read_message(*answer);
        if (!read) co_return chan::chan_fail(handshake_failed());
        peer_hello = std::move(*read);
    } else {
        auto first = co_await recv_within(pipe, wait);
        if (!first) co_return chan::chan_fail(first.error());
        auto read = state->read_message(*first);
        if (!read) co_return chan::chan_fail(handshake_failed());
        peer_hello = std::move(*read);
        auto second = state->write_message(hello);
        if (!second) co_return chan::chan_fail(handshake_failed());
        auto sent = co_await pipe.send(std::move(*second));
        if (!sent) co_return chan::chan_fail(sent.error());
    }
    if (!state->is_finished()) co_return chan::chan_fail(handshake_failed());
    auto transport = state->into_explicit_transport();
    if (!transport) co_return chan::chan_fail(handshake_failed());
    co_return Shaken{std::make_shared<frame::FrameSealer>(std::move(*transport)), hello_peer_flags(peer_hello)};
}

boost::asio::awaitable<chan::ChanResult<void>> link_noise_ctl(std::shared_ptr<RtcSession> s,
                                                              std::shared_ptr<rtc::PeerConnection> pc,
                                                              std::vector<rtc::PendingChannel> channels) {
    const auto& link = s->link;
    std::vector<std::shared_ptr<rtc::DetachedChannel>> detached;
    for (auto& pending : channels) {
        auto d = co_await rtc::rtc_dc_detach(std::move(pending), link->path_byte);
        if (!d) {
            const auto& e = d.error();
            if (e.code == "timeout") co_return chan::chan_fail(chan::ChanError::timeout());
            if (e.code == "closed") co_return chan::chan_fail(chan::ChanError::closed());
            co_return chan::chan_fail(chan::ChanError::text("dc_detach: " + e.text()));
        }
        detached.push_back(std::move(*d));
    }
    if (s->noise_abandoned.load()) co_return chan::chan_fail(chan::ChanError::timeout());
    link->set_state(SessionState::Dtls);

    auto pair = co_await rtc::rtc_selected_pair(*pc);
    s->host_pair.set(pair);
    const auto path = link->lan_direct ? rtc::LinkPath::LanDirect : pair ? pair->path_class : rtc::LinkPath::Srflx;
    link->set_path(static_cast<std::uint8_t>(path));

    auto local = co_await pc->local_description();
    if (!local || local->fingerprint.empty()) co_return chan::chan_fail(chan::ChanError::text("no_local_fp"));
    s->host_addresses.set(rtc::rtc_host_addresses(local->sdp));
    auto remote = co_await pc->remote_description();
    if (!remote || remote->fingerprint.empty()) co_return chan::chan_fail(chan::ChanError::text("no_remote_fp"));
    const std::string payload = link->initiator ? local->fingerprint + "|" + remote->fingerprint
                                                : remote->fingerprint + "|" + local->fingerprint;
    auto prologue = link_binding_string(
        "vlink/1", link->session_id, link->local_id, link->peer_id,
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (s->noise_abandoned.load()) co_return chan::chan_fail(chan::ChanError::timeout());
    link->set_state(SessionState::NoiseCtl);

    auto control = detached.front();
    HandshakePipe pipe{[control](Bytes m) { return dc_send(control, std::move(m)); },
                       [control]() { return dc_recv(control); }};
    auto shook = co_await link_noise_exchange(s, pipe, std::move(prologue), s->timings.handshake_msg);
    if (!shook) co_return chan::chan_fail(shook.error());
    if (s->noise_abandoned.load()) co_return chan::chan_fail(chan::ChanError::timeout());
    install_shaken(*link, std::move(*shook));
    // The peer proved its key over a direct pair: the LAN-direct service may trust its address.
    if (pair && pair->remote)
        if (auto lan = lan::lan_direct_state()) lan->vouch(link->peer_id, pair->remote->ip);

    for (std::size_t i = 0; i < detached.size(); ++i) {
        const auto id = static_cast<std::uint8_t>(i);
        // A fixed id carries its kind's frames only: its reader runs where that kind's service says.
        const auto fixed = session::chan_fixed_kind(id);
        auto line = session::link_chan_new(link, session::LineKind::DataChannel, id,
                                           rtc::dc_line_transport(detached[i]), true, id,
                                           fixed ? session::link_reader_runtime(*link, *fixed) : ctx::RuntimeHandle{});
        session::link_line_insert(*link, id, std::move(line));
    }
    if (link->initiator) {
        std::vector<std::uint8_t> zero(8, 0);
        auto sent = link->send_records({frame::LinkRecord{k_record_keepalive, zero}});
        if (!sent) co_return chan::chan_fail(sent.error());
    } else {
        // The initiator's first control frame proves its lines are up; the reader raises the signal.
        // A session that ends meanwhile ends the wait (the stage may have been given up already).
        std::weak_ptr<session::LinkSession> watched = link;  // a local: g++ 12 may destroy a temporary twice
        const bool seen = co_await session::link_await_control_frame(watched);
        if (!seen) co_return chan::chan_fail(chan::ChanError::closed());
    }
    if (s->noise_abandoned.load()) co_return chan::chan_fail(chan::ChanError::timeout());
    link->set_state(SessionState::Ready);
    // The peer proved its key: it becomes a known LAN peer for links without the service.
    {
        const auto peer = link->peer();
        ctx::Key32 key{};
        std::copy(link->peer_key.begin(), link->peer_key.end(), key.begin());
        ctx::core_spawn_blocking([peer, key] { service::lan_peer_touch(peer, key); });
    }
    link_bulk_request(s);
    k_log.emit(log::Level::info, "link {}: hazır, yol {}", link->peer_id,
               rtc::link_path_debug(link->path_known.load() ? std::optional(path) : std::nullopt));
    co_return chan::ChanResult<void>{};
}

}  // namespace velorn::core::link::connect
