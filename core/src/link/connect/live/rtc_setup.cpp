// The peer connection set-up. Local candidates are trickled to the peer as the stack finds them;
// relayed ones wait a short grace first, so that a direct pair forms when one can (the stack has no
// per-type wait of its own). The degraded-connection watchdog closes a ready session whose WebRTC
// connection stays disconnected (20 s) or failed (1 s).
// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include "core/src/link/connect/live/rtc_setup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/connect/live/noise_stage.hpp"
#include "core/src/link/connect/live/remote_video_events.hpp"
#include "core/src/link/rtc/media_sender_rtc.hpp"
#include "core/src/link/rtc/session_peer_rtc.hpp"
#include "core/src/link/session/line_tasks.hpp"
#include "core/src/link/session/negotiation.hpp"
#include "core/src/link/session/session_close.hpp"

namespace velorn::core::link::connect {

namespace {

// Refused remote tracks a session takes within one window before it closes.
constexpr std::uint32_t k_refused_tracks_max = 4;
constexpr std::chrono::seconds k_refused_tracks_window{60};

struct RefusedTracks {
    std::uint32_t count = 0;
    std::chrono::steady_clock::time_point since{};
    bool closing = false;
};

inline constexpr log::Target k_log{"core::link::session"};
// How long a connection the peer closed waits for the service's end of the session before it turns to
// the relay: a peer that refused this device's key ends the session there, and its ticket dies.
inline constexpr std::chrono::milliseconds k_peer_close_grace{1'500};

CloseCause failed(std::string code) {
    return CloseCause::failed(caps_registry::Cap(caps_registry::CapUnsupported{{std::move(code), {}}, std::nullopt}));
}

boost::asio::awaitable<void> setup_sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

bool is_relayed(const rtc::IceCandidate& c) { return c.candidate.find(" typ relay") != std::string::npos; }

boost::asio::awaitable<void> send_candidate(std::weak_ptr<RtcSession> weak, rtc::IceCandidate c,
                                            std::chrono::milliseconds delay) {
    if (delay.count() > 0) co_await setup_sleep(delay);
    auto s = weak.lock();
    if (!s || s->closing()) co_return;
    auto sent = s->signals->send(s->link->session_id,
                                 signal::SigIce{c.candidate, c.sdp_mid, static_cast<std::uint16_t>(c.sdp_mline_index)});
    if (!sent) k_log.emit(log::Level::info, "link sinyal (aday): {}", sent.error().to_text());
}

struct Degraded {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> since;
};

boost::asio::awaitable<void> watchdog(std::shared_ptr<RtcSession> s, std::shared_ptr<Degraded> degraded,
                                      std::chrono::steady_clock::time_point at, bool failed_state) {
    co_await setup_sleep(failed_state ? std::chrono::milliseconds(1'000) : std::chrono::milliseconds(20'000));
    {
        std::lock_guard lock(degraded->mutex);
        if (degraded->since != at) co_return;
    }
    co_await s->close(CloseCause::transport());
}

void on_state(std::weak_ptr<RtcSession> weak, std::shared_ptr<Degraded> degraded, rtc::StateChange change) {
    auto s = weak.lock();
    if (!s) return;
    using rtc::ConnState;
    if (change.state == ConnState::Disconnected || change.state == ConnState::Failed) {
        if (s->link->state() != SessionState::Ready || s->link->relay_line.get()) return;
        const auto at = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(degraded->mutex);
            degraded->since = at;
        }
        ctx::core_spawn(watchdog(std::move(s), std::move(degraded), at, change.state == ConnState::Failed));
    } else if (change.state == ConnState::Connected) {
        std::lock_guard lock(degraded->mutex);
        degraded->since.reset();
    }
}

// Waits for the peer's offer to be applied (answering side); false after the wait.
boost::asio::awaitable<bool> wait_offer(const std::shared_ptr<RtcSession>& s) {
    ctx::Completer<void> waiter;
    auto applied = waiter.pending();
    s->remote_waiter.set(std::move(waiter));
    if (s->remote_desc.load()) {
        s->remote_waiter.take();
        co_return true;
    }
    const bool done = co_await ctx::wait_until(applied, std::chrono::steady_clock::now() + s->timings.remote_desc);
    co_return done && applied.is_ready() && applied.join().has_value();
}

using StageSlot = std::shared_ptr<std::optional<chan::ChanResult<void>>>;

boost::asio::awaitable<void> run_noise(std::shared_ptr<RtcSession> s, std::shared_ptr<rtc::PeerConnection> pc,
                                       std::vector<rtc::PendingChannel> channels, StageSlot out,
                                       std::shared_ptr<ctx::Completer<void>> done) {
    auto r = co_await link_noise_ctl(std::move(s), std::move(pc), std::move(channels));
    *out = std::move(r);
    done->set();
}

// The Noise stage under its limit: none on time-out.
boost::asio::awaitable<std::optional<chan::ChanResult<void>>> noise_within(std::shared_ptr<RtcSession> s,
                                                                           std::shared_ptr<rtc::PeerConnection> pc,
                                                                           std::vector<rtc::PendingChannel> channels) {
    auto slot = std::make_shared<std::optional<chan::ChanResult<void>>>();
    auto done = std::make_shared<ctx::Completer<void>>();
    auto finished = done->pending();
    ctx::core_spawn(run_noise(s, pc, std::move(channels), slot, done));
    const bool in_time = co_await ctx::wait_until(finished, std::chrono::steady_clock::now() + s->timings.noise_stage);
    if (!in_time || !*slot) {
        s->noise_abandoned.store(true);
        co_return std::nullopt;
    }
    co_return std::move(*slot);
}

}  // namespace

boost::asio::awaitable<SetupOutcome> link_rtc_setup(std::shared_ptr<RtcSession> s) {
    const auto& link = s->link;
    if (!s->engine) co_return failed("not_in_build");
    auto degraded = std::make_shared<Degraded>();
    std::weak_ptr<RtcSession> weak = s;
    rtc::PeerEvents events;
    const auto grace = s->relay_only ? std::chrono::milliseconds(0) : s->timings.relay_pair_grace;
    events.on_candidate = [weak, grace](std::optional<rtc::IceCandidate> c) {
        if (!c) return;  // the end of gathering is not told
        ctx::core_spawn(send_candidate(weak, *c, is_relayed(*c) ? grace : std::chrono::milliseconds(0)));
    };
    events.on_state = [weak, degraded](rtc::StateChange change) { on_state(weak, degraded, std::move(change)); };
    // Received video goes to whatever the application shows it in (media_rx's hook).
    link_remote_video_events(events, link->peer_id, [weak] {
        auto session = weak.lock();
        return session ? session->pc.get() : nullptr;
    });
    // Tracks past what a session can show are refused by the connection; a peer that keeps offering
    // them is closed as misbehaving.
    events.on_track_refused = [weak_link = std::weak_ptr<session::LinkSession>(link),
                               refused = std::make_shared<RefusedTracks>()](rtc::RemoteTrack track) {
        auto l = weak_link.lock();
        if (!l || refused->closing) return;
        const auto now = std::chrono::steady_clock::now();
        if (refused->count == 0 || now - refused->since >= k_refused_tracks_window) {
            refused->count = 0;
            refused->since = now;
        }
        k_log.emit(log::Level::warn, "link {}: sınırı aşan uzak iz reddedildi ({})", l->peer_id, track.track_id);
        if (++refused->count < k_refused_tracks_max) return;
        refused->closing = true;
        ctx::core_spawn(session::link_session_close(l, CloseCause::failed(session::protocol_failure_cap("track_flood"))));
    };
    rtc::PeerConfig config;
    config.ice_servers = s->ice_servers;
    config.policy = s->relay_only ? rtc::IcePolicy::RelayOnly : rtc::IcePolicy::All;
    config.name = link->session_id;
    auto made = co_await s->engine->create_peer(std::move(config), std::move(events));
    if (!made) {
        k_log.emit(log::Level::warn, "link: PeerConnection: {}", made.error().text());
        co_return failed("not_in_build");
    }
    auto pc = *made;
    s->pc.set(pc);
    link->peer_conn.set(rtc::session_peer_over(pc, link->path_byte));
    // Screen and sound tracks ride this connection; adding or removing one renegotiates in-band.
    link->media.set(rtc::rtc_media_sender(pc, session::link_renegotiate_on_change(link)));
    link->set_state(SessionState::Signaling);

    std::vector<rtc::PendingChannel> channels;
    for (std::uint8_t id = 0; id < 3; ++id) {
        auto ch = co_await rtc::rtc_dc_create(*pc, id, rtc::Delivery::Ordered);
        if (!ch) co_return failed("not_in_build");
        channels.push_back(std::move(*ch));
    }

    if (link->initiator) {
        auto offer = co_await pc->create_offer();
        if (!offer) co_return failed("rtc_offer");
        auto set = co_await pc->set_local_description(*offer);
        if (!set) co_return failed("rtc_offer");
        if (auto sent = s->signals->send(link->session_id, signal::SigOffer{offer->sdp}); !sent) {
            k_log.emit(log::Level::warn, "link sinyal: {}", sent.error().to_text());
            co_return CloseCause::transport();
        }
    } else if (!co_await wait_offer(s)) {
        co_return CloseCause::transport();
    }
    link->set_state(SessionState::Ice);

    auto stage = co_await noise_within(s, pc, std::move(channels));
    if (stage && *stage) co_return std::nullopt;
    if (stage && (*stage).error().kind == chan::ChanError::Kind::Proto) {
        k_log.emit(log::Level::warn, "link {}: kimlik doğrulanamadı ({})", link->peer_id, (*stage).error().to_text());
        co_return failed("key_mismatch");
    }
    if (stage && (*stage).error().kind == chan::ChanError::Kind::Closed && !link->closing.load()) {
        auto stopped = link->stop.wait();
        co_await ctx::wait_until(std::move(stopped), std::chrono::steady_clock::now() + k_peer_close_grace);
    }
    if (stage)
        k_log.emit(log::Level::info, "link {}: WebRTC kurulamadı ({}), son çare yol", link->peer_id,
                   (*stage).error().to_text());
    else
        k_log.emit(log::Level::info, "link {}: WebRTC {} sn'de kurulamadı, son çare yol", link->peer_id,
                   std::chrono::duration_cast<std::chrono::seconds>(s->timings.noise_stage).count());
    co_return co_await link_relay_fallback(s);
}

}  // namespace velorn::core::link::connect
