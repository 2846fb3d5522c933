#pragma once
// A link session negotiated through the service, as connecting runs it: the session module's
// LinkSession (channels, lines, closing) together with what only the connecting side holds: the
// WebRTC peer connection and its first negotiation, the signals out, the relay address and ticket,
// and this device's static key for the Noise stages.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ctx/pending.hpp"
#include "core/src/link/api/client.hpp"
#include "core/src/link/connect/live/pending_candidates.hpp"
#include "core/src/link/connect/live_session.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/rtc/engine.hpp"
#include "core/src/link/rtc/pair_describe.hpp"
#include "core/src/link/session/link_session.hpp"
#include "core/src/link/signal/signal_out.hpp"
#include "core/src/link/signal/ws_relay.hpp"

namespace velorn::core::link::connect {

class SessionRegistry;

struct RelayDetails {
    std::string url;
    std::string ticket;
};

// The waits of set-up and fall-back; tests shorten them.
struct LiveTimings {
    std::chrono::milliseconds remote_desc{45'000};   // the answering side's wait for the offer
    std::chrono::milliseconds noise_stage{10'000};   // the Noise stage over the control channel
    std::chrono::milliseconds handshake_msg{10'000}; // each handshake message from the peer
    std::chrono::milliseconds relay_peer{30'000};    // the relay's report that the peer is there
    std::chrono::milliseconds relay_connect{15'000}; // opening the relay WebSocket
    std::chrono::milliseconds tick{5'000};           // the driver's period
    std::chrono::milliseconds silence{20'000};       // no frame for longer closes the session
    // Relayed candidate pairs are taken only when no direct pair came up within this grace.
    std::chrono::milliseconds relay_pair_grace{5'000};
};

struct RtcSessionInit {
    std::shared_ptr<session::LinkSession> link;
    rtc::Engine* engine = nullptr;
    std::vector<rtc::IceServer> ice_servers;
    bool relay_only = false;
    std::optional<RelayDetails> relay;
    signal::RelayOptions relay_options;
    noise::SecretKey local_private;
    std::shared_ptr<signal::SignalSink> signals;
    std::shared_ptr<const api::LinkApiClient> client;  // fresh relay tickets; none without the service
    std::weak_ptr<SessionRegistry> registry;
    LiveTimings timings;
};

class RtcSession final : public LiveSession, public std::enable_shared_from_this<RtcSession> {
  public:
    explicit RtcSession(RtcSessionInit init);

    // LiveSession
    const std::string& session_id() const override { return link->session_id; }
    std::int64_t peer_device_id() const override { return link->peer_id; }
    SessionState state() const override { return link->state(); }
    bool closing() const override { return link->closing.load(); }
    boost::asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) override;
    boost::asio::awaitable<void> close(CloseCause cause) override;
    void stop_now() override;
    std::shared_ptr<session::LinkHandle> link_handle() override { return link; }
    session::SessionStatus status() override { return link->status(); }

    const std::shared_ptr<session::LinkSession> link;
    rtc::Engine* const engine;
    const std::vector<rtc::IceServer> ice_servers;
    const bool relay_only;
    const signal::RelayOptions relay_options;
    const noise::SecretKey local_private;
    const std::shared_ptr<signal::SignalSink> signals;
    const std::shared_ptr<const api::LinkApiClient> client;
    const std::weak_ptr<SessionRegistry> registry;
    const LiveTimings timings;

    session::Locked<std::optional<RelayDetails>> relay;
    // The selected candidate pair as the Noise stage saw it (addresses only for a host pair).
    session::Locked<std::optional<rtc::PairDescription>> host_pair;
    // This device's host candidate addresses at the Noise stage: the peer's checks may settle on
    // another pair than ours, naming any of them.
    session::Locked<std::vector<boost::asio::ip::address>> host_addresses;
    session::Locked<std::shared_ptr<rtc::PeerConnection>> pc;
    PendingCandidates pending_candidates;
    std::atomic<bool> remote_desc{false};
    session::Locked<std::optional<ctx::Completer<void>>> remote_waiter;
    // Set when the Noise stage ran out of time: a late end of it changes nothing any more.
    std::atomic<bool> noise_abandoned{false};
    // The driver task (set-up, fall-back, then the periodic work); ready once it has ended.
    session::Locked<ctx::Pending<void>> driven;
};

// Applies one received offer, answer or candidate to the session's peer connection; waits (about
// 2 s) for a peer connection that is not there yet. Errors: "proto:unexpected_signal", closed, the
// stack's text, the signal sink's error.
boost::asio::awaitable<chan::ChanResult<void>> link_session_apply_signal(std::shared_ptr<RtcSession> session,
                                                                         signal::Sig sig);

// Adds the candidates that came before the remote description, in arrival order (those beyond the
// list's bound were dropped on arrival, with one log line per session).
boost::asio::awaitable<void> link_flush_remote_candidates(std::shared_ptr<RtcSession> session,
                                                          std::shared_ptr<rtc::PeerConnection> pc);

}  // namespace velorn::core::link::connect
