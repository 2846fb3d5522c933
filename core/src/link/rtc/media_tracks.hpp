#pragma once
// Sending tracks: an H.264 video track or an Opus audio track added to a peer connection.

#include "core/src/link/rtc/internal.hpp"

namespace velorn::core::link::rtc::detail {

// rtc thread. Adds a send-and-receive transceiver for a new track whose codecs are limited to H.264
// (video) or Opus (audio); the stack then asks for renegotiation. "rtc_track" on failure.
Result<void> add_sending_track(::webrtc::PeerConnectionFactoryInterface& factory,
                               ::webrtc::PeerConnectionInterface& pc, TrackKind kind,
                               const std::string& track_id);

}  // namespace velorn::core::link::rtc::detail
