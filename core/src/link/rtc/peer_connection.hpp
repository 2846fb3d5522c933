#pragma once
// One WebRTC peer connection of the adapter. Built by Engine::create_peer. Every operation may be
// called from any thread or coroutine; the awaitable ones resume on the caller's executor. The
// handlers in PeerEvents run one at a time on the peer's strand; they must not block, and should hold
// the PeerConnection weakly (it keeps its handlers until it is closed).

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/link/rtc/data_channel.hpp"
#include "core/src/link/rtc/types.hpp"

namespace velorn::core::link::rtc {

namespace detail {
struct PeerCore;
}

struct PeerConfig {
    std::vector<IceServer> ice_servers;  // in the order they are tried
    IcePolicy policy = IcePolicy::All;
    // The stack never reports "failed" for a peer it cannot reach at all (no usable network, wrong
    // TURN credentials): the adapter fails the connection itself when it is not connected this long
    // after negotiation started (the first offer set locally or remotely).
    std::chrono::milliseconds connect_timeout{15'000};
    std::string name;  // shown in logs, e.g. the session id
    // The most remote tracks received at once: a further one is stopped and told to
    // on_track_refused. Video: four monitors shown, each of them while its track is replaced.
    std::size_t max_remote_video = 8;
    std::size_t max_remote_audio = 1;
};

struct PeerEvents {
    // A local candidate to trickle to the peer; nullopt once gathering is complete.
    std::function<void(std::optional<IceCandidate>)> on_candidate;
    std::function<void(StateChange)> on_state;
    // The tracks changed: a new offer and answer are needed.
    std::function<void()> on_negotiation_needed;
    std::function<void(RemoteTrack)> on_track;
    // A track told to on_track that the peer no longer sends (its transceiver stopped or turned away).
    std::function<void(RemoteTrack)> on_track_ended;
    // A remote track past the config's bound: never told to on_track, its transceiver is stopped.
    std::function<void(RemoteTrack)> on_track_refused;
    // Each received video frame of a remote track, undecoded. Unlike the other handlers it runs on
    // the stack's receive thread, as the frame arrives: it must copy what it keeps and return at once.
    std::function<void(EncodedVideoFrame)> on_video_frame;
    // A channel the peer announced, with its label and delivery. The handler keeps the channel and
    // answers the events to run it with; messages that came before wait for them. Without this
    // handler every announced channel is closed at once.
    std::function<ChannelEvents(std::shared_ptr<DataChannel>)> on_channel;
};

class PeerConnection {
  public:
    explicit PeerConnection(std::shared_ptr<detail::PeerCore> core);
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;
    ~PeerConnection();  // close("dropped")

    // Offer and answer. create_* only build the description; set_local_description applies it.
    // Errors: "rtc_offer", "rtc_answer", "rtc_local_desc", "rtc_remote_desc" (the stack's text as
    // detail), "bad_sdp" for text the stack cannot read, "closed".
    boost::asio::awaitable<Result<Description>> create_offer();
    boost::asio::awaitable<Result<Description>> create_answer();
    boost::asio::awaitable<Result<void>> set_local_description(Description description);
    // The candidates the description carries are checked as add_remote_candidate checks one; those it
    // would refuse are taken out before the description is applied.
    boost::asio::awaitable<Result<void>> set_remote_description(Description description);
    // Drops a pending local offer (back to stable). Errors as set_local_description.
    boost::asio::awaitable<Result<void>> rollback();
    // Closed once the connection is closed.
    boost::asio::awaitable<SignalingState> signaling_state();
    // A trickled remote candidate; "bad_candidate" when the stack refuses it or its address is one no
    // peer has (multicast, broadcast, unspecified) or a name other than an mDNS one ("….local"),
    // "too_many_candidates" past k_remote_candidates_max.
    boost::asio::awaitable<Result<void>> add_remote_candidate(IceCandidate candidate);

    // The pending description if there is one, else the current one (the local one with the gathered
    // candidates in it); nullopt when none is set or the connection is closed.
    boost::asio::awaitable<std::optional<Description>> local_description();
    boost::asio::awaitable<std::optional<Description>> remote_description();

    // Opens a data channel. Pre-negotiated ids may be added before the first offer or at any time
    // after the connection is up (no renegotiation); an announced channel opened before the first
    // offer puts the data transport into it, later ones need no renegotiation either.
    // Errors: "dc_create" (the stack's text), "closed".
    boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> open_channel(ChannelOptions options,
                                                                              ChannelEvents events);

    // The candidate pair ICE selected, as the ICE agent holds it (the statistics as a fall-back);
    // nullopt before one is selected.
    boost::asio::awaitable<Result<std::optional<CandidatePair>>> selected_pair();

    // Adds a sending track (H.264 video or Opus audio) with the given track id; on_negotiation_needed
    // follows. Errors: "rtc_track" (the stack's text), "closed".
    boost::asio::awaitable<Result<void>> add_track(TrackKind kind, std::string track_id);

    // Asks the sender of a remote video track for a key frame (a picture loss indication). Nothing when
    // no such track is received. Any thread; does not wait.
    void request_key_frame(const std::string& track_id);

    // Closes the connection and its channels; on_state gets Closed with the reason. Idempotent and
    // non-blocking; the stack's objects are released on the rtc thread.
    void close(std::string reason);

    ConnState state() const;

    // The adapter's own state of this connection (for the adapter's other parts).
    const std::shared_ptr<detail::PeerCore>& core() const { return m_core; }

  private:
    std::shared_ptr<detail::PeerCore> m_core;
};

namespace detail {
// Tests: counts a statistics request under way on `pc` that the stack never delivers (a close waits
// for it); calling the function returned delivers it.
std::function<void()> hold_stats(const PeerConnection& pc);
}  // namespace detail

}  // namespace velorn::core::link::rtc
