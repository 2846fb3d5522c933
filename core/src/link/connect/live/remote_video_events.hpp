#pragma once
// A peer connection's received video into media_rx: its track and frame handlers feed one router for
// the peer device, whose key-frame requests go back through the connection.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/src/link/rtc/peer_connection.hpp"

namespace velorn::core::link::connect {

// Sets `events.on_track`, `events.on_track_ended` and `events.on_video_frame`. `peer` gives the connection once it exists
// (none before or after).
void link_remote_video_events(rtc::PeerEvents& events, std::int64_t peer_device,
                              std::function<std::shared_ptr<rtc::PeerConnection>()> peer);

}  // namespace velorn::core::link::connect
