#pragma once
// The media sender of a WebRTC link session: video tracks whose pictures the stack encodes (see
// video_encoders.hpp) and sends on the session's peer connection. Includes no header of the stack.
//
// Track ids: the key the first time, then the key, "~" and the number of tracks made before under it,
// so that no id comes back within one session. Adding a track and removing it go to the rtc thread;
// a track removed before the stack took it leaves no sender behind. Each change of the tracks asks
// the session for a renegotiation. Feedback (PLI and FIR counts, the peer's loss, the estimated
// outgoing bandwidth, the round trip) is read from the stack's statistics at most every 250 ms, when
// the producer asks for it.

#include <functional>
#include <memory>

#include "core/src/link/media_tx/media_sender.hpp"
#include "core/src/link/rtc/peer_connection.hpp"

namespace velorn::core::link::rtc {

// `renegotiate` asks the session for a new offer and answer; it must return at once.
std::shared_ptr<media_tx::MediaSender> rtc_media_sender(const std::shared_ptr<PeerConnection>& pc,
                                                        std::function<void()> renegotiate);

}  // namespace velorn::core::link::rtc
