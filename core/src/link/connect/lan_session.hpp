#pragma once
// The serverless session of a LAN-direct link: a link session with the id "lan-…", no service calls
// and no expiry, whose one line is the Noise TCP link the LAN handshake opened (already
// authenticated and encrypted, so the line itself is not sealed again). It is ready on path
// lan_direct as soon as it starts; one reader takes the link's messages (data for the line, signals,
// which such a session refuses with "proto:unexpected_signal"), and a driver sends the keep-alive and
// closes the session after 20 s of silence, or when one frame has been on its way out for 20 s (a
// peer that reads nothing).

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/src/link/connect/live_session.hpp"
#include "core/src/link/lan/direct.hpp"
#include "core/src/link/session/link_session.hpp"

namespace velorn::core::link::connect {

class SessionRegistry;

struct LanSessionOptions {
    std::chrono::milliseconds tick{5'000};      // keep-alive period
    std::chrono::milliseconds silence{20'000};  // no frame for longer closes the session
    std::chrono::milliseconds write_stall{20'000};  // one frame being written for longer closes it too
    session::SessionTimings session;
    session::AdmissionSource admission;  // none: the process-wide grants
    // Told once, with the peer's id, when a session ends by its transport: the link failed, or the
    // peer fell silent or stopped reading (not when either side closed it).
    std::function<void(std::int64_t device_id)> lost;
};

class LanSession final : public LiveSession, public std::enable_shared_from_this<LanSession> {
  public:
    LanSession(std::shared_ptr<session::LinkSession> link, std::shared_ptr<noise_tcp::NoiseTcpLink> noise,
               LanSessionOptions timings)
        : link(std::move(link)), noise(std::move(noise)), timings(std::move(timings)) {}

    const std::string& session_id() const override { return link->session_id; }
    std::int64_t peer_device_id() const override { return link->peer_id; }
    SessionState state() const override { return link->state(); }
    bool closing() const override { return link->closing.load(); }
    // Of two live LAN sessions of one device (dials that crossed, or two dials of one side), both
    // devices keep the same one: the one the smaller id dialled, of two dialled by one device the one
    // with the smaller id.
    bool stays_before(const LiveSession& newer) const override;
    // Such a session has no peer connection: every signal is refused ("proto:unexpected_signal").
    boost::asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) override;
    boost::asio::awaitable<void> close(CloseCause cause) override;
    void stop_now() override;
    std::shared_ptr<session::LinkHandle> link_handle() override { return link; }
    session::SessionStatus status() override { return link->status(); }

    const std::shared_ptr<session::LinkSession> link;
    const std::shared_ptr<noise_tcp::NoiseTcpLink> noise;
    const LanSessionOptions timings;
    std::atomic<bool> lost_told{false};
};

// Builds the serverless session over the opened link, registers it, starts its reader and driver.
// The peer's name and platform come from the allow list. From then on the session owns the link.
// A session id the registry knows already (a dial that repeats a nonce) is refused: the link is shut
// and none is returned. When the device has a live LAN session that stays before the new one
// (LanSession::stays_before), that one is returned: the link is shut unheard, or, should the two
// meet in the registry, the new session closes.
std::shared_ptr<LanSession> lan_session_open(const std::shared_ptr<SessionRegistry>& registry, lan::LanSessionStart start,
                                             LanSessionOptions timings = {});

// The session side of the LAN-direct service over a registry (held weakly).
std::shared_ptr<lan::LanSessionHost> lan_session_host(std::weak_ptr<SessionRegistry> registry,
                                                      LanSessionOptions timings = {});

}  // namespace velorn::core::link::connect
